#pragma once
// The TESSEL driver: reads block parameters of the Tessel plant-control server
// over its own net.tcp link (no transport of the host).
#include "core/io.hpp"

namespace korvidane::io::tessel {

core::IoDescriptor tessel_descriptor();

class SystemTesselFactory final : public core::IoFactory {
 public:
  SystemTesselFactory() : core::IoFactory(tessel_descriptor()) {}
  std::optional<std::uint16_t> default_port(core::ECommType comm_type) const override;
  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session_direct(
      const core::SessionConfig& config) const override;
};

}  // namespace korvidane::io::tessel
