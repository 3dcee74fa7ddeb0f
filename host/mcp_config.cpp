#include "host/mcp_config.hpp"

#include <nlohmann/json.hpp>

namespace korvidane::host {

namespace {

std::optional<std::uint16_t> read_port(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 65535) return static_cast<std::uint16_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<McpConfig> mcp_config_from_json(const nlohmann::json& value) {
  const nlohmann::json* enabled = nullptr;
  const nlohmann::json* port = nullptr;
  const nlohmann::json* bind_all = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("enabled"); it != value.end()) enabled = &*it;
    if (auto it = value.find("port"); it != value.end()) port = &*it;
    if (auto it = value.find("bindAll"); it != value.end()) bind_all = &*it;
  } else if (value.is_array()) {
    if (value.size() < 2 || value.size() > 3) return std::nullopt;
    enabled = &value[0];
    port = &value[1];
    if (value.size() == 3) bind_all = &value[2];
  } else {
    return std::nullopt;
  }
  if (enabled == nullptr || !enabled->is_boolean() || port == nullptr) return std::nullopt;
  auto p = read_port(*port);
  if (!p) return std::nullopt;
  McpConfig config{enabled->get<bool>(), *p, false};
  if (bind_all != nullptr) {
    if (!bind_all->is_boolean()) return std::nullopt;
    config.bindAll = bind_all->get<bool>();
  }
  return config;
}

std::string mcp_config_to_json_text(const McpConfig& config) {
  nlohmann::ordered_json j;
  j["enabled"] = config.enabled;
  j["port"] = config.port;
  j["bindAll"] = config.bindAll;
  return j.dump();
}

}  // namespace korvidane::host
