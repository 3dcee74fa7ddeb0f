#pragma once
// The MCP server's settings as the runtime store keeps them under "__app__"/"mcp".

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace korvidane::host {

struct McpConfig {
  bool enabled = false;
  std::uint16_t port = 3900;
  bool bindAll = false;
};

// Reads {"enabled", "port", "bindAll"?} or [enabled, port, bindAll?]; other keys
// are skipped, a repeated key (when reading text) is refused. Errors carry the
// record reader's wording ("invalid value: integer `70000`, expected u16").
core::JsonResult<McpConfig> read_mcp_config(const nlohmann::json& value, const core::ReadContext& ctx = {});

// read_mcp_config without the reason; none when the value does not have that shape.
std::optional<McpConfig> mcp_config_from_json(const nlohmann::json& value);

// The stored form: {"enabled", "port", "bindAll"}.
nlohmann::json mcp_config_to_json(const McpConfig& config);

// {"enabled":…,"port":…,"bindAll":…} in that order, compact.
std::string mcp_config_to_json_text(const McpConfig& config);

}  // namespace korvidane::host
