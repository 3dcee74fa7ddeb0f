#pragma once
// The Capture driver's descriptor and factory.

#include "core/io.hpp"

namespace korvidane::io::capture {

// "Capture": kind Capture, "io.capture.settings", the CaptureKey address field, the
// five settings fields and the grid page.
core::IoDescriptor capture_descriptor();

class SystemCaptureFactory final : public core::IoFactory {
 public:
  SystemCaptureFactory() : core::IoFactory(capture_descriptor()) {}

  // create() starts empty; a new connection shows what the session reads then.
  core::JsonValue setting_default(std::string_view key) const override;

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;
};

}  // namespace korvidane::io::capture
