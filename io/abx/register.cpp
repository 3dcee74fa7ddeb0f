// The ABx driver joins the host's registry.

#include "io/abx/factory.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::abx {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemAbxFactory>()); }

}  // namespace korvidane::io::abx
