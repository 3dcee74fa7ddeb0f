/*
 * Brings the host up, serves commands until the bridge returns, and turns a failed start into exit
 * code 1. run loads the modules, has setup open the stores into a HostContext, checks the command
 * table and then hands both to a Bridge on standard input and output. The AppState is shared:
 * setup puts it into the context, while run keeps its own handle to take the MCP server out at the
 * end.
 */
#include "host/host.hpp"

#include <unistd.h>
#include <csignal>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/app_state.hpp"
#include "host/command_table.hpp"
#include "host/connection_store.hpp"
#include "host/data_dir.hpp"
#include "host/log_line.hpp"
#include "host/mcp/server.hpp"
#include "host/runtime_store.hpp"
#include "host/secret_box.hpp"
#include "host/shell/bridge.hpp"
#include "host/store_files.hpp"

namespace korvidane::host {

// The first step that fails ends the setup with its text. The returned context has no shell yet;
// run sets it once the bridge exists.
std::expected<HostContext, std::string> setup(std::shared_ptr<AppState> state, const Modules& modules) {
  auto dirs = choose_data_dirs();
  if (!dirs) return std::unexpected(fmt::format("could not open connection store: io: {}", dirs.error()));
  tidy_data_dirs(*dirs);
  HostContext ctx;
  ctx.state = std::move(state);
  ctx.registry = modules.registry;
  ctx.loaders = modules.loaders;
  ctx.dirs = *dirs;
  ctx.secrets = std::make_shared<SecretBox>(dirs->data / "secret.key");

  auto connections = ConnectionStore::open(dirs->connections, ctx.registry, ctx.secrets);
  if (!connections)
    return std::unexpected(fmt::format("could not open connection store: {}", connections.error().to_string()));
  ctx.connections = std::move(*connections);
  log_line(fmt::format("connection store at {}", ctx.connections->dir().string()));
  // A secret that cannot be decrypted does not stop the start: each one gets a line of its own and
  // the store stays in use.
  for (const auto& u : ctx.connections->unreadable_secrets()) {
    auto line = fmt::format(
        "Connection store: the {} of connection \"{}\" ({}) could not be decrypted ({}); it shows empty and stays "
        "stored as it is until a new one is saved",
        u.key, u.name, u.id, u.reason);
    app_log_line(*ctx.state, line);
  }

  auto runtime = RuntimeStore::open(dirs->runtime);
  if (!runtime) return std::unexpected(fmt::format("could not open runtime store: {}", runtime.error().to_string()));
  ctx.runtime = std::move(*runtime);
  log_line(fmt::format("runtime store at {}", ctx.runtime->dir().string()));
  return ctx;
}

int run(RegisterModules register_modules) {
  // A front end that goes away must not kill the host in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  HostServices services;
  // A failure is not reported here, because setup makes the same call and turns it into the
  // start-up error.
  if (auto dirs = choose_data_dirs()) {
    services.data_dir = dirs->data;
    auto box = std::make_shared<SecretBox>(dirs->data / "secret.key");
    // Both callbacks hold the box by shared pointer, so it lives on after this block for as long
    // as a module keeps either of them.
    services.protect = [box](std::string_view clear, std::string_view field) { return box->protect(clear, field); };
    services.unprotect = [box](const nlohmann::json& value, std::string_view field) {
      return box->unprotect(value, field);
    };
  }
  const Modules modules = load_modules(register_modules, std::move(services));
  auto state = std::make_shared<AppState>();
  auto ctx = setup(state, modules);
  if (!ctx) {
    std::fprintf(stderr, "Korvidane could not start: %s\n", ctx.error().c_str());
    return 1;
  }
  CommandTable table = build_command_table(modules.commands);
  // Every problem is printed before the exit, so one start shows them all.
  if (auto problems = table.problems(); !problems.empty()) {
    for (const auto& p : problems) std::fprintf(stderr, "Korvidane command table: %s\n", p.c_str());
    return 1;
  }
  Bridge bridge(STDIN_FILENO, STDOUT_FILENO);
  // The context holds a plain pointer to this local, so it must be set before the context goes to
  // the MCP start and to serve.
  ctx->shell = &bridge;
  start_mcp_autostart(*ctx);
  const int rc = bridge.serve(table, *ctx);
  // A running MCP server's connections share this state, which holds the
  // server: the handle goes first, and with it that cycle.
  state->mcp_server.take();
  return rc;
}

}  // namespace korvidane::host
