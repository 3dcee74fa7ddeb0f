#pragma once
// The MQTT driver's descriptor and settings object.

#include "core/io.hpp"

namespace korvidane::io::mqtt {

/// "MQTT": Field, "io.mqtt.settings", TcpClient by default, over TcpClient, WebSocket,
/// TcpServer and WsServer, speaking the "mqtt" WebSocket subprotocol.
core::IoDescriptor mqtt_descriptor();

class SystemMqttFactory final : public core::IoFactory {
 public:
  SystemMqttFactory() : core::IoFactory(mqtt_descriptor()) {}

  // create() starts empty; a new connection shows what the client reads then.
  core::JsonValue setting_default(std::string_view key) const override;

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;
  std::expected<core::ServerHandlerPtr, core::IoError> build_server(
      const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const override;
};

}  // namespace korvidane::io::mqtt
