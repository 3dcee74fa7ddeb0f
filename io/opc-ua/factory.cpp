/*
 * Describes the OPC UA driver and creates its settings object and its sessions. The factory's base
 * class and the settings object are each built from their own call of the descriptor function, so
 * both start from the same fields. Session setup is left entirely to OpcUaSession::build, which
 * also receives the factory's trust object.
 */
#include "io/opc-ua/factory.hpp"

#include "io/opc-ua/opcua_session.hpp"

namespace korvidane::io::opcua {

using core::ECommType;
using core::FieldDescriptor;
using core::FieldType;

core::IoDescriptor opcua_descriptor() {
  core::IoDescriptor d;
  d.name = "OPC UA";
  d.io_type = core::EIoSystemType::Plc;
  d.settings_view_id = "io.opc-ua.settings";
  d.default_comm_type = ECommType::TcpClient;
  d.supported_comm_types = {ECommType::TcpClient, ECommType::WebSocket};
  d.variable_fields = {
      FieldDescriptor("NodeId", "Node Id", FieldType::make_string()),
      FieldDescriptor("DataType", "Data Type",
                      FieldType::make_dropdown({"", "Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32",
                                                "Int64", "UInt64", "Float", "Double", "String", "DateTime"})),
  };
  d.settings_fields = {
      core::setting_field(kSecurityPolicy, "Security Policy",
                          {"None", "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"}),
      core::setting_field(kSecurityMode, "Security Mode", {"SignAndEncrypt", "Sign"}),
      core::setting_field(kSubscribe, "Subscribe (push)"),
      core::setting_field(kPublishingIntervalMs, "Publishing interval (ms)"),
      core::setting_field(kUser, "User"),
      core::setting_field(kPassword, "Password"),
  };
  return d;
}

std::unique_ptr<core::IoSystem> SystemOpcUaFactory::create() const { return std::make_unique<SystemOpcUa>(); }

// WebSocket is supported too but gets no default port here.
std::optional<std::uint16_t> SystemOpcUaFactory::default_port(ECommType comm_type) const {
  if (comm_type == ECommType::TcpClient) return kOpcUaPort;
  return std::nullopt;
}

// `config` is a reference held by a lazily started coroutine, so the caller must keep it alive
// until the awaitable finishes.
boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemOpcUaFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  co_return co_await OpcUaSession::build(std::move(comm), config, trust_);
}

// Comm type and port repeat default_comm_type and default_port(); change them together.
SystemOpcUa::SystemOpcUa() : core::DescribedSystem(opcua_descriptor()) {
  set(core::kCommTypeKey, "TcpClient");
  set(core::kCommNetHostnameKey, "");
  set(core::kCommNetPortKey, static_cast<unsigned>(kOpcUaPort));
  // Names the same six keys as settings_fields in the descriptor, so a setting added there belongs
  // here too.
  core::set_defaults(*this, kSecurityPolicy, kSecurityMode, kUser, kPassword, kSubscribe, kPublishingIntervalMs);
}

}  // namespace korvidane::io::opcua
