// The TCP client and server transports join the host's registry.

#include "comm/tcp/comm_tcp.hpp"
#include "plugin/modules.hpp"

namespace korvidane::comm::tcp {

void register_module(host::ModuleRegistrar& r) {
  r.add_comm(std::make_unique<CommTcpClientFactory>());
  r.add_comm(std::make_unique<CommTcpServerFactory>());
}

}  // namespace korvidane::comm::tcp
