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
      FieldDescriptor(
          "securityPolicy", "Security Policy",
          FieldType::make_dropdown({"None", "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"})),
      FieldDescriptor("securityMode", "Security Mode", FieldType::make_dropdown({"SignAndEncrypt", "Sign"})),
      FieldDescriptor("subscribe", "Subscribe (push)", FieldType::make_bool()),
      FieldDescriptor("publishingIntervalMs", "Publishing interval (ms)", FieldType::make_integer(10, 60000)),
      FieldDescriptor("user", "User", FieldType::make_string()),
      FieldDescriptor("password", "Password", FieldType::make_string()),
  };
  return d;
}

std::unique_ptr<core::IoSystem> SystemOpcUaFactory::create() const { return std::make_unique<SystemOpcUa>(); }

std::optional<std::uint16_t> SystemOpcUaFactory::default_port(ECommType comm_type) const {
  if (comm_type == ECommType::TcpClient) return kOpcUaPort;
  return std::nullopt;
}

boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemOpcUaFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  co_return co_await OpcUaSession::build(std::move(comm), config, trust_);
}

SystemOpcUa::SystemOpcUa() : core::DescribedSystem(opcua_descriptor()) {
  set("commType", "TcpClient");
  set("commNetHostname", "");
  set("commNetPort", static_cast<unsigned>(kOpcUaPort));
  set("securityPolicy", "None");
  set("securityMode", "SignAndEncrypt");
  set("user", "");
  set("password", "");
  set("subscribe", false);
  set("publishingIntervalMs", 500u);
}

}  // namespace korvidane::io::opcua
