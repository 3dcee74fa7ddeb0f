/*
 * Describes the Capture driver to the rest of the program and builds its sessions. The descriptor
 * lists five settings by the same constants that setting_default hands to core::default_of, so a
 * setting added to one of the two lists has to be added to the other.
 */
#include "io/capture/factory.hpp"

#include "io/capture/session.hpp"
#include "io/capture/settings.hpp"

namespace korvidane::io::capture {

using core::FieldDescriptor;
using core::FieldType;

core::IoDescriptor capture_descriptor() {
  core::IoDescriptor d;
  d.name = "Capture";
  d.io_type = core::EIoSystemType::Capture;
  d.settings_view_id = "io.capture.settings";
  d.default_comm_type = core::ECommType::TcpClient;
  d.variable_fields = {FieldDescriptor("CaptureKey", "Capture key", FieldType::make_string())};
  d.settings_fields = {
      core::setting_field(kFormat, "Format", capture_format_names()),
      core::setting_field(kHasColumnNames, "Has column names"),
      core::setting_field(kSplitRegex, "Split regex"),
      core::setting_field(kEndRegex, "Message end regex"),
      core::setting_field(kStream, "Streaming source"),
  };
  d.tabs = {core::TabItem{"Capture", "Capture", "io.capture.grid", "grid"}};
  return d;
}

core::JsonValue SystemCaptureFactory::setting_default(std::string_view key) const {
  return core::default_of(key, kFormat, kHasColumnNames, kSplitRegex, kEndRegex, kStream);
}

// The link is moved into the session, which holds it from then on. Nothing is awaited here, and
// this code returns no IoError of its own.
boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemCaptureFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  co_return std::make_unique<CaptureSession>(std::move(comm), config);
}

}  // namespace korvidane::io::capture
