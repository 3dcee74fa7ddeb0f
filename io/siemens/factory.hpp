#pragma once
// The S7 driver's descriptor and settings object.

#include "core/io.hpp"

namespace korvidane::io::siemens {

/// "Siemens S7": Plc, "io.siemens.settings", TcpClient by default, over TcpClient,
/// TcpServer and RawEther.
core::IoDescriptor s7_descriptor();

class SystemSiemensFactory final : public core::IoFactory {
 public:
  SystemSiemensFactory() : core::IoFactory(s7_descriptor()) {}
  std::unique_ptr<core::IoSystem> create() const override;

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;
  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_datagram_session(
      core::DatagramTransportPtr transport, const core::SessionConfig& config) const override;
  std::expected<core::ServerHandlerPtr, core::IoError> build_server(
      const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const override;
};

/// The settings object with the driver's defaults.
class SystemSiemens final : public core::DescribedSystem {
 public:
  SystemSiemens();
};

}  // namespace korvidane::io::siemens
