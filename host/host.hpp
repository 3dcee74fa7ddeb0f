#pragma once
// Start-up of the host: the application state, the stores and the command bridge.

#include <expected>
#include <string>

#include "plugin/host_context.hpp"
#include "plugin/modules.hpp"

namespace korvidane::host {

// Takes the registry and loaders of `modules`, picks the data folders, opens the
// connection store and the runtime store (writing "[korvidane] connection store
// at …" and "[korvidane] runtime store at …" to standard error). The error text
// stops the start.
std::expected<HostContext, std::string> setup(std::shared_ptr<AppState> state, const Modules& modules);

// Registers the modules (once), sets the host up, starts the MCP server when its
// stored settings enable it, and serves the command bridge on standard input and
// output until the end of input. Returns the process
// exit code.
int run(RegisterModules register_modules);

}  // namespace korvidane::host
