#include "comm/ws/ws_server.hpp"

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>

#include "comm/common/transport_settings.hpp"
#include "comm/tcp/tcp_connect.hpp"
#include "comm/tcp/tcp_listener.hpp"
#include "comm/ws/ws_link.hpp"

namespace korvidane::comm::ws {

using tcp = asio::ip::tcp;
namespace kvtcp = korvidane::comm::tcp;

core::JsonValue CommWsServerFactory::default_settings(std::string_view) const {
  return kvtcp::host_port_settings("0.0.0.0", 502);
}

std::expected<core::CommConnectorPtr, CommError> CommWsServerFactory::create_connector(const core::JsonValue&,
                                                                                       core::MessageLog) const {
  return std::unexpected(CommError::other("WsServer uses CommWsServerConnector directly, not create_connector"));
}

asio::awaitable<std::expected<std::unique_ptr<core::CommServerConnector>, CommError>> CommWsServerFactory::bind(
    std::string hostname, std::uint16_t port, core::MessageLog log) const {
  return bind_for(std::move(hostname), port, std::move(log), {});
}

asio::awaitable<std::expected<std::unique_ptr<core::CommServerConnector>, CommError>> CommWsServerFactory::bind_for(
    std::string hostname, std::uint16_t port, core::MessageLog log, std::string_view subprotocol) const {
  auto bound = co_await CommWsServerConnector::bind(std::move(hostname), port, std::move(log), kHandshakeLimit,
                                                    std::string(subprotocol));
  if (!bound) co_return std::unexpected(bound.error());
  co_return std::unique_ptr<core::CommServerConnector>(std::move(*bound));
}

struct CommWsServerConnector::Listener {
  tcp::acceptor acceptor;
};

CommWsServerConnector::CommWsServerConnector(std::unique_ptr<Listener> listener, core::MessageLog log)
    : listener_(std::move(listener)), log_(std::move(log)) {}

CommWsServerConnector::~CommWsServerConnector() = default;

asio::awaitable<std::expected<std::unique_ptr<CommWsServerConnector>, CommError>> CommWsServerConnector::bind(
    std::string hostname, std::uint16_t port, core::MessageLog log, std::chrono::milliseconds handshake_limit,
    std::string subprotocol) {
  auto acceptor = co_await kvtcp::bind_tcp_listener(std::move(hostname), port);
  if (!acceptor) co_return std::unexpected(CommError::io(acceptor.error()));
  log.add_info(fmt::format("WebSocket Server listening on :{}", port));
  auto connector = std::make_unique<CommWsServerConnector>(std::make_unique<Listener>(Listener{std::move(*acceptor)}),
                                                           std::move(log));
  connector->handshake_limit_ = handshake_limit;
  connector->subprotocol_ = std::move(subprotocol);
  co_return connector;
}

asio::awaitable<std::expected<core::CommPtr, CommError>> CommWsServerConnector::accept() {
  co_return co_await accept_on(listener_->acceptor.get_executor());
}

asio::awaitable<std::expected<core::CommPtr, CommError>> CommWsServerConnector::accept_on(
    asio::any_io_executor client_executor) {
  tcp::endpoint peer;
  auto socket = co_await kvtcp::accept_client(listener_->acceptor, client_executor, peer);
  if (!socket) co_return std::unexpected(socket.error());
  // The handshake runs where the link will live, so that the stream's own
  // timers and operations all stay on one executor.
  auto handshake = [](tcp::socket socket, std::chrono::milliseconds limit, core::MessageLog log, tcp::endpoint peer,
                      std::string subprotocol) -> asio::awaitable<std::expected<core::CommPtr, CommError>> {
    WsStream ws(std::move(socket));
    configure(ws);
    websocket::stream_base::timeout bounded{};
    bounded.handshake_timeout = limit;
    bounded.idle_timeout = websocket::stream_base::none();
    bounded.keep_alive_pings = false;
    ws.set_option(bounded);
    // One client failing its handshake says nothing about the listener.
    if (subprotocol.empty()) {
      auto [hec] = co_await ws.async_accept(use_tuple);
      if (hec) co_return std::unexpected(CommError::connection_failed(hec.message()).as_transient());
    } else {
      // The answer depends on what the client offers, so the request is read here
      // first, within the same handshake limit.
      using namespace asio::experimental::awaitable_operators;
      beast::flat_buffer buffer;
      beast::http::request<beast::http::empty_body> request;
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      auto raced = co_await (beast::http::async_read(ws.next_layer(), buffer, request, use_tuple) ||
                             timer.async_wait(use_tuple));
      if (raced.index() == 1) {
        co_return std::unexpected(CommError::connection_failed("handshake timed out").as_transient());
      }
      auto [rec, read_bytes] = std::get<0>(raced);
      if (rec) co_return std::unexpected(CommError::connection_failed(rec.message()).as_transient());
      if (offers_subprotocol(request[beast::http::field::sec_websocket_protocol], subprotocol)) {
        ws.set_option(websocket::stream_base::decorator([pick = subprotocol](websocket::response_type& response) {
          response.set(beast::http::field::sec_websocket_protocol, pick);
        }));
      }
      auto [hec] = co_await ws.async_accept(request, use_tuple);
      if (hec) co_return std::unexpected(CommError::connection_failed(hec.message()).as_transient());
    }
    configure(ws);
    log.add_info(fmt::format("WebSocket client connected: {}", kvtcp::endpoint_to_string(peer)));
    co_return make_comm_ws(std::move(ws), log);
  };
  co_return co_await asio::co_spawn(
      client_executor, handshake(std::move(*socket), handshake_limit_, log_, peer, subprotocol_), asio::use_awaitable);
}

std::uint16_t CommWsServerConnector::local_port() const { return kvtcp::listening_port(listener_->acceptor); }

bool offers_subprotocol(std::string_view header, std::string_view subprotocol) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    auto token = header.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token == subprotocol) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace korvidane::comm::ws
