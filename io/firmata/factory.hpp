#pragma once
// The Firmata driver's descriptor and factory.

#include "core/io.hpp"

namespace korvidane::io::firmata {

/// "Firmata": Field, "io.firmata.settings", Serial by default, over Serial, TcpClient,
/// WebSerial and TcpServer (the simulated board).
core::IoDescriptor firmata_descriptor();

class SystemFirmataFactory final : public core::IoFactory {
 public:
  SystemFirmataFactory() : core::IoFactory(firmata_descriptor()) {}
  core::JsonValue setting_default(std::string_view key) const override;

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;
  std::expected<core::ServerHandlerPtr, core::IoError> build_server(
      const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const override;
};

}  // namespace korvidane::io::firmata
