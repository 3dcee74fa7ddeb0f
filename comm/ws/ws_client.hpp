#pragma once
// The WebSocket client transport: connects to "endpoint", a ws:// URL, and hands out
// the WebSocket link of comm/ws/ws_link.hpp.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "core/connection.hpp"
#include "core/errors.hpp"
#include "core/json_fwd.hpp"
#include "core/message_log.hpp"

namespace korvidane::comm::ws {

class CommWsClientFactory final : public core::CommFactory {
 public:
  core::ECommType comm_type() const override { return core::ECommType::WebSocket; }
  std::string_view view_id() const override { return "comm.ws.client"; }
  bool is_server() const override { return false; }
  /// {"endpoint": "ws://127.0.0.1:502"} for every driver.
  core::JsonValue default_settings(std::string_view io_name) const override;
  std::expected<core::CommConnectorPtr, core::CommError> create_connector(const core::JsonValue& settings,
                                                                          core::MessageLog log) const override;
  std::expected<core::CommConnectorPtr, core::CommError> create_connector_for(
      const core::JsonValue& settings, core::MessageLog log, std::string_view subprotocol) const override;
};

class CommWsClientConnector final : public core::CommConnector {
 public:
  CommWsClientConnector(std::string endpoint, core::MessageLog log)
      : endpoint_(std::move(endpoint)), log_(std::move(log)) {}

  /// Connects and runs the client handshake; logs "WebSocket connected to: endpoint".
  /// With a subprotocol set, the handshake offers it and a server that picks another
  /// one is refused; without one, a server that picks any subprotocol is refused.
  /// A server that has not answered the handshake within kHandshakeLimit fails it.
  boost::asio::awaitable<std::expected<core::CommPtr, core::CommError>> open() override;

  /// The subprotocol the driver speaks over the link ("mqtt"); empty offers none.
  void set_subprotocol(std::string subprotocol) { subprotocol_ = std::move(subprotocol); }

  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  std::string subprotocol_;
  core::MessageLog log_;
};

}  // namespace korvidane::comm::ws
