// The Capture driver joins the host's registry.

#include "host/modules.hpp"
#include "io/capture/factory.hpp"

namespace korvidane::io::capture {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemCaptureFactory>()); }

}  // namespace korvidane::io::capture
