/*
 * One table of fields drives both directions between McpConfig and JSON: the readers pass a value
 * through it and the writers build their output from it, so a change to the table reaches both.
 */
#include "host/mcp_config.hpp"

#include "core/record_fields.hpp"

namespace korvidane::host {

namespace {

// The bound is checked before the narrowing cast, so 65535 passes and 70000 comes back as an error
// instead of wrapping to 4464.
core::JsonResult<std::uint16_t> read_port(const nlohmann::json& v) {
  auto n = core::read_unsigned(v, 65535, "u16");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint16_t>(*n);
}

constexpr auto kMcpFields = core::record_fields<McpConfig>("McpConfig", core::field("enabled", &McpConfig::enabled),
                                                           core::field("port", &McpConfig::port, read_port),
                                                           core::optional_field("bindAll", &McpConfig::bindAll));

}  // namespace

core::JsonResult<McpConfig> read_mcp_config(const nlohmann::json& value, const core::ReadContext& ctx) {
  return kMcpFields.read(value, ctx);
}

std::optional<McpConfig> mcp_config_from_json(const nlohmann::json& value) {
  auto config = read_mcp_config(value);
  if (!config) return std::nullopt;
  return *config;
}

nlohmann::json mcp_config_to_json(const McpConfig& config) { return core::to_sorted(kMcpFields.write(config)); }

std::string mcp_config_to_json_text(const McpConfig& config) { return core::write_compact(kMcpFields.write(config)); }

}  // namespace korvidane::host
