// The History driver joins the host's registry.

#include "host/modules.hpp"
#include "io/history/factory.hpp"

namespace korvidane::io::history {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemHistoryFactory>()); }

}  // namespace korvidane::io::history
