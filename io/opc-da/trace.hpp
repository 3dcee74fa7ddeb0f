#pragma once
// The environment switches of the OPC DA client (read anew at every use) and
// its single-line traces on standard error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvidane::io::opcda {

// The switch's value when the variable exists and holds valid UTF-8.
std::optional<std::string> env_switch_value(const char* name);
inline bool env_switch(const char* name) { return env_switch_value(name).has_value(); }

std::string hex_dump(std::span<const std::uint8_t> bytes);
// One line on standard error when OPCDA_DEBUG is set.
void trace(std::string_view line);
inline bool tracing() { return env_switch("OPCDA_DEBUG"); }

}  // namespace korvidane::io::opcda
