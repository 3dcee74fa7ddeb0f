#pragma once
// The MCP server's settings as the runtime store keeps them under "__app__"/"mcp".

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace korvidane::host {

struct McpConfig {
  bool enabled = false;
  std::uint16_t port = 3900;
  bool bindAll = false;
};

// Reads {"enabled", "port", "bindAll"?} or [enabled, port, bindAll?]; none when
// the value does not have that shape.
std::optional<McpConfig> mcp_config_from_json(const nlohmann::json& value);

// {"enabled":…,"port":…,"bindAll":…} in that order, compact.
std::string mcp_config_to_json_text(const McpConfig& config);

}  // namespace korvidane::host
