#pragma once
// Start-up of the host: the application state, the stores and the command bridge.

#include <expected>
#include <string>

#include "host/host_context.hpp"

namespace korvidane::host {

// Builds the registry, picks the data folders, opens the connection store and
// the runtime store (writing "[korvidane] connection store at …" and
// "[korvidane] runtime store at …" to standard error) and starts the MCP server
// when its stored settings enable it. The error text stops the start.
std::expected<HostContext, std::string> setup(std::shared_ptr<AppState> state);

// Sets the host up and serves the command bridge on standard input and output
// until the end of input. Returns the process exit code.
int run();

}  // namespace korvidane::host
