// runtime_get, runtime_set and mcp_get_config over the runtime store.

#include "core/json.hpp"
#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "host/runtime_store.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

namespace {

struct RuntimeGetArgs {
  std::string conn_id;
  std::string key;
};

// The value is kept as parsed JSON, so objects, arrays and null are accepted as well as plain
// values.
struct RuntimeSetArgs {
  std::string conn_id;
  std::string key;
  nlohmann::json value;
};

}  // namespace

void register_runtime_commands(CommandTable& table) {
  table.define(inline_command<RuntimeGetArgs>(
      "runtime_get", {arg::text("connId", &RuntimeGetArgs::conn_id), arg::text("key", &RuntimeGetArgs::key)},
      [](HostContext& ctx, RuntimeGetArgs a) -> CommandOutcome {
        // A key without a value answers with the text "null", which is also how a stored JSON null
        // would be written, so a caller cannot tell the two apart.
        auto value = ctx.runtime->get(a.conn_id, a.key);
        return value ? core::write_compact(*value) : std::string("null");
      }));
  table.define(inline_command<RuntimeSetArgs>(
      "runtime_set",
      {arg::text("connId", &RuntimeSetArgs::conn_id), arg::text("key", &RuntimeSetArgs::key),
       arg::any("value", "any JSON", &RuntimeSetArgs::value)},
      [](HostContext& ctx, RuntimeSetArgs a) -> CommandOutcome {
        // The arguments belong to this call, so the value can be moved into the store without a
        // copy.
        auto stored = ctx.runtime->set(a.conn_id, a.key, std::move(a.value));
        // The store's error is turned into text, the form in which a command reports failure.
        if (!stored) return std::unexpected(stored.error().to_string());
        return json_null_result();
      }));
  table.define(inline_command<NoArgs>("mcp_get_config", {}, [](HostContext& ctx, NoArgs) -> CommandOutcome {
    return mcp_config_to_json_text(ctx.runtime->mcp_config());
  }));
}

}  // namespace korvidane::host
