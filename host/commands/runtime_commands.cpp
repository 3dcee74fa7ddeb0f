// runtime_get, runtime_set and mcp_get_config over the runtime store.

#include "core/json.hpp"
#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "host/runtime_store.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

void register_runtime_commands(CommandTable& table) {
  table.define_inline("runtime_get", [](HostContext& ctx, const nlohmann::json& json) -> CommandOutcome {
    CommandArgs args("runtime_get", json);
    auto conn_id = args.text("connId");
    if (!conn_id) return std::unexpected(conn_id.error());
    auto key = args.text("key");
    if (!key) return std::unexpected(key.error());
    auto value = ctx.runtime->get(*conn_id, *key);
    return value ? core::write_compact(*value) : std::string("null");
  });
  table.define_inline("runtime_set", [](HostContext& ctx, const nlohmann::json& json) -> CommandOutcome {
    CommandArgs args("runtime_set", json);
    auto conn_id = args.text("connId");
    if (!conn_id) return std::unexpected(conn_id.error());
    auto key = args.text("key");
    if (!key) return std::unexpected(key.error());
    auto value = args.any("value");
    if (!value) return std::unexpected(value.error());
    auto stored = ctx.runtime->set(*conn_id, *key, std::move(*value));
    if (!stored) return std::unexpected(stored.error().to_string());
    return json_null_result();
  });
  table.define_inline("mcp_get_config", [](HostContext& ctx, const nlohmann::json&) -> CommandOutcome {
    return mcp_config_to_json_text(ctx.runtime->mcp_config());
  });
}

}  // namespace korvidane::host
