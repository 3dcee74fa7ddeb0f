/*
 * Registers the "ABx" system: it describes the settings and variable fields, creates the system
 * object with its defaults, and builds client sessions or simulated servers. Sessions are handed
 * to connect_abx, while servers are assembled here from the parsed variables and settings.
 */
#include "io/abx/factory.hpp"

#include "io/abx/server.hpp"
#include "io/abx/session.hpp"
#include "io/abx/settings.hpp"

namespace korvidane::io::abx {

namespace asio = boost::asio;
using core::ECommType;
using core::FieldDescriptor;
using core::FieldType;

core::IoDescriptor abx_descriptor() {
  core::IoDescriptor d;
  d.name = "ABx";
  d.io_type = core::EIoSystemType::Plc;
  d.settings_view_id = "io.abx.settings";
  d.default_comm_type = ECommType::TcpClient;
  d.supported_comm_types = {ECommType::TcpClient, ECommType::TcpServer, ECommType::Serial, ECommType::WebSerial};
  // The key must match the parameter name that parse_abx_address looks up.
  d.variable_fields = {FieldDescriptor("AbxAddress", "Address", FieldType::make_string())};
  d.settings_fields = {
      core::setting_field(kPlcFamily, "PLC family", {"Slc500", "MicroLogix", "Plc5"}),
      core::setting_field(kDf1Crc, "DF1 CRC (vs BCC)"),
      core::setting_field(kSwapWords, "Swap 32-bit word order"),
  };
  return d;
}

std::unique_ptr<core::IoSystem> SystemAbxFactory::create() const { return std::make_unique<SystemAbx>(); }

// CSP listens on its own port, on the controller and on the simulated PLC alike.
std::optional<std::uint16_t> SystemAbxFactory::default_port(ECommType comm_type) const {
  if (comm_type == ECommType::TcpClient || comm_type == ECommType::TcpServer) return kCspPort;
  return std::nullopt;
}

asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemAbxFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  co_return co_await connect_abx(std::move(comm), config);
}

std::expected<core::ServerHandlerPtr, core::IoError> SystemAbxFactory::build_server(
    const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const {
  // Just the framing kind is used; the check type in the result is dropped.
  const bool df1 = framing_for(config.comm_type, false).kind == AbxFramingKind::Df1;
  // Variables that cannot be addressed are passed along too, with the reason in `left_out`.
  return std::make_shared<AbxServer>(parse_abx_variables(config.variables), read_abx_settings(config.settings), df1,
                                     std::move(state));
}

SystemAbx::SystemAbx() : core::DescribedSystem(abx_descriptor()) {
  set(core::kCommNetHostnameKey, "");
  set(core::kCommNetPortKey, static_cast<unsigned>(kCspPort));
  // These are the keys the descriptor lists as settings fields; a new setting belongs in both
  // places.
  core::set_defaults(*this, kPlcFamily, kDf1Crc, kSwapWords);
}

}  // namespace korvidane::io::abx
