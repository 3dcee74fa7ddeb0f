// The Firmata driver joins the host's registry.

#include "io/firmata/factory.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::firmata {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemFirmataFactory>()); }

}  // namespace korvidane::io::firmata
