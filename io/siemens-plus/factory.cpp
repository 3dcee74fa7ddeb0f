/*
 * Describes the S7 Plus driver to the core and turns a session configuration into a running
 * session. build_session derives the pin settings from the data folder, host and port, lets
 * PlusConnection::open run the whole opening sequence, and only then wraps the connection together
 * with the parsed variable addresses. One descriptor function feeds both the factory and the
 * settings object, so the two agree.
 */
#include "io/siemens-plus/factory.hpp"

#include "core/stderr_line.hpp"
#include "io/siemens-plus/address.hpp"
#include "io/siemens-plus/cert_pin.hpp"
#include "io/siemens-plus/connection.hpp"
#include "io/siemens-plus/session.hpp"
#include "io/siemens-plus/settings.hpp"

namespace korvidane::io::siemens_plus {

namespace asio = boost::asio;
using core::ECommType;
using core::FieldDescriptor;
using core::FieldType;

core::IoDescriptor s7plus_descriptor() {
  core::IoDescriptor d;
  d.name = "Siemens S7 Plus";
  d.io_type = core::EIoSystemType::Plc;
  d.settings_view_id = "io.siemensplus.settings";
  d.default_comm_type = ECommType::TcpClient;
  d.supported_comm_types = {ECommType::TcpClient};
  d.variable_fields = {
      FieldDescriptor("SimPlusAccessString", "Access string", FieldType::make_string()),
      FieldDescriptor("SimPlusName", "Symbol name", FieldType::make_string()),
  };
  d.settings_fields = {core::setting_field(kPassword, "Password")};
  return d;
}

SystemSiemensPlusFactory::SystemSiemensPlusFactory(std::filesystem::path data_dir)
    : core::IoFactory(s7plus_descriptor()), data_dir_(std::move(data_dir)) {}

std::unique_ptr<core::IoSystem> SystemSiemensPlusFactory::create() const {
  return std::make_unique<SystemSiemensPlus>();
}

asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemSiemensPlusFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  PlusOptions options;
  // Guarded because an empty folder joined with the file name would give a bare relative path,
  // resolved against the working directory; pin_file stays empty instead.
  if (!data_dir_.empty()) options.pin_file = data_dir_ / kPinFileName;
  // kCommNetPort also seeds the settings object below, so both share one default port.
  const std::int64_t port = config.conn_i64("port", kCommNetPort.default_value);
  options.pin_entry = pin_entry(config.conn_str("hostname", ""), static_cast<std::uint16_t>(port));
  options.note = [](const std::string& text) { core::stderr_line("[korvidane] S7 Plus: ", text); };
  auto connection = co_await PlusConnection::open(std::move(comm), std::move(options));
  // Only the display text is passed on, so the kind of the S7pError is no longer available to the
  // caller.
  if (!connection) co_return std::unexpected(core::IoError::other(connection.error().display()));
  co_return std::make_unique<SiemensPlusSession>(std::move(*connection), parse_plus_address(config.variables));
}

SystemSiemensPlus::SystemSiemensPlus() : core::DescribedSystem(s7plus_descriptor()) {
  set(core::kCommTypeKey, "TcpClient");
  set(core::kCommNetHostnameKey, "");
  core::set_defaults(*this, kCommNetPort, kPassword);
}

}  // namespace korvidane::io::siemens_plus
