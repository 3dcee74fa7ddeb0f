// The Barcode driver joins the host's registry.

#include "io/barcode/factory.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::barcode {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemBarcodeFactory>()); }

}  // namespace korvidane::io::barcode
