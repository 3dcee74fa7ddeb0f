#pragma once
// The ABx driver's descriptor and settings object.

#include "core/io.hpp"

namespace korvidane::io::abx {

/// "ABx": Plc, "io.abx.settings", TcpClient by default, over TcpClient, TcpServer, Serial
/// and WebSerial; one address field (AbxAddress) and three settings fields.
core::IoDescriptor abx_descriptor();

// The TCP port of CSP (PCCC over TCP).
inline constexpr std::uint16_t kCspPort = 2222;

class SystemAbxFactory final : public core::IoFactory {
 public:
  SystemAbxFactory() : core::IoFactory(abx_descriptor()) {}
  std::unique_ptr<core::IoSystem> create() const override;
  std::optional<std::uint16_t> default_port(core::ECommType comm_type) const override;

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;
  std::expected<core::ServerHandlerPtr, core::IoError> build_server(
      const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const override;
};

/// The settings object with the driver's defaults.
class SystemAbx final : public core::DescribedSystem {
 public:
  SystemAbx();
};

}  // namespace korvidane::io::abx
