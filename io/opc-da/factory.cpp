#include "io/opc-da/factory.hpp"

#include "io/opc-da/dcom.hpp"
#include "io/opc-da/session.hpp"

namespace korvidane::io::opcda {

using core::FieldDescriptor;
using core::FieldType;

core::IoDescriptor opc_da_descriptor() {
  core::IoDescriptor d;
  d.name = "OPC DA";
  d.io_type = core::EIoSystemType::Plc;
  d.settings_view_id = "io.opcda.settings";
  d.default_comm_type = core::ECommType::TcpClient;
  d.supported_comm_types = {core::ECommType::TcpClient};
  d.manages_own_transport = true;
  d.variable_fields = {FieldDescriptor("OpcItemId", "OPC item id", FieldType::make_string())};
  d.settings_fields = {
      FieldDescriptor("progId", "ProgID", FieldType::make_string()),
      FieldDescriptor("clsid", "CLSID (optional, overrides ProgID)", FieldType::make_string()),
      FieldDescriptor("domain", "Domain / workgroup", FieldType::make_string()),
      FieldDescriptor("username", "Username", FieldType::make_string()),
      FieldDescriptor("password", "Password", FieldType::make_string()),
      FieldDescriptor("authLevel", "Authentication level",
                      FieldType::make_dropdown({"None", "Connect", "PktIntegrity", "PktPrivacy"})),
      FieldDescriptor("updateRateMs", "Group update rate (ms)", FieldType::make_integer(0, 600000)),
      FieldDescriptor("deadbandPct", "Deadband (%)", FieldType::make_integer(0, 100)),
  };
  return d;
}

std::unique_ptr<core::IoSystem> SystemOpcDaFactory::create() const { return std::make_unique<SystemOpcDa>(); }

// The DCOM endpoint mapper: the port the session dials when none is set.
std::optional<std::uint16_t> SystemOpcDaFactory::default_port(core::ECommType comm_type) const {
  if (comm_type == core::ECommType::TcpClient) return static_cast<std::uint16_t>(DcomSettings{}.port);
  return std::nullopt;
}

boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemOpcDaFactory::build_session_direct(
    const core::SessionConfig& config) const {
  co_return co_await start_opc_da_session(config);
}

SystemOpcDa::SystemOpcDa() : core::DescribedSystem(opc_da_descriptor()) {
  set("progId", "Korvidane.OpcDaSimServer.DA");
  set("clsid", "");
  set("domain", "");
  set("username", "");
  set("password", "");
  set("authLevel", "PktIntegrity");
  set("updateRateMs", 1000);
  set("deadbandPct", 0);
}

}  // namespace korvidane::io::opcda
