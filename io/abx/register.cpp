// The ABx driver joins the host's registry.

#include "host/modules.hpp"
#include "io/abx/factory.hpp"

namespace korvidane::io::abx {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemAbxFactory>()); }

}  // namespace korvidane::io::abx
