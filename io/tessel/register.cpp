// The TESSEL driver joins the host's registry.
#include "io/tessel/factory.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::tessel {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemTesselFactory>()); }

}  // namespace korvidane::io::tessel
