// The Modbus driver joins the host's registry.

#include "host/modules.hpp"
#include "io/modbus/factory.hpp"

namespace korvidane::io::modbus {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemModbusFactory>()); }

}  // namespace korvidane::io::modbus
