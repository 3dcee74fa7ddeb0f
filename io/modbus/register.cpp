// The Modbus driver joins the host's registry.

#include "io/modbus/factory.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::modbus {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemModbusFactory>()); }

}  // namespace korvidane::io::modbus
