/*
 * Turns JSON settings into a connector, and the connector into an open WebSocket link. The factory
 * only reads the endpoint string; parsing, TCP connection and handshake wait until open() runs.
 * Each stage of open() returns early on failure as a connection_failed error, so a link is made
 * only after the subprotocol check passes.
 */
#include "comm/ws/ws_client.hpp"

#include <fmt/core.h>
#include <boost/beast/http/field.hpp>

#include "comm/tcp/tcp_connect.hpp"
#include "comm/ws/ws_link.hpp"
#include "comm/ws/ws_url.hpp"
#include "core/session_config.hpp"

namespace korvidane::comm::ws {

namespace kvtcp = korvidane::comm::tcp;

core::JsonValue CommWsClientFactory::default_settings(std::string_view) const {
  return core::JsonValue{{"endpoint", "ws://127.0.0.1:502"}};
}

// Passes an empty subprotocol, which makes the handshake offer none.
std::expected<core::CommConnectorPtr, CommError> CommWsClientFactory::create_connector(const core::JsonValue& settings,
                                                                                       core::MessageLog log) const {
  return create_connector_for(settings, std::move(log), {});
}

std::expected<core::CommConnectorPtr, CommError> CommWsClientFactory::create_connector_for(
    const core::JsonValue& settings, core::MessageLog log, std::string_view subprotocol) const {
  // A missing endpoint fails here, but a malformed URL is reported only by open().
  auto endpoint = core::CommSettings(settings).require_str("endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto connector = std::make_unique<CommWsClientConnector>(std::move(*endpoint), std::move(log));
  connector->set_subprotocol(std::string(subprotocol));
  return connector;
}

asio::awaitable<std::expected<core::CommPtr, CommError>> CommWsClientConnector::open() {
  auto url = parse_ws_url(endpoint_);
  if (!url) co_return std::unexpected(CommError::connection_failed(url.error()));
  auto socket = co_await kvtcp::connect_tcp(url->host, url->port);
  if (!socket) co_return std::unexpected(CommError::connection_failed(socket.error()));
  WsStream ws(std::move(*socket));
  configure(ws);
  if (!subprotocol_.empty()) {
    // The decorator edits the upgrade request while the handshake builds it, so it must be
    // installed before async_handshake. It holds its own copy of the subprotocol.
    ws.set_option(websocket::stream_base::decorator([offer = subprotocol_](websocket::request_type& request) {
      request.set(beast::http::field::sec_websocket_protocol, offer);
    }));
  }
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url->host_header, url->target, use_tuple);
  if (ec) co_return std::unexpected(CommError::connection_failed(ec.message()));
  // No such header in the response skips both checks, so a server that ignores the offer is still
  // accepted.
  const auto picked = response.find(beast::http::field::sec_websocket_protocol);
  if (picked != response.end()) {
    // A server that picks a subprotocol we did not offer speaks something else.
    if (subprotocol_.empty()) {
      co_return std::unexpected(CommError::connection_failed("Server sent a subprotocol but none was requested"));
    }
    // The comparison is exact and case-sensitive: with "mqtt" offered, an answer of "MQTT" is
    // refused.
    if (picked->value() != subprotocol_) {
      co_return std::unexpected(CommError::connection_failed(fmt::format(
          "Server selected subprotocol '{}' but '{}' was requested", std::string_view(picked->value()), subprotocol_)));
    }
  }
  log_.add_info(fmt::format("WebSocket connected to: {}", endpoint_));
  co_return make_comm_ws(std::move(ws), log_);
}

}  // namespace korvidane::comm::ws
