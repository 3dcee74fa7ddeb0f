// The Firmata driver joins the host's registry.

#include "host/modules.hpp"
#include "io/firmata/factory.hpp"

namespace korvidane::io::firmata {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemFirmataFactory>()); }

}  // namespace korvidane::io::firmata
