// The serial port transport joins the host's registry.

#include "comm/serial/comm_serial.hpp"
#include "plugin/modules.hpp"

namespace korvidane::comm::serial {

void register_module(host::ModuleRegistrar& r) { r.add_comm(std::make_unique<CommSerialFactory>()); }

}  // namespace korvidane::comm::serial
