/*
 * Offers MQTT to the I/O layer in two roles: a client session over one link, and a simulated
 * broker that serves many. The factory's constructor hands the descriptor to its base class; after
 * that, a SessionConfig becomes either a session or a server handler. The functions here keep no
 * state between calls.
 */
#include "io/mqtt/factory.hpp"

#include "io/mqtt/broker.hpp"
#include "io/mqtt/session.hpp"
#include "io/mqtt/settings.hpp"

namespace korvidane::io::mqtt {

using core::ECommType;
using core::FieldDescriptor;
using core::FieldType;

core::IoDescriptor mqtt_descriptor() {
  core::IoDescriptor d;
  d.name = "MQTT";
  d.io_type = core::EIoSystemType::Field;
  d.settings_view_id = "io.mqtt.settings";
  d.default_comm_type = ECommType::TcpClient;
  d.supported_comm_types = {ECommType::TcpClient, ECommType::WebSocket, ECommType::TcpServer, ECommType::WsServer};
  // The first argument is the key a variable's parameters use, so the JSON path is stored under
  // "Path", not under its label.
  d.variable_fields = {
      FieldDescriptor("Topic", "Topic", FieldType::make_string()),
      FieldDescriptor("Path", "JSON path", FieldType::make_string()),
  };
  d.settings_fields = {
      core::setting_field(kProtocolVersion, "Protocol version", {"3.1.1", "5.0", "3.1"}),
      core::setting_field(kClientId, "Client ID"),
      core::setting_field(kUsername, "Username"),
      core::setting_field(kPassword, "Password"),
      core::setting_field(kCleanSession, "Clean session"),
      core::setting_field(kKeepAliveSecs, "Keep-alive (s)"),
      core::setting_field(kQos, "QoS", {"0", "1", "2"}),
      core::setting_field(kRetain, "Retain"),
      core::setting_field(kPayloadFormat, "Payload format", {"Json", "Text", "Binary"}),
  };
  // Brokers and MQTT.js refuse a WebSocket link that does not name it.
  d.ws_subprotocol = "mqtt";
  // The broker's largest packet: its body and a fixed header of at most 5 bytes.
  d.ws_max_message = BrokerLimits{}.max_packet + 5;
  return d;
}

core::JsonValue SystemMqttFactory::setting_default(std::string_view key) const {
  return MqttSettings::default_value(key);
}

boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemMqttFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  // config is a reference and is not copied into the coroutine, so the caller must keep it alive
  // until the awaitable completes.
  co_return co_await MqttSession::connect(std::move(comm), config);
}

std::expected<core::ServerHandlerPtr, core::IoError> SystemMqttFactory::build_server(
    const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const {
  // Passing no limits gives the BrokerLimits defaults, from which the descriptor also derives
  // ws_max_message: 1,048,576 + 5 = 1,048,581 bytes. Other limits here would put the two out of
  // step. The broker inherits enable_shared_from_this, so it must be owned by a shared_ptr.
  return std::make_shared<MqttBroker>(config, std::move(state));
}

}  // namespace korvidane::io::mqtt
