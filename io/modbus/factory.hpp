#pragma once
// The Modbus driver's descriptor and settings object.

#include "core/io.hpp"

namespace korvidane::io::modbus {

/// "Modbus": Plc, "io.modbus.settings", TcpClient by default, over TcpClient, TcpServer,
/// Udp, Serial and WebSerial.
core::IoDescriptor modbus_descriptor();

class SystemModbusFactory final : public core::IoFactory {
 public:
  SystemModbusFactory() : core::IoFactory(modbus_descriptor()) {}
  std::unique_ptr<core::IoSystem> create() const override;

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override;
  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_datagram_session(
      core::DatagramTransportPtr transport, const core::SessionConfig& config) const override;
  std::expected<core::ServerHandlerPtr, core::IoError> build_server(
      const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const override;
};

/// The settings object with the driver's defaults and its "Clone" page.
class SystemModbus final : public core::DescribedSystem {
 public:
  SystemModbus();
};

}  // namespace korvidane::io::modbus
