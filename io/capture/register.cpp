// The Capture driver joins the host's registry.

#include "io/capture/factory.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::capture {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemCaptureFactory>()); }

}  // namespace korvidane::io::capture
