// The S7 driver joins the host's registry.

#include "io/siemens/factory.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::siemens {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemSiemensFactory>()); }

}  // namespace korvidane::io::siemens
