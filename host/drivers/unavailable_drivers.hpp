#pragma once
// Descriptors of the drivers whose modules are not part of this build. They show
// their real name, kind, fields and transports to the front end, so connections
// can be created and edited, while starting a session or a simulated server
// fails with "<name> driver is not available in this build". A driver module
// that lands replaces its entry in the registry.

#include <memory>
#include <string_view>
#include <vector>

#include "core/io.hpp"

namespace korvidane::host {

// The placeholder descriptor of the driver named `name` ("Siemens S7", "ADS", …),
// or nullptr when there is none of that name.
std::unique_ptr<const core::IoFactory> unavailable_driver(std::string_view name);

}  // namespace korvidane::host
