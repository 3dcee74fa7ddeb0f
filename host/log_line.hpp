#pragma once
// The host's start-up and warning lines on standard error, which the bridge
// leaves free of its own lines.

#include <string_view>

namespace korvidane::host {

// Writes one "[korvidane] " line to standard error.
void log_line(std::string_view text);

}  // namespace korvidane::host
