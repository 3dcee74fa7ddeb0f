/*
 * Hands the registrar the connection factory and both ADS symbol loaders, the file loader ahead of
 * the online one.
 */
#include "io/ads/factory.hpp"
#include "io/ads/loaders.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::ads {

void register_module(host::ModuleRegistrar& r) {
  r.add_io(std::make_unique<SystemAdsFactory>());
  r.add_loader(3, std::make_shared<AdsTpyLoader>());
  r.add_loader(4, std::make_shared<AdsOnlineLoader>());
}

}  // namespace korvidane::io::ads
