#pragma once
// The JSON texts the host writes: compact for the bridge, pretty (two-space
// indent, sorted object keys) for its files.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace korvidane::host {

std::expected<std::string, std::string> pretty_json(const nlohmann::json& value);
std::expected<std::string, std::string> compact_json(const nlohmann::json& value);

}  // namespace korvidane::host
