// mcp_set_config and mcp_status: change and watch the MCP server
// (mcp_get_config lives with the runtime store commands).

#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "host/mcp/server.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

namespace asio = boost::asio;

void register_mcp_commands(CommandTable& table) {
  table.define_task("mcp_set_config", [](HostContext& ctx, nlohmann::json json) -> asio::awaitable<CommandOutcome> {
    CommandArgs args("mcp_set_config", json);
    auto raw = args.value("config");
    if (!raw) co_return std::unexpected(raw.error());
    auto config = read_mcp_config(**raw);
    if (!config) co_return std::unexpected(args.invalid("config", config.error().text()));
    auto applied = co_await set_mcp_config(ctx, *config);
    if (!applied) co_return std::unexpected(applied.error());
    co_return json_null_result();
  });
  table.define_task("mcp_status", [](HostContext& ctx, nlohmann::json) -> asio::awaitable<CommandOutcome> {
    co_return mcp_status_text(ctx);
  });
}

}  // namespace korvidane::host
