#include "host/mcp_config.hpp"

#include <array>

namespace korvidane::host {

namespace {

constexpr std::array<std::string_view, 3> kMcpKeys{"enabled", "port", "bindAll"};
constexpr std::array<bool, 3> kMcpRequired{true, true, false};
constexpr core::RecordShape kMcpShape{"McpConfig", kMcpKeys, kMcpRequired};

core::JsonResult<std::uint16_t> read_port(const nlohmann::json& v) {
  auto n = core::read_unsigned(v, 65535, "u16");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint16_t>(*n);
}

}  // namespace

core::JsonResult<McpConfig> read_mcp_config(const nlohmann::json& value, const core::ReadContext& ctx) {
  auto r = core::RecordReader::open(value, ctx, kMcpShape);
  if (!r) return std::unexpected(std::move(r.error()));
  McpConfig config;
  if (auto e = r->get(0, config.enabled, core::read_bool)) return std::unexpected(std::move(*e));
  if (auto e = r->get(1, config.port, read_port)) return std::unexpected(std::move(*e));
  if (auto e = r->get(2, config.bindAll, core::read_bool)) return std::unexpected(std::move(*e));
  if (auto e = r->finish()) return std::unexpected(std::move(*e));
  return config;
}

std::optional<McpConfig> mcp_config_from_json(const nlohmann::json& value) {
  auto config = read_mcp_config(value);
  if (!config) return std::nullopt;
  return *config;
}

nlohmann::json mcp_config_to_json(const McpConfig& config) {
  return nlohmann::json{{"enabled", config.enabled}, {"port", config.port}, {"bindAll", config.bindAll}};
}

std::string mcp_config_to_json_text(const McpConfig& config) {
  core::OrderedJson j = core::OrderedJson::object();
  j["enabled"] = config.enabled;
  j["port"] = config.port;
  j["bindAll"] = config.bindAll;
  return core::write_compact(j);
}

}  // namespace korvidane::host
