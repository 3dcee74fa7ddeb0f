#pragma once
// The OPC UA driver's descriptor and settings object. Client only.

#include "core/io.hpp"

namespace korvidane::io::opcua {

/// "OPC UA": Plc, "io.opc-ua.settings", TcpClient by default, over TcpClient and WebSocket.
core::IoDescriptor opcua_descriptor();

class SystemOpcUaFactory final : public core::IoFactory {
 public:
  SystemOpcUaFactory() : core::IoFactory(opcua_descriptor()) {}
  std::unique_ptr<core::IoSystem> create() const override;

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;
};

/// The settings object with the driver's defaults.
class SystemOpcUa final : public core::DescribedSystem {
 public:
  SystemOpcUa();
};

}  // namespace korvidane::io::opcua
