/*
 * Opens IPv4 UDP sockets and wraps them in one of two links: a connected one for a single peer,
 * and an unconnected one that filters senders and keeps a receive time-out. The factory checks the
 * settings and makes a connector, which resolves its host name at each open and moves the bound
 * socket into the link. Both links keep their state in a LinkState: a socket error goes through
 * fail(), after which later calls find the link down and do no more I/O. Cancellation is tested
 * before that, so it does not count as a link error.
 */
#include "comm/udp/comm_udp.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/common/link_state.hpp"
#include "comm/common/transport_settings.hpp"
#include "core/async_mutex.hpp"
#include "core/session_config.hpp"

namespace korvidane::comm::udp {

namespace asio = boost::asio;
using asio::ip::udp;
using core::CommError;

namespace {

// Operations hand back their error code as the first tuple element instead of throwing, so the
// calls below can tell errors apart.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kSocketClosed = "socket closed";
using comm::cancelled;
constexpr const char* kCancelled = comm::kCancelledText;

/// An IPv4 socket bound to 0.0.0.0 with a port of the system's choice.
std::expected<udp::socket, std::string> bind_any(const asio::any_io_executor& executor) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Runs only after a good open, so ec still holds the first error when it is tested below.
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) return std::unexpected(ec.message());
  return socket;
}

// One lock serves both directions: a read that waits for a datagram holds mutex_, and a write
// started meanwhile goes out only after that read has ended.
class CommUdp final : public core::Comm {
 public:
  CommUdp(udp::socket socket, core::MessageLog log) : socket_(std::move(socket)), link_(std::move(log)) {}

  // Returns 0, not an error, when the link is down. The buffer should hold a whole datagram,
  // because the part that does not fit is lost and not kept for the next read.
  asio::awaitable<std::expected<std::size_t, CommError>> read(std::span<std::uint8_t> buffer) override {
    if (!link_.connected()) co_return 0;
    auto guard = co_await mutex_.lock();
    if (!guard) co_return std::unexpected(CommError::cancelled(kCancelled));
    // The link may have gone down while this call waited for the lock, so the check before it is
    // not enough.
    if (!link_.connected()) co_return 0;
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    if (!ec) co_return n;
    if (ec == asio::error::shut_down) co_return 0;
    if (co_await cancelled(ec)) co_return std::unexpected(CommError::cancelled(kCancelled));
    co_return std::unexpected(fail(ec.message()));
  }

  // On a link that is down the data is dropped and the call still reports success; the caller
  // learns of it from is_ok().
  asio::awaitable<std::expected<void, CommError>> write(std::span<const std::uint8_t> data) override {
    // An empty write sends nothing: a datagram socket reports 0 bytes for it, which
    // must not be taken for a dead link.
    if (!link_.connected() || data.empty()) co_return std::expected<void, CommError>{};
    auto guard = co_await mutex_.lock();
    if (!guard) co_return std::unexpected(CommError::cancelled(kCancelled));
    if (!link_.connected()) co_return std::expected<void, CommError>{};
    auto [ec, n] = co_await socket_.async_send(asio::buffer(data.data(), data.size()), use_tuple);
    if (ec) {
      if (co_await cancelled(ec)) co_return std::unexpected(CommError::cancelled(kCancelled));
      co_return std::unexpected(fail(ec.message()));
    }
    // Empty data has already returned above, so 0 here means that nothing of a real payload went
    // out. The link ends, but the caller gets no error.
    if (n == 0) link_.close();
    co_return std::expected<void, CommError>{};
  }

  bool is_ok() const override { return link_.connected(); }
  void close() override { link_.close(); }

 private:
  CommError fail(std::string text) { return link_.fail(std::move(text)); }

  udp::socket socket_;
  core::AsyncMutex mutex_;
  LinkState link_;
};

// Accepts only senders listed in peers_, which starts with the addresses the connector resolved
// and grows with new send_to targets. Unlike the stream link, it answers calls on a link that is
// down with an error of kind Closed.
class CommUdpDatagram final : public core::DatagramTransport {
 public:
  CommUdpDatagram(udp::socket socket, std::vector<udp::endpoint> peers, core::MessageLog log)
      : socket_(std::move(socket)), peers_(std::move(peers)), link_(std::move(log)) {}

  // Returns the first datagram from a listed peer, or an empty optional when the time runs out,
  // which leaves the link up. Dropped datagrams go through the same buffer, so its content counts
  // only up to the returned size.
  asio::awaitable<std::expected<std::optional<core::ReceivedDatagram>, CommError>> recv_from(
      std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override {
    using namespace asio::experimental::awaitable_operators;
    if (!link_.connected()) co_return std::unexpected(CommError::io(kSocketClosed).with_kind(core::ErrorKind::Closed));
    const auto now = std::chrono::steady_clock::now();
    // Keeps the addition below from overflowing: a time-out such as nanoseconds::max() reaches
    // past the clock's last time point and is treated as no limit. With 100 ms the deadline is now
    // + 100 ms.
    const bool bounded = timeout < std::chrono::steady_clock::time_point::max() - now;
    const auto deadline = bounded ? now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout)
                                  : std::chrono::steady_clock::time_point::max();
    // Made once, outside the loop, with an absolute deadline, so dropped datagrams do not lengthen
    // the total wait. Without a limit it is never waited on.
    asio::steady_timer timer(socket_.get_executor(), deadline);
    while (true) {
      udp::endpoint sender;
      std::tuple<boost::system::error_code, std::size_t> received;
      if (bounded) {
        // The operator || takes whichever finishes first and cancels the other; index 0 is the
        // receive, index 1 the timer.
        auto first =
            co_await (socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender, use_tuple) ||
                      timer.async_wait(use_tuple));
        if (first.index() == 1) co_return std::optional<core::ReceivedDatagram>{};
        received = std::get<0>(first);
      } else {
        received = co_await socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender, use_tuple);
      }
      auto [ec, n] = received;
      if (ec) {
        if (co_await cancelled(ec)) co_return std::unexpected(CommError::cancelled(kCancelled));
        co_return std::unexpected(fail(ec.message()));
      }
      // Datagrams from anyone but the peer are dropped; the wait goes on until the
      // same deadline. The deadline is checked here as well: a sender that keeps
      // the queue full always wins the race against an expired timer.
      if (!from_peer(sender)) {
        if (bounded && std::chrono::steady_clock::now() >= deadline) {
          co_return std::optional<core::ReceivedDatagram>{};
        }
        continue;
      }
      co_return core::ReceivedDatagram{n, core::IpEndpoint{sender.address(), sender.port()}};
    }
  }

  asio::awaitable<std::expected<void, CommError>> send_to(std::span<const std::uint8_t> data,
                                                          const core::DatagramEndpoint& peer) override {
    if (!link_.connected()) co_return std::unexpected(CommError::io(kSocketClosed).with_kind(core::ErrorKind::Closed));
    const auto* ip = std::get_if<core::IpEndpoint>(&peer);
    // Returns without fail(), so a wrong endpoint type leaves the link up.
    if (ip == nullptr) co_return std::unexpected(CommError::other("UDP datagram requires an IP endpoint"));
    const udp::endpoint target(ip->address, ip->port);
    // Listed before the send, so a recv_from in another task already accepts the reply when it
    // arrives. The entry stays even if the send fails.
    remember_peer(target);
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), target, use_tuple);
    if (ec) {
      if (co_await cancelled(ec)) co_return std::unexpected(CommError::cancelled(kCancelled));
      co_return std::unexpected(fail(ec.message()));
    }
    co_return std::expected<void, CommError>{};
  }

  core::DatagramEndpoint local_endpoint() const override {
    boost::system::error_code ec;
    const auto endpoint = socket_.local_endpoint(ec);
    // There is no way to return an error here, so an unreadable address becomes the any-address
    // with port 0.
    if (ec) return core::IpEndpoint{asio::ip::address_v4::any(), 0};
    return core::IpEndpoint{endpoint.address(), endpoint.port()};
  }

  bool is_ok() const override { return link_.connected(); }
  void close() override { link_.close(); }

 private:
  CommError fail(std::string text) { return link_.fail(std::move(text)); }

  // Address and port must both match; another port on the peer's host is a stranger.
  bool from_peer(const udp::endpoint& sender) {
    std::lock_guard lock(peers_mutex_);
    for (const auto& peer : peers_) {
      if (peer == sender) return true;
    }
    return false;
  }

  // The driver resolves its peer itself; where it sends, replies may come from, even
  // when the name did not resolve here when the link was opened.
  void remember_peer(const udp::endpoint& target) {
    std::lock_guard lock(peers_mutex_);
    for (const auto& peer : peers_) {
      if (peer == target) return;
    }
    peers_.push_back(target);
  }

  // recv_from and send_to may run at the same time from different tasks; the socket
  // keeps one receive and one send apart, the peer list has its own lock.
  udp::socket socket_;
  std::mutex peers_mutex_;
  std::vector<udp::endpoint> peers_;
  LinkState link_;
};

}  // namespace

core::JsonValue CommUdpFactory::default_settings(std::string_view io_name) const {
  return tcp::host_port_settings("127.0.0.1", tcp::default_port(tcp::PortRole::Udp, io_name));
}

// Only checks the settings. The name is resolved when the connector is opened, so an unknown host
// passes here.
std::expected<core::CommConnectorPtr, CommError> CommUdpFactory::create_connector(const core::JsonValue& settings,
                                                                                  core::MessageLog log) const {
  auto target = tcp::require_host_port(core::CommSettings(settings));
  if (!target) return std::unexpected(target.error());
  return std::make_unique<CommUdpConnector>(std::move(target->hostname), target->port, std::move(log));
}

// Tries the resolved addresses in order on one socket and keeps the first that connects.
// Connecting a UDP socket sends nothing, so success does not show that anyone listens; a refusal
// appears only in a later call.
asio::awaitable<std::expected<core::CommPtr, CommError>> CommUdpConnector::open() {
  auto executor = co_await asio::this_coro::executor;
  auto socket = bind_any(executor);
  if (!socket) co_return std::unexpected(CommError::connection_failed(socket.error()));
  udp::resolver resolver(executor);
  auto [rec, results] =
      co_await resolver.async_resolve(hostname_, std::to_string(port_), udp::resolver::numeric_service, use_tuple);
  if (rec) co_return std::unexpected(CommError::connection_failed(rec.message()));
  // Reported only when the resolver returns an empty list; otherwise the error of the last failed
  // address replaces it.
  std::string last_error = "could not resolve to any address";
  bool connected = false;
  for (const auto& entry : results) {
    boost::system::error_code ec;
    // The lookup is not limited to IPv4; an IPv6 address fails here on the IPv4 socket, and the
    // loop moves on.
    socket->connect(entry.endpoint(), ec);
    if (!ec) {
      connected = true;
      break;
    }
    last_error = ec.message();
  }
  if (!connected) co_return std::unexpected(CommError::connection_failed(last_error));
  log_.add_info(fmt::format("UDP connected to: {}:{}", hostname_, port_));
  // The log is copied, not moved, so the same connector can be opened again.
  co_return std::make_unique<CommUdp>(std::move(*socket), log_);
}

asio::awaitable<std::expected<core::DatagramTransportPtr, CommError>> CommUdpConnector::open_datagram() {
  auto executor = co_await asio::this_coro::executor;
  auto socket = bind_any(executor);
  if (!socket) co_return std::unexpected(CommError::connection_failed(socket.error()));
  boost::system::error_code ec;
  // Without this option the system refuses to send to a broadcast address.
  socket->set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return std::unexpected(CommError::connection_failed(ec.message()));
  // The configured peer is the only sender whose datagrams are taken.
  std::vector<udp::endpoint> peers;
  udp::resolver resolver(executor);
  // Limited to IPv4 because the entries are compared with senders seen on an IPv4 socket.
  auto [rec, results] = co_await resolver.async_resolve(udp::v4(), hostname_, std::to_string(port_),
                                                        udp::resolver::numeric_service, use_tuple);
  // After a failed lookup the list is empty, and recv_from drops every datagram until a send_to
  // adds its target.
  if (!rec) {
    for (const auto& entry : results) peers.push_back(entry.endpoint());
  }
  log_.add_info(fmt::format("UDP datagram bound for peer {}:{}", hostname_, port_));
  co_return std::make_unique<CommUdpDatagram>(std::move(*socket), std::move(peers), log_);
}

}  // namespace korvidane::comm::udp
