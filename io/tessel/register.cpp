// The TESSEL driver joins the host's registry.
#include "host/modules.hpp"
#include "io/tessel/factory.hpp"

namespace korvidane::io::tessel {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemTesselFactory>()); }

}  // namespace korvidane::io::tessel
