// The UDP transport joins the host's registry.

#include "comm/udp/comm_udp.hpp"
#include "plugin/modules.hpp"

namespace korvidane::comm::udp {

void register_module(host::ModuleRegistrar& r) { r.add_comm(std::make_unique<CommUdpFactory>()); }

}  // namespace korvidane::comm::udp
