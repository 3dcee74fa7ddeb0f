#pragma once
// The OPC UA driver's descriptor and settings object. Client only.

#include "core/io.hpp"
#include "io/opc-ua/client_certificate.hpp"
#include "io/opc-ua/settings.hpp"

namespace korvidane::io::opcua {

/// "OPC UA": Plc, "io.opc-ua.settings", TcpClient by default, over TcpClient and WebSocket.
core::IoDescriptor opcua_descriptor();

class SystemOpcUaFactory final : public core::IoFactory {
 public:
  /// `trust`: where the client identity and the pinned server certificates are
  /// kept; none keeps the identity in the process only.
  explicit SystemOpcUaFactory(std::shared_ptr<ClientTrust> trust = {})
      : core::IoFactory(opcua_descriptor()), trust_(std::move(trust)) {}
  std::unique_ptr<core::IoSystem> create() const override;
  std::optional<std::uint16_t> default_port(core::ECommType comm_type) const override;

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;

 private:
  std::shared_ptr<ClientTrust> trust_;
};

/// The settings object with the driver's defaults.
class SystemOpcUa final : public core::DescribedSystem {
 public:
  SystemOpcUa();
};

}  // namespace korvidane::io::opcua
