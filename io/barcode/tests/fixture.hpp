#pragma once
// Small helpers the Barcode tests share.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/io_types.hpp"
#include "core/session_config.hpp"
#include "core/variable.hpp"

namespace korvidane::io::barcode::test {

// Variables given as (name, BarcodeMatch) pairs; an empty match sets no parameter.
inline core::SessionConfig config_of(std::vector<std::pair<std::string, std::string>> vars) {
  core::SessionConfig c;
  for (auto& [name, match] : vars) {
    core::Variable v;
    v.name = name;
    if (!match.empty()) v.parameters["BarcodeMatch"] = match;
    c.variables.push_back(std::move(v));
  }
  return c;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline core::JsonValue value(const std::vector<core::PollValue>& values, std::string_view name) {
  for (const auto& v : values) {
    if (v.name_text() == name) return v.value;
  }
  return "missing";
}

}  // namespace korvidane::io::barcode::test
