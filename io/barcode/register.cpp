// The Barcode driver joins the host's registry.

#include "host/modules.hpp"
#include "io/barcode/factory.hpp"

namespace korvidane::io::barcode {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemBarcodeFactory>()); }

}  // namespace korvidane::io::barcode
