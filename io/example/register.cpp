// The Example driver joins a registrar (the tests' own; see CMakeLists.txt).

#include "io/example/factory.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::example {

void register_module(host::ModuleRegistrar& r) { r.add_io(std::make_unique<ExampleFactory>()); }

}  // namespace korvidane::io::example
