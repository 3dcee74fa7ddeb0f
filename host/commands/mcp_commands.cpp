// mcp_set_config and mcp_status: change and watch the MCP server
// (mcp_get_config lives with the runtime store commands).

#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "host/mcp/server.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

namespace asio = boost::asio;

namespace {

// Connects two commands to the MCP server functions: mcp_set_config decodes a McpConfig and awaits
// set_mcp_config, and mcp_status returns the text of mcp_status_text.
struct SetConfigArgs {
  McpConfig config;
};

asio::awaitable<CommandOutcome> mcp_set_config(HostContext& ctx, SetConfigArgs a) {
  // The answer waits for set_mcp_config to finish, so null means it reported success and an error
  // carries its own text.
  auto applied = co_await set_mcp_config(ctx, a.config);
  if (!applied) co_return std::unexpected(applied.error());
  co_return json_null_result();
}

asio::awaitable<CommandOutcome> mcp_status(HostContext& ctx, NoArgs) { co_return mcp_status_text(ctx); }

}  // namespace

void register_mcp_commands(CommandTable& table) {
  table.define(task_command<SetConfigArgs>(
      "mcp_set_config", {arg::record("config", "McpConfig", &SetConfigArgs::config, read_mcp_config)}, mcp_set_config));
  table.define(task_command<NoArgs>("mcp_status", {}, mcp_status));
}

}  // namespace korvidane::host
