// The S7 Plus driver joins the host's registry; its certificate pin file lives
// in the host's data folder.

#include "io/siemens-plus/factory.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::siemens_plus {

void register_module(host::ModuleRegistrar& r) {
  r.add_io(std::make_unique<SystemSiemensPlusFactory>(r.services().data_dir));
}

}  // namespace korvidane::io::siemens_plus
