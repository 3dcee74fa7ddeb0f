#pragma once
// The CLX driver's descriptor and settings object.

#include "core/io.hpp"

namespace korvidane::io::clx {

/// "CLX": Plc, "io.clx.settings", TcpClient by default, over TcpClient and TcpServer;
/// the tag field ClxPath and the settings routePath, connected and batch.
core::IoDescriptor clx_descriptor();

// EtherNet/IP's registered TCP port, where Logix controllers listen.
inline constexpr std::uint16_t kEtherNetIpPort = 44818;

class SystemClxFactory final : public core::IoFactory {
 public:
  SystemClxFactory() : core::IoFactory(clx_descriptor()) {}
  std::unique_ptr<core::IoSystem> create() const override;
  std::optional<std::uint16_t> default_port(core::ECommType comm_type) const override;

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;
  std::expected<core::ServerHandlerPtr, core::IoError> build_server(
      const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const override;
};

/// The settings object with the driver's defaults.
class SystemClx final : public core::DescribedSystem {
 public:
  SystemClx();
};

}  // namespace korvidane::io::clx
