#include "host/live/session_control.hpp"

#include <mutex>

#include <fmt/format.h>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "core/long_task.hpp"
#include "core/registry.hpp"
#include "host/app_state.hpp"
#include "host/live/connection_task.hpp"
#include "host/shell/client_loops.hpp"
#include "host/shell/shell.hpp"

namespace korvidane::host {

namespace asio = boost::asio;

namespace {

// Lets one session start or end proceed at a time, so two overlapping connects
// can never leave a task running that no handle reaches, and a disconnect never
// clears the fields of a session that a connect started meanwhile.
core::AsyncMutex& start_gate() {
  static core::AsyncMutex gate;
  return gate;
}

}  // namespace

void emit_active_connection(const HostContext& ctx, const std::optional<std::string>& id) {
  if (ctx.shell == nullptr) return;
  (void)ctx.shell->emit("active-connection", id ? core::write_compact(core::JsonValue(*id)) : std::string("null"));
}

asio::awaitable<void> stop_session(HostContext ctx) {
  auto handle = ctx.state->live.handle.take();
  if (!handle) co_return;
  handle->stop.fire();
  co_await handle->done.wait();
}

asio::awaitable<std::expected<core::ConnectionStatus, std::string>> start_session(HostContext ctx,
                                                                                  core::PollConfig config) {
  const core::CommFactory* transport = ctx.registry->comm_factory(config.comm_type);
  if (transport == nullptr || !transport->runs_on_this_host()) {
    co_return std::unexpected(
        fmt::format("transport {} is not available yet on this host", core::comm_type_name(config.comm_type)));
  }

  auto hold = co_await start_gate().lock_or_throw();
  co_await stop_session(ctx);
  ctx.state->live.values.clear();
  ctx.state->variables.set(config.variables);
  // Writes queued for an earlier connection must not reach this one.
  ctx.state->live.pending_writes.take();
  ctx.state->live.pending_memory_writes.take();

  SessionHandle handle;
  // The session runs on one of the single-threaded client loops where there
  // are some: a cycle's timers and hand-offs then wake that one thread, where
  // a strand over the multi-threaded runtime wakes several for each.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (ClientLoops* loops = ctx.shell != nullptr ? ctx.shell->client_loops() : nullptr)
    executor = loops->next();
  else
    executor = asio::make_strand(ctx.shell != nullptr ? ctx.shell->runtime() : executor);
  // Whatever ends the task, `done` fires, so a later start or stop never waits for ever.
  core::start_task(executor, fmt::format("connection task of {}", config.io_name),
                   run_connection(ctx, config, handle.stop),
                   core::TaskHooks{[ctx](const std::string& line) {
                                     app_log_line(*ctx.state, "IO: " + line);
                                     set_connection_status(ctx, core::ConnectionState::Error, line);
                                   },
                                   [done = handle.done] { done.fire(); }});
  ctx.state->live.handle.set(std::move(handle));
  co_return core::ConnectionStatus{core::ConnectionState::Connecting, "Connecting…"};
}

asio::awaitable<core::ConnectionStatus> end_session(HostContext ctx) {
  auto hold = co_await start_gate().lock_or_throw();
  co_await stop_session(ctx);
  core::ConnectionStatus status{core::ConnectionState::Disconnected, "Disconnected"};
  ctx.state->status.set(status);
  ctx.state->active_connection_id.set(std::nullopt);
  ctx.state->live.values.clear();
  ctx.state->variables.with([](auto& variables) { variables.clear(); });
  if (ctx.shell != nullptr)
    (void)ctx.shell->emit("connection-state", core::write_compact(core::to_ordered_json(status)));
  emit_active_connection(ctx, std::nullopt);
  co_return status;
}

}  // namespace korvidane::host
