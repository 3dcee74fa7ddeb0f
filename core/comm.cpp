/*
 * Supplies what a transport gets when it overrides only the required operations, and the loop that
 * fills a whole buffer from a link. Several defaults forward to a simpler call (bind_for to bind,
 * accept_on to accept, write_gather to write), so overriding the simpler one serves both.
 */
#include "core/comm.hpp"

#include <fmt/format.h>

#include "core/datagram.hpp"

namespace korvidane::core {

boost::asio::awaitable<void> CommConnector::close() { co_return; }

boost::asio::awaitable<std::expected<std::unique_ptr<DatagramTransport>, CommError>> CommConnector::open_datagram() {
  // A null pointer inside a successful result: having no datagram transport is an answer, not an
  // error.
  co_return std::unique_ptr<DatagramTransport>{};
}

boost::asio::awaitable<std::expected<std::unique_ptr<CommServerConnector>, CommError>> CommFactory::bind(
    std::string, std::uint16_t, MessageLog) const {
  co_return std::unexpected(
      CommError::other(fmt::format("transport {} is not available in this build", comm_type_name(comm_type()))));
}

boost::asio::awaitable<std::expected<CommPtr, CommError>> CommServerConnector::accept_on(boost::asio::any_io_executor) {
  co_return co_await accept();
}

boost::asio::awaitable<std::expected<std::unique_ptr<CommServerConnector>, CommError>> CommFactory::bind_for(
    std::string hostname, std::uint16_t port, MessageLog log, std::string_view, std::size_t) const {
  co_return co_await bind(std::move(hostname), port, std::move(log));
}

boost::asio::awaitable<std::expected<void, CommError>> Comm::write_gather(
    std::span<const std::span<const std::uint8_t>> pieces) {
  for (const auto piece : pieces) {
    auto done = co_await write(piece);
    // Pieces before the failed one have already been written.
    if (!done) co_return done;
  }
  co_return std::expected<void, CommError>{};
}

boost::asio::awaitable<std::expected<bool, CommError>> read_full(Comm& comm, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // With 8 bytes wanted and 3 read, the next read gets the remaining 5-byte tail.
    auto n = co_await comm.read(buffer.subspan(filled));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return false;
    filled += *n;
  }
  co_return true;
}

}  // namespace korvidane::core
