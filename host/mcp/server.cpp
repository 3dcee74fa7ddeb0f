/*
 * Runs the MCP server's life cycle: it binds a TCP listener, starts the accept loop as a task and
 * keeps a handle in the application state through which the server is later stopped or queried. A
 * new configuration is stored, the old server is stopped and waited for, and only then is the next
 * one bound. set_mcp_config and the autostart task both hold apply_gate throughout, and
 * apply_mcp_config relies on that. mcp_status_text takes no gate and reports whatever handle is in
 * place.
 */
#include "host/mcp/server.hpp"

#include <mutex>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "core/long_task.hpp"
#include "host/app_state.hpp"
#include "host/log_line.hpp"
#include "host/mcp/http.hpp"
#include "host/runtime_store.hpp"
#include "host/shell/shell.hpp"

namespace korvidane::host {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One apply at a time: without it an autostart and an early mcp_set_config, or
// two quick sets, could each bind a server and lose one handle, or leave a
// server running that differs from the stored configuration.
core::AsyncMutex& apply_gate() {
  static core::AsyncMutex gate;
  return gate;
}

// Used for binding, for the bind error and for the status address, so all three name the same
// host.
std::string_view host_of(bool bind_all) { return bind_all ? "0.0.0.0" : "127.0.0.1"; }

}  // namespace

// A handle whose `shared` is not set yet counts no clients.
std::uint32_t McpServerHandle::clients() const { return shared ? shared->clients->load() : 0; }

std::expected<std::shared_ptr<McpServerHandle>, std::string> start_mcp_server(const asio::any_io_executor& executor,
                                                                              ClientLoops* loops,
                                                                              std::shared_ptr<AppState> state,
                                                                              const McpConfig& config,
                                                                              McpListenOptions options) {
  const std::string_view host = host_of(config.bindAll);
  auto failed = [&](const boost::system::error_code& ec) {
    return std::unexpected(fmt::format("could not bind MCP server on {}:{}: {}", host, config.port, ec.message()));
  };
  // The acceptor and the accept loop share one strand, so their handlers do not overlap even if
  // `executor` has several threads.
  auto loop_executor = asio::make_strand(executor);
  tcp::acceptor acceptor(loop_executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4(std::string(host)), config.port);
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) return failed(ec);
  // Has to be set before bind to count. On POSIX systems it lets a restarted server take its port
  // again while old connections linger in TIME_WAIT.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return failed(ec);
  if (acceptor.bind(endpoint, ec); ec) return failed(ec);
  if (acceptor.listen(128, ec); ec) return failed(ec);
  // Asked for only after binding, when a configured port 0 has become a real one. Nothing has been
  // started up to here, so a failure just closes the acceptor.
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) return failed(ec);

  auto handle = std::make_shared<McpServerHandle>();
  handle->shared = std::make_shared<mcp::McpServerShared>();
  handle->shared->state = std::move(state);
  handle->shared->loopback_only = !config.bindAll;
  handle->shared->idle_timeout = options.idle_timeout;
  handle->shared->request_timeout = options.request_timeout;
  handle->port = bound.port();
  handle->bindAll = config.bindAll;
  // `done` fires however the loop ends, so a stop never waits for ever.
  core::start_task(loop_executor, "MCP server accept loop",
                   mcp::run_accept_loop(std::move(acceptor), handle->shutdown, handle->shared, loops),
                   core::TaskHooks{[state = handle->shared->state](const std::string& line) {
                                     mcp::mcp_log_line(*state, line);
                                   },
                                   [done = handle->done] { done.fire(); }});
  return handle;
}

asio::awaitable<void> stop_mcp_server(std::shared_ptr<McpServerHandle> handle) {
  if (!handle) co_return;
  handle->shutdown.fire();
  // A stopped server takes no more requests, also on connections already open.
  handle->shared->connections.close_all();
  // The old listener must be closed before apply_mcp_config binds again, possibly to the same
  // port.
  co_await handle->done.wait();
}

asio::awaitable<std::expected<void, std::string>> apply_mcp_config(HostContext ctx, McpConfig config) {
  // Taking the handle empties the slot first, so status shows no running server during the stop.
  // If the new bind fails, the slot stays empty and the old server is not brought back.
  auto old = ctx.state->mcp_server.take();
  co_await stop_mcp_server(std::move(old));
  if (!config.enabled) co_return std::expected<void, std::string>{};
  // Without a shell the server runs on the caller's own executor and has no client loops.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  ClientLoops* loops = nullptr;
  if (ctx.shell != nullptr) {
    executor = ctx.shell->runtime();
    loops = ctx.shell->client_loops();
  }
  auto started = start_mcp_server(executor, loops, ctx.state, config);
  if (!started) co_return std::unexpected(std::move(started.error()));
  ctx.state->mcp_server.set(std::move(*started));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> set_mcp_config(HostContext ctx, McpConfig config) {
  // Held until the coroutine ends, so it covers the store, the stop and the new bind. If the bind
  // fails, the new configuration stays stored.
  auto hold = co_await apply_gate().lock_or_throw();
  auto stored = ctx.runtime->set("__app__", "mcp", mcp_config_to_json(config));
  if (!stored) co_return std::unexpected(stored.error().to_string());
  co_return co_await apply_mcp_config(ctx, config);
}

void start_mcp_autostart(HostContext ctx) {
  if (ctx.shell == nullptr || !ctx.runtime->mcp_config().enabled) return;
  auto executor = ctx.shell->runtime();
  // The lambda takes the context as a parameter, not a capture: a coroutine keeps its parameters
  // in its frame, while captures would vanish with the temporary lambda.
  core::start_task(
      executor, "MCP server autostart",
      [](HostContext ctx) -> asio::awaitable<void> {
        auto hold = co_await apply_gate().lock_or_throw();
        // Read under the lock: a set that came first has already stored its configuration.
        const McpConfig config = ctx.runtime->mcp_config();
        // The check before the task was made without the gate, and a set may have disabled the
        // server since.
        if (!config.enabled) co_return;
        auto applied = co_await apply_mcp_config(ctx, config);
        if (!applied) log_line(fmt::format("MCP server autostart failed: {}", applied.error()));
      }(ctx),
      core::TaskHooks{[state = ctx.state](const std::string& line) { mcp::mcp_log_line(*state, line); }, {}});
}

std::string mcp_status_text(HostContext& ctx) {
  const McpConfig stored = ctx.runtime->mcp_config();
  auto handle = ctx.state->mcp_server.get();
  // A running server's own values win over the stored ones: with port 0 stored, only the handle
  // knows the real port.
  const bool bind_all = handle ? handle->bindAll : stored.bindAll;
  const std::uint16_t port = handle ? handle->port : stored.port;
  core::OrderedJson out = core::OrderedJson::object();
  out["running"] = handle != nullptr;
  out["port"] = port;
  out["address"] = fmt::format("http://{}:{}/mcp", host_of(bind_all), port);
  out["clients"] = handle ? handle->clients() : 0;
  return core::write_compact(out);
}

}  // namespace korvidane::host
