// The WebSocket client and server transports join the host's registry.

#include "comm/ws/comm_ws.hpp"
#include "plugin/modules.hpp"

namespace korvidane::comm::ws {

void register_module(host::ModuleRegistrar& r) {
  r.add_comm(std::make_unique<CommWsClientFactory>());
  r.add_comm(std::make_unique<CommWsServerFactory>());
}

}  // namespace korvidane::comm::ws
