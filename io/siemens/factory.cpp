/*
 * Presents the S7 driver to the host and builds its sessions. The descriptor lists connection
 * types, variable fields and settings; the factory turns a SessionConfig into a TCP client, a raw
 * Ethernet client or the simulated server. Both client paths connect a link first and then hand it
 * to a SiemensSession with the parsed variables, so a session exists only once its link is up.
 */
#include "io/siemens/factory.hpp"

#include "io/siemens/address.hpp"
#include "io/siemens/s7_link.hpp"
#include "io/siemens/server.hpp"
#include "io/siemens/session.hpp"
#include "io/siemens/settings.hpp"
#include "io/siemens/tp4.hpp"

namespace korvidane::io::siemens {

namespace asio = boost::asio;
using core::ECommType;
using core::FieldDescriptor;
using core::FieldType;

namespace {

// A non-negative integer setting, else the default.
std::uint64_t setting_u64(const core::JsonValue& s, std::string_view key, std::uint64_t fallback) {
  if (!s.is_object()) return fallback;
  auto it = s.find(std::string(key));
  if (it == s.end()) return fallback;
  // An integer may be held as unsigned or signed, so both are tried. A value of -1, 2.5 or the
  // string "2" gives the fallback.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return fallback;
}

// A missing setting takes the default's text, so client and server parse the CPU type by the same
// route.
CpuType cpu_of(const core::SessionConfig& config) {
  return parse_cpu_type(core::json_setting_str(config.settings, kCpuType.key).value_or(kCpuType.default_value));
}

}  // namespace

// Shared by the factory and the settings object, so both describe the same driver.
core::IoDescriptor s7_descriptor() {
  core::IoDescriptor d;
  d.name = "Siemens S7";
  d.io_type = core::EIoSystemType::Plc;
  d.settings_view_id = "io.siemens.settings";
  d.default_comm_type = ECommType::TcpClient;
  d.supported_comm_types = {ECommType::TcpClient, ECommType::TcpServer, ECommType::RawEther};
  d.variable_fields = {
      FieldDescriptor("SiemensDataType", "Area",
                      FieldType::make_dropdown({"DataBlock", "Input", "Output", "Memory", "Timer", "Counter"})),
      FieldDescriptor("SiemensDb", "DB", FieldType::make_integer(0, 65535)),
      FieldDescriptor("SiemensAddress", "Address", FieldType::make_integer(0, 65535)),
      FieldDescriptor("SiemensBit", "Bit", FieldType::make_integer(0, 7)),
  };
  d.settings_fields = {
      core::setting_field(kCpuType, "CPU type",
                          {"S7200", "S7300", "S7400", "S71200", "S71500", "Logo0BA8", "S7200Smart"}),
      core::setting_field(kRack, "Rack"),
      core::setting_field(kSlot, "Slot"),
      core::setting_field(kSourceTsap, "Source TSAP (H1)"),
      core::setting_field(kDestTsap, "Dest TSAP (H1)"),
  };
  return d;
}

std::unique_ptr<core::IoSystem> SystemSiemensFactory::create() const { return std::make_unique<SystemSiemens>(); }

// The CPU type, rack and slot together choose the destination TSAP. Rack and slot go on as read,
// with no range check here. The comm is moved into the connect call, so a failure leaves nothing
// to retry with.
asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemSiemensFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  const std::uint64_t rack = setting_u64(config.settings, kRack.key, kRack.default_value);
  const std::uint64_t slot = setting_u64(config.settings, kSlot.key, kSlot.default_value);
  auto link = co_await connect_s7_tcp(std::move(comm), destination_tsap(cpu_of(config), rack, slot));
  // Only the text of the link's error goes on; its kind is not kept apart.
  if (!link) co_return std::unexpected(core::IoError::other(link.error().to_string()));
  co_return std::make_unique<SiemensSession>(std::move(*link), parse_s7_variables(config.variables));
}

asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemSiemensFactory::build_datagram_session(
    core::DatagramTransportPtr transport, const core::SessionConfig& config) const {
  // Settings are checked before the transport is handed over, so a bad setting is reported as a
  // configuration error and a failed connection as other.
  auto settings = tp4_settings(config.settings, config.connection);
  if (!settings) co_return std::unexpected(core::IoError::configuration(settings.error().to_string()));
  auto link = co_await connect_s7_dlc(std::move(transport), std::move(*settings));
  if (!link) co_return std::unexpected(core::IoError::other(link.error().to_string()));
  co_return std::make_unique<SiemensSession>(std::move(*link), parse_s7_variables(config.variables));
}

// Does no input or output, so it has no failure of its own to report.
std::expected<core::ServerHandlerPtr, core::IoError> SystemSiemensFactory::build_server(
    const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const {
  return std::make_shared<SiemensServer>(parse_s7_variables(config.variables), cpu_of(config), std::move(state));
}

SystemSiemens::SystemSiemens() : core::DescribedSystem(s7_descriptor()) {
  set(core::kCommTypeKey, "TcpClient");
  set(core::kCommNetHostnameKey, "");
  // Uses the same setting constants that cpu_of and build_session fall back on, which keeps a new
  // settings object in step with a configuration that lacks the keys.
  core::set_defaults(*this, kCommNetPort, kCpuType, kRack, kSlot, kSourceTsap, kDestTsap);
}

}  // namespace korvidane::io::siemens
