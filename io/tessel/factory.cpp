/*
 * Describes the TESSEL driver to the host and passes session requests on to
 * TesselSession::connect, which does the checking and dialling.
 */
#include "io/tessel/factory.hpp"

#include "io/tessel/session.hpp"
#include "io/tessel/settings.hpp"

namespace korvidane::io::tessel {

core::IoDescriptor tessel_descriptor() {
  using core::FieldDescriptor;
  using core::FieldType;
  core::IoDescriptor d;
  d.name = "TESSEL";
  d.io_type = core::EIoSystemType::Plc;
  d.settings_view_id = "io.tessel.settings";
  d.default_comm_type = core::ECommType::TcpClient;
  d.supported_comm_types = {core::ECommType::TcpClient};
  d.supports_memory_write = false;
  // The session opens its own link from hostname and port in the config, so the host has no
  // transport to build for it.
  d.manages_own_transport = true;
  // parse_tessel_address looks up TesselEntityId and TesselKey by these exact names; renaming one
  // here alone would make variables report it as missing.
  d.variable_fields = {
      FieldDescriptor("TesselEntityId", "Entity id (GUID)", FieldType::make_string()),
      FieldDescriptor("TesselKey", "Parameter key", FieldType::make_string()),
      FieldDescriptor("TesselPoint", "Point", FieldType::make_string()),
  };
  return d;
}

boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>>
SystemTesselFactory::build_session_direct(const core::SessionConfig& config) const {
  co_return co_await TesselSession::connect(config);
}

// The net.tcp port the session dials when none is set.
std::optional<std::uint16_t> SystemTesselFactory::default_port(core::ECommType comm_type) const {
  // A default Endpoint supplies the number, so 808 is written down in one place.
  if (comm_type == core::ECommType::TcpClient) return Endpoint{}.port;
  return std::nullopt;
}

}  // namespace korvidane::io::tessel
