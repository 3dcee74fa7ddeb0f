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
      FieldDescriptor("format", "Format", FieldType::make_dropdown(capture_format_names())),
      FieldDescriptor("hasColumnNames", "Has column names", FieldType::make_bool()),
      FieldDescriptor("splitRegex", "Split regex", FieldType::make_string()),
      FieldDescriptor("endRegex", "Message end regex", FieldType::make_string()),
      FieldDescriptor("stream", "Streaming source", FieldType::make_bool()),
  };
  d.tabs = {core::TabItem{"Capture", "Capture", "io.capture.grid", "grid"}};
  return d;
}

core::JsonValue SystemCaptureFactory::setting_default(std::string_view key) const {
  const CaptureSettings d;
  if (key == "format") return capture_format_names().at(static_cast<std::size_t>(d.format));
  if (key == "hasColumnNames") return d.hasColumnNames;
  if (key == "splitRegex") return d.splitRegex;
  if (key == "endRegex") return d.endRegex;
  if (key == "stream") return d.stream;
  return core::JsonValue();
}

boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemCaptureFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  co_return std::make_unique<CaptureSession>(std::move(comm), config);
}

}  // namespace korvidane::io::capture
