// The MQTT driver joins the host's registry.

#include "io/mqtt/factory.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::mqtt {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<SystemMqttFactory>()); }

}  // namespace korvidane::io::mqtt
