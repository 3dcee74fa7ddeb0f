// The online loaders over the Tessel services take places 5 and 6 of the loader list.
#include "loaders/tessel/loaders.hpp"
#include "plugin/modules.hpp"

namespace korvidane::loaders::tessel {

void register_module(host::ModuleRegistrar& r) {
  r.add_loader(5, std::make_shared<TesselOnlineLoader>());
  r.add_loader(6, std::make_shared<ModiconModbusOnlineLoader>());
}

}  // namespace korvidane::loaders::tessel
