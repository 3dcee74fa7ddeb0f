/*
 * Turns connection settings into TCP links. On the client side the factory checks the settings and
 * builds a connector, whose open() does the network work and wraps the socket in a CommTcp. On the
 * server side a connector exists only once its listener is bound, and each accept then yields one
 * CommTcp. Notices are logged after a step has succeeded; failures go back to the caller as a
 * CommError without a log entry here.
 */
#include "comm/tcp/comm_tcp.hpp"

#include <fmt/core.h>
#include <boost/asio/ip/tcp.hpp>

#include "comm/common/transport_settings.hpp"
#include "comm/tcp/comm_tcp_stream.hpp"
#include "comm/tcp/tcp_connect.hpp"
#include "comm/tcp/tcp_listener.hpp"
#include "core/session_config.hpp"

namespace korvidane::comm::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;

core::JsonValue CommTcpClientFactory::default_settings(std::string_view io_name) const {
  return host_port_settings("127.0.0.1", default_port(PortRole::Client, io_name));
}

// Bad settings are refused here, before any network work; name lookup and connection errors appear
// only when the connector is opened.
std::expected<core::CommConnectorPtr, core::CommError> CommTcpClientFactory::create_connector(
    const core::JsonValue& settings, core::MessageLog log) const {
  auto target = require_host_port(core::CommSettings(settings));
  if (!target) return std::unexpected(target.error());
  return std::make_unique<CommTcpClientConnector>(std::move(target->hostname), target->port, std::move(log));
}

// connect_tcp takes hostname_ by reference, so the connector must stay alive until this coroutine
// has finished.
asio::awaitable<std::expected<core::CommPtr, core::CommError>> CommTcpClientConnector::open() {
  auto socket = co_await connect_tcp(hostname_, port_);
  if (!socket) co_return std::unexpected(core::CommError::connection_failed(socket.error()));
  log_.add_info(fmt::format("TCP Client connected to: {}:{}", hostname_, port_));
  // The log is copied, not moved, because the same connector may be opened again and must keep its
  // own.
  co_return make_comm_tcp(std::move(*socket), log_);
}

core::JsonValue CommTcpServerFactory::default_settings(std::string_view io_name) const {
  return host_port_settings("0.0.0.0", default_port(PortRole::Server, io_name));
}

std::expected<core::CommConnectorPtr, core::CommError> CommTcpServerFactory::create_connector(const core::JsonValue&,
                                                                                              core::MessageLog) const {
  return std::unexpected(
      core::CommError::other("TcpServer uses CommTcpServerConnector directly, not create_connector"));
}

asio::awaitable<std::expected<std::unique_ptr<core::CommServerConnector>, core::CommError>> CommTcpServerFactory::bind(
    std::string hostname, std::uint16_t port, core::MessageLog log) const {
  auto bound = co_await CommTcpServerConnector::bind(std::move(hostname), port, std::move(log));
  if (!bound) co_return std::unexpected(bound.error());
  // Converts the concrete pointer to the interface type that the factory's signature promises.
  co_return std::unique_ptr<core::CommServerConnector>(std::move(*bound));
}

// Defined here so that the header needs only a forward declaration and stays free of the acceptor
// type.
struct CommTcpServerConnector::Listener {
  tcp::acceptor acceptor;
};

CommTcpServerConnector::CommTcpServerConnector(std::unique_ptr<Listener> listener, core::MessageLog log)
    : listener_(std::move(listener)), log_(std::move(log)) {}

// Defaulted here rather than in the header, because destroying the unique_ptr needs the complete
// Listener.
CommTcpServerConnector::~CommTcpServerConnector() = default;

asio::awaitable<std::expected<std::unique_ptr<CommTcpServerConnector>, core::CommError>> CommTcpServerConnector::bind(
    std::string hostname, std::uint16_t port, core::MessageLog log) {
  auto acceptor = co_await bind_tcp_listener(std::move(hostname), port);
  if (!acceptor) co_return std::unexpected(core::CommError::io(acceptor.error()));
  // This is the port asked for: binding port 0 logs ":0", and local_port() tells the real one.
  log.add_info(fmt::format("TCP Server listening on :{}", port));
  co_return std::make_unique<CommTcpServerConnector>(std::make_unique<Listener>(Listener{std::move(*acceptor)}),
                                                     std::move(log));
}

asio::awaitable<std::expected<core::CommPtr, core::CommError>> CommTcpServerConnector::accept() {
  // With no executor given, the client's socket runs on the listener's own.
  co_return co_await accept_on(listener_->acceptor.get_executor());
}

asio::awaitable<std::expected<core::CommPtr, core::CommError>> CommTcpServerConnector::accept_on(
    asio::any_io_executor client_executor) {
  tcp::endpoint peer;
  auto socket = co_await accept_client(listener_->acceptor, std::move(client_executor), peer);
  // Passed on unchanged, so the caller can still tell a transient error or a lack of descriptors
  // from other failures.
  if (!socket) co_return std::unexpected(socket.error());
  log_.add_info(fmt::format("TCP Client connected: {}", endpoint_to_string(peer)));
  // The server handler that takes the link owns it: one operation at a time.
  co_return make_comm_tcp(std::move(*socket), log_, CommTcp::Role::Served);
}

std::uint16_t CommTcpServerConnector::local_port() const { return listening_port(listener_->acceptor); }

}  // namespace korvidane::comm::tcp
