/*
 * Describes the driver to the host and leads it to a session. The factory and each SystemOpcDa
 * build their own copy of the same descriptor; the object then gets its default values, and
 * build_session_direct passes the configuration on to start_opc_da_session.
 */
#include "io/opc-da/factory.hpp"

#include "io/opc-da/dcom.hpp"
#include "io/opc-da/session.hpp"
#include "io/opc-da/settings.hpp"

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
  // The SystemOpcDa constructor passes these same eight keys to set_defaults, so a setting added
  // or removed here needs the same change there.
  d.settings_fields = {
      core::setting_field(kProgId, "ProgID"),
      core::setting_field(kClsid, "CLSID (optional, overrides ProgID)"),
      core::setting_field(kDomain, "Domain / workgroup"),
      core::setting_field(kUsername, "Username"),
      core::setting_field(kPassword, "Password"),
      core::setting_field(kAuthLevel, "Authentication level", {"None", "Connect", "PktIntegrity", "PktPrivacy"}),
      core::setting_field(kUpdateRateMs, "Group update rate (ms)"),
      core::setting_field(kDeadbandPct, "Deadband (%)"),
  };
  return d;
}

std::unique_ptr<core::IoSystem> SystemOpcDaFactory::create() const { return std::make_unique<SystemOpcDa>(); }

// The DCOM endpoint mapper: the port the session dials when none is set.
std::optional<std::uint16_t> SystemOpcDaFactory::default_port(core::ECommType comm_type) const {
  // Read from a default-built DcomSettings, so a new default there takes effect here too; 135 fits
  // the narrower type.
  if (comm_type == core::ECommType::TcpClient) return static_cast<std::uint16_t>(DcomSettings{}.port);
  return std::nullopt;
}

// The coroutine holds config by reference, so the caller must keep it alive until the awaitable
// finishes.
boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemOpcDaFactory::build_session_direct(
    const core::SessionConfig& config) const {
  co_return co_await start_opc_da_session(config);
}

SystemOpcDa::SystemOpcDa() : core::DescribedSystem(opc_da_descriptor()) {
  core::set_defaults(*this, kProgId, kClsid, kDomain, kUsername, kPassword, kAuthLevel, kUpdateRateMs, kDeadbandPct);
}

}  // namespace korvidane::io::opcda
