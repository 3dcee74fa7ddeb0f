#pragma once
// The ReDedide driver's descriptor and factory.

#include "core/io.hpp"

namespace korvidane::io::rededide {

/// "ReDedide": Field, "io.rededide.settings", TcpClient by default; no address or
/// settings fields (the device declares its values).
core::IoDescriptor rededide_descriptor();

class SystemReDedideFactory final : public core::IoFactory {
 public:
  SystemReDedideFactory() : core::IoFactory(rededide_descriptor()) {}

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;
  std::expected<core::ServerHandlerPtr, core::IoError> build_server(
      const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const override;
};

}  // namespace korvidane::io::rededide
