#pragma once
// The OPC DA driver's descriptor and settings object. The driver opens its
// own connections (DCOM over DCE/RPC), so the host hands it no transport.

#include <memory>

#include "core/io.hpp"

namespace korvidane::io::opcda {

core::IoDescriptor opc_da_descriptor();

class SystemOpcDaFactory final : public core::IoFactory {
 public:
  SystemOpcDaFactory() : core::IoFactory(opc_da_descriptor()) {}
  std::unique_ptr<core::IoSystem> create() const override;
  std::optional<std::uint16_t> default_port(core::ECommType comm_type) const override;
  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session_direct(
      const core::SessionConfig& config) const override;
};

class SystemOpcDa final : public core::DescribedSystem {
 public:
  SystemOpcDa();
};

}  // namespace korvidane::io::opcda
