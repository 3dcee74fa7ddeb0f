#pragma once
// The WebSocket server transport: a listener that completes the WebSocket handshake
// with each client and hands out the WebSocket link of comm/ws/ws_link.hpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "comm/ws/ws_limits.hpp"
#include "core/comm.hpp"
#include "core/connection.hpp"
#include "core/errors.hpp"
#include "core/json_fwd.hpp"
#include "core/message_log.hpp"

namespace korvidane::comm::ws {

class CommWsServerFactory final : public core::CommFactory {
 public:
  core::ECommType comm_type() const override { return core::ECommType::WsServer; }
  std::string_view view_id() const override { return "comm.ws.server"; }
  bool is_server() const override { return true; }
  /// {"hostname": "0.0.0.0", "port": 502} for every driver.
  core::JsonValue default_settings(std::string_view io_name) const override;
  /// Always fails: the host binds the listener through bind.
  std::expected<core::CommConnectorPtr, core::CommError> create_connector(const core::JsonValue& settings,
                                                                          core::MessageLog log) const override;
  /// CommWsServerConnector::bind with the usual handshake limit.
  boost::asio::awaitable<std::expected<std::unique_ptr<core::CommServerConnector>, core::CommError>> bind(
      std::string hostname, std::uint16_t port, core::MessageLog log) const override;
  boost::asio::awaitable<std::expected<std::unique_ptr<core::CommServerConnector>, core::CommError>> bind_for(
      std::string hostname, std::uint16_t port, core::MessageLog log, std::string_view subprotocol,
      std::size_t max_message) const override;
};

class CommWsServerConnector final : public core::CommServerConnector {
 public:
  /// Listens on `hostname` ("0.0.0.0" for every interface) at `port`; logs "WebSocket
  /// Server listening on :port". A failure is an Io error with the socket's text.
  /// With a `subprotocol`, a client that offers it gets it selected in the handshake
  /// answer; a client that does not offer it is served without one. A client's
  /// message larger than `max_message` (0: kMaxMessageBytes) closes that client;
  /// the messages still arriving from all clients hold at most `budget` bytes.
  static boost::asio::awaitable<std::expected<std::unique_ptr<CommWsServerConnector>, core::CommError>> bind(
      std::string hostname, std::uint16_t port, core::MessageLog log,
      std::chrono::milliseconds handshake_limit = kHandshakeLimit, std::string subprotocol = {},
      std::size_t max_message = 0, std::size_t budget = kServerMessageBudget);

  ~CommWsServerConnector() override;

  /// Takes the next client and yields its link at once; the server handshake (any
  /// path, the subprotocol given to bind when the client offers it) runs in the
  /// client's own task, through the link's handshake or its first read or write,
  /// bounded by the handshake limit. It logs "WebSocket client connected:
  /// peer-address", or "WebSocket handshake with peer-address failed: why" and
  /// leaves that link down (ConnectionFailed). A failed accept is Io; the listener
  /// stays usable.
  boost::asio::awaitable<std::expected<core::CommPtr, core::CommError>> accept() override;
  /// Accepts onto `client_executor`, to which the link is bound.
  boost::asio::awaitable<std::expected<core::CommPtr, core::CommError>> accept_on(
      boost::asio::any_io_executor client_executor) override;

  std::uint16_t local_port() const;

  struct Listener;
  CommWsServerConnector(std::unique_ptr<Listener> listener, core::MessageLog log);

 private:
  std::unique_ptr<Listener> listener_;
  core::MessageLog log_;
  std::chrono::milliseconds handshake_limit_ = kHandshakeLimit;
  std::string subprotocol_;
  std::size_t max_message_ = kMaxMessageBytes;
  std::shared_ptr<MessageBudget> budget_;
};

/// True when `subprotocol` is one of the comma-separated tokens of a
/// Sec-WebSocket-Protocol header value (tokens compare exactly, blanks around them ignored).
bool offers_subprotocol(std::string_view header, std::string_view subprotocol);

}  // namespace korvidane::comm::ws
