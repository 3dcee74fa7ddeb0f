// The History driver joins the host's registry.

#include "io/history/factory.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::history {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemHistoryFactory>()); }

}  // namespace korvidane::io::history
