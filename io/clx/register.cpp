// The CLX driver joins the host's registry.

#include "io/clx/factory.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::clx {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemClxFactory>()); }

}  // namespace korvidane::io::clx
