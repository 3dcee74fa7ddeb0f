#pragma once
// The bridge's answer to an input line that is not one JSON object: its fixed
// start, then where the line broke and what was expected there.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace korvidane::host {

inline constexpr std::string_view kNotAnObject = "bridge: a line must be one JSON object";

// kNotAnObject + ": at byte N: what was found, expected what" for a line that
// did not parse (`error`), or that parsed to `value`, which is no object.
std::string line_error(std::string_view line, const core::JsonError& error);
std::string line_error(std::string_view line, const core::JsonValue& value);

}  // namespace korvidane::host
