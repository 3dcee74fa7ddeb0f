// The ReDedide driver joins the host's registry.

#include "io/rededide/factory.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::rededide {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemReDedideFactory>()); }

}  // namespace korvidane::io::rededide
