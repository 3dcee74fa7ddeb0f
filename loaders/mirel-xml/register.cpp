/*
 * Hands the registrar one shared instance of each loader, Modbus with 1 and Siemens with 2.
 */
#include "loaders/mirel-xml/loaders.hpp"
#include "plugin/modules.hpp"

namespace korvidane::loaders::mirel {

void register_module(host::ModuleRegistrar& r) {
  r.add_loader(1, std::make_shared<MirelXmlModbusLoader>());
  r.add_loader(2, std::make_shared<MirelXmlSiemensLoader>());
}

}  // namespace korvidane::loaders::mirel
