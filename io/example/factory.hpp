#pragma once
// The Example driver's descriptor and factory.

#include "core/io.hpp"

namespace korvidane::io::example {

/// "Example": Other, "io.example.settings", TcpClient only; no address field (a
/// variable's name is its address on the device), one settings field (kRequestWord).
core::IoDescriptor example_descriptor();

class ExampleFactory final : public core::IoFactory {
 public:
  ExampleFactory() : core::IoFactory(example_descriptor()) {}

  core::JsonValue setting_default(std::string_view key) const override;

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;
};

}  // namespace korvidane::io::example
