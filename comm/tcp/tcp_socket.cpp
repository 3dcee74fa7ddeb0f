/*
 * Implements the socket work under the TCP transports: connecting by name, binding a listener and
 * accepting clients. Asynchronous calls report errors as values, which become a text or a
 * CommError in the returned expected. Connected and accepted sockets both pass through
 * set_no_delay before they are handed out. Accepting treats a lack of descriptors apart from other
 * errors, since the caller can act on it.
 */
#include "comm/tcp/tcp_connect.hpp"
#include "comm/tcp/tcp_listener.hpp"

#include <cerrno>
#include <tuple>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/descriptor_errors.hpp"

namespace korvidane::comm::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Makes an awaited operation return its error code in a tuple instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kNoAddress = "could not resolve to any address";
}  // namespace

bool is_transient_accept_error(const boost::system::error_code& ec) {
  // The errno values below have their meaning only in the system category; the same number in
  // another category is a different error.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED: return true;
    default: return false;
  }
}

void set_no_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<std::expected<tcp::socket, std::string>> connect_tcp(const std::string& hostname, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // The port is already a number, so numeric_service spares the lookup of a service name.
  auto [rec, results] =
      co_await resolver.async_resolve(hostname, std::to_string(port), tcp::resolver::numeric_service, use_tuple);
  if (rec) co_return std::unexpected(rec.message());
  // Remains the answer if the resolver succeeds with an empty list.
  std::string last_error = kNoAddress;
  for (const auto& entry : results) {
    tcp::socket socket(executor);
    auto [cec] = co_await socket.async_connect(entry.endpoint(), use_tuple);
    if (!cec) {
      set_no_delay(socket);
      co_return std::move(socket);
    }
    last_error = cec.message();
  }
  co_return std::unexpected(last_error);
}

asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_tcp_listener(std::string address, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(
      address, std::to_string(port), tcp::resolver::numeric_service | tcp::resolver::passive, use_tuple);
  if (rec) co_return std::unexpected(rec.message());
  if (results.empty()) co_return std::unexpected(std::string(kNoAddress));
  const tcp::endpoint endpoint = results.begin()->endpoint();
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only while ec is clear, so ec keeps the first failure. Address reuse must be
  // set before bind to have an effect on it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::move(acceptor);
}

asio::awaitable<std::expected<tcp::socket, core::CommError>> accept_client(tcp::acceptor& acceptor,
                                                                           asio::any_io_executor executor,
                                                                           tcp::endpoint& peer) {
  auto [ec, socket] = co_await acceptor.async_accept(executor, peer, use_tuple);
  if (core::is_out_of_descriptors(ec)) {
    // Accepting fails so before it looks for a client: it is news for the caller,
    // who may close a client to make room, only once a client is waiting.
    auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
    // If the wait itself fails, ec still holds the descriptor error from the first attempt and is
    // reported below.
    if (!wait_error) std::tie(ec, socket) = co_await acceptor.async_accept(executor, peer, use_tuple);
  }
  if (ec) {
    // Must come before the transient check, which also matches EMFILE and ENFILE and would return
    // them without the out_of_descriptors mark.
    if (core::is_out_of_descriptors(ec)) co_return std::unexpected(core::CommError::out_of_descriptors(ec.message()));
    if (is_transient_accept_error(ec)) co_return std::unexpected(core::CommError::transient_io(ec.message()));
    co_return std::unexpected(core::CommError::io(ec.message()));
  }
  set_no_delay(socket);
  // The move is needed: socket is a structured binding, which co_return does not move by itself.
  co_return std::move(socket);
}

std::uint16_t listening_port(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const auto endpoint = acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

}  // namespace korvidane::comm::tcp
