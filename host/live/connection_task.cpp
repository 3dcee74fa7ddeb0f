#include "host/live/connection_task.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/virtual/virtual_pipe.hpp"
#include "core/gate.hpp"
#include "core/io.hpp"
#include "core/long_task.hpp"
#include "core/message_log.hpp"
#include "core/registry.hpp"
#include "core/session_config.hpp"
#include "core/signal_eval.hpp"
#include "host/app_state.hpp"
#include "host/live/publisher.hpp"
#include "host/live/server_clients.hpp"
#include "host/shell/client_loops.hpp"
#include "host/shell/shell.hpp"

namespace korvidane::host {

namespace asio = boost::asio;
using core::ConnectionState;

namespace {


// A fresh statistics record for a session that just came up.
void reset_stats(const HostContext& ctx, const PollPeriod& period) {
  ConnectionStats fresh;
  fresh.pollPeriodMs = period.ms();
  fresh.connectedSinceMs = core::now_ms();
  ctx.state->live.stats.set(fresh);
}

// Where the task's helpers run: beside the task on its single-threaded client
// loop when it has one, else on a strand of the runtime.
asio::any_io_executor task_executor(const HostContext& ctx, const asio::any_io_executor& current) {
  if (ctx.shell != nullptr && ctx.shell->client_loops() != nullptr) return current;
  return asio::make_strand(ctx.shell != nullptr ? ctx.shell->runtime() : current);
}

// Where a server's listener and accept loop run: never on the live session's
// thread, which a churn of clients at the descriptor limit would otherwise keep
// busy accepting and making room (a third of that thread's time at a few
// thousand newcomers a second), at the cost of the session's cycles.
asio::any_io_executor listener_executor(const HostContext& ctx, const asio::any_io_executor& current) {
  return asio::make_strand(ctx.shell != nullptr ? ctx.shell->runtime() : current);
}

// A variable the driver cannot address still shows, as "not polled"; the log
// says once per session start which one and why.
void log_left_out(const HostContext& ctx, const core::ProtocolSession& session) {
  for (const core::LeftOutVariable& v : session.left_out()) {
    app_log_line(*ctx.state, fmt::format("IO: {} not polled — {}", v.name, v.reason));
  }
}

std::string down(const std::string& text) { return fmt::format("IO: CommunicationDown — {}", text); }

// What the status names as the peer: the transport's address, or for a driver
// that opens no transport (History's files) the driver's name.
std::string shown_endpoint(const core::PollConfig& config) {
  std::string text = core::endpoint_text(config.connection, config.comm_type);
  return text.empty() ? config.io_name : text;
}

// ---------------------------------------------------------------- client mode

// One connection attempt. Returns true when the task is to end (stopped).
asio::awaitable<bool> client_attempt(const HostContext& ctx, const core::PollConfig& config,
                                     const core::SessionConfig& session_config, const core::IoFactory& driver,
                                     const PollPeriod& period, const std::optional<core::SignalProgram>& signal,
                                     const core::StopSignal& stop) {
  const std::string endpoint = shown_endpoint(config);
  app_log_line(*ctx.state, fmt::format("IO: Connecting to {}", endpoint));
  set_connection_status(ctx, ConnectionState::Connecting, fmt::format("Connecting to {}…", endpoint));

  std::optional<std::string> failure;
  core::ProtocolSessionPtr session;

  if (driver.manages_own_transport()) {
    auto built = co_await core::until_stopped(stop, driver.build_session_direct(session_config));
    if (!built) co_return true;
    if (*built)
      session = std::move(**built);
    else
      failure = (*built).error().display();
  } else {
    core::CommConnectorPtr connector;
    const core::CommFactory* factory = ctx.registry->comm_factory(config.comm_type);
    if (factory == nullptr) {
      failure = fmt::format("no factory for transport {}", core::comm_type_name(config.comm_type));
    } else {
      auto made =
          factory->create_connector_for(config.connection, core::MessageLog{}, driver.descriptor().ws_subprotocol);
      if (made)
        connector = std::move(*made);
      else
        failure = made.error().display();
    }
    if (failure) {
      set_connection_status(ctx, ConnectionState::Error, *failure);
      co_return co_await wait_or_stop(kRetryWait, stop);
    }

    bool built_any = false;
    if (factory->is_datagram()) {
      auto datagram = co_await core::until_stopped(stop, connector->open_datagram());
      if (!datagram) co_return true;
      if (*datagram && **datagram) {
        auto built =
            co_await core::until_stopped(stop, driver.build_datagram_session(std::move(**datagram), session_config));
        if (!built) co_return true;
        built_any = true;
        if (*built)
          session = std::move(**built);
        else
          failure = (*built).error().display();
      }
    }
    if (!built_any) {
      auto opened = co_await core::until_stopped(stop, connector->open());
      if (!opened) co_return true;
      if (!*opened) {
        const std::string text = (*opened).error().display();
        app_log_line(*ctx.state, down(text));
        set_connection_status(ctx, ConnectionState::Error, text);
        co_return co_await wait_or_stop(kRetryWait, stop);
      }
      auto built = co_await core::until_stopped(stop, driver.build_session(std::move(**opened), session_config));
      if (!built) co_return true;
      if (*built)
        session = std::move(**built);
      else
        failure = (*built).error().display();
    }
    connector.reset();
  }

  if (failure) {
    app_log_line(*ctx.state, down(*failure));
    set_connection_status(ctx, ConnectionState::Error, *failure);
    co_return co_await wait_or_stop(kRetryWait, stop);
  }

  const std::string up_endpoint = shown_endpoint(config);
  app_log_line(*ctx.state, fmt::format("IO: CommunicationUp — {}", up_endpoint));
  log_left_out(ctx, *session);
  set_connection_status(ctx, ConnectionState::Connected, fmt::format("Connected to {}", up_endpoint));
  reset_stats(ctx, period);

  auto ran = co_await run_session_engine(period.wait(), ctx, *session, stop, signal);
  if (ran) {
    app_log_line(*ctx.state, "IO: Disconnected");
    co_return true;
  }
  app_log_line(*ctx.state, down(ran.error()));
  set_connection_status(ctx, ConnectionState::Error, ran.error());
  // The failed link goes now, not after the wait for the next attempt.
  session.reset();
  co_return co_await wait_or_stop(kRetryWait, stop);
}

// ---------------------------------------------------------------- server mode

// The clients of one server run, and the gate the run waits on for all of them
// to end after it has told them to stop.
struct RunClients {
  explicit RunClients(core::MessageLog server_log) : log(std::move(server_log)) {}

  // The server's message log (the transport's and ours).
  core::MessageLog log;
  // The clients from outside, with the time of each one's last request.
  ServerClients watched;
  // Held across a change of the client count and the status that shows it,
  // so that the last status shown carries the last count.
  std::mutex status_mutex;
  // Set (under status_mutex) once the accept loop has ended on an error: the
  // error stays shown, as nothing listens any more.
  bool accept_failed = false;
  // The run's tasks (the loopback server and every client): closed once the
  // run is told to stop, so that its end waits for all of them.
  core::Gate tasks;
};

// How long accepting pauses after an error that passes by itself.
constexpr std::chrono::milliseconds kAcceptPause{250};

std::string client_task_name(std::uint16_t port) { return fmt::format("client task on :{}", port); }

std::uint16_t server_port(const core::JsonValue& connection) {
  if (!connection.is_object()) return 0;
  auto it = connection.find("port");
  if (it == connection.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v < 65536 ? static_cast<std::uint16_t>(v) : 0;
  }
  const auto v = it->get<std::int64_t>();
  return v >= 0 && v < 65536 ? static_cast<std::uint16_t>(v) : 0;
}

std::string server_hostname(const core::JsonValue& connection) {
  auto host = core::json_setting_str(connection, "hostname");
  return host && !host->empty() ? *host : std::string("0.0.0.0");
}

void show_client_count(const HostContext& ctx, std::uint64_t count, std::uint16_t port) {
  if (count == 0) {
    set_connection_status(ctx, ConnectionState::Idle, fmt::format("Listening on :{} (0 clients)", port));
  } else {
    set_connection_status(ctx, ConnectionState::Connected, fmt::format("{} client(s) connected on :{}", count, port));
  }
}

asio::awaitable<void> serve_client_task(HostContext ctx, core::ServerHandlerPtr handler, core::CommPtr comm,
                                        std::shared_ptr<core::ServerState> server_state, std::uint16_t port,
                                        core::StopSignal run_stop, std::shared_ptr<RunClients> clients,
                                        std::shared_ptr<ServerClient> watched) {
  std::shared_ptr<core::Comm> link(std::move(comm));
  // The handshake (WebSocket) is this client's own business: a failure ends only
  // this task (the link logs why) and the listener's status stays as it is.
  auto shaken = co_await core::until_stopped(run_stop, handshake_watched(link, watched, clients->log));
  if (shaken && *shaken) {
    {
      std::lock_guard lock(clients->status_mutex);
      server_state->client_connected();
      if (!run_stop.fired() && !clients->accept_failed) show_client_count(ctx, server_state->connected_clients(), port);
    }
    // A serve that throws ends this client alone: the count goes down as for a
    // client that left, and the status shows why until the next client changes it.
    // (Named first: g++ 12 mishandles non-trivial temporaries inside co_await.)
    auto serve = core::caught(
        client_task_name(port),
        core::until_stopped(run_stop, serve_watched(handler, std::exchange(link, nullptr), watched, clients->log)));
    auto served = co_await std::move(serve);
    if (!served) clients->log.add_error(served.error());
    {
      std::lock_guard lock(clients->status_mutex);
      server_state->client_disconnected();
      // A run that ended took its clients with it; its own ending sets the status.
      if (!run_stop.fired() && !clients->accept_failed) {
        if (served)
          show_client_count(ctx, server_state->connected_clients(), port);
        else
          set_connection_status(ctx, ConnectionState::Error, served.error());
      }
    }
  }
  link.reset();
}

// The hooks of a task of a server run: what ends it by an exception goes to the
// connection's message log and, unless the run is over, to the status; `ended`
// releases what it held.
core::TaskHooks server_task_hooks(const HostContext& ctx, const std::shared_ptr<core::ServerState>& server_state,
                                  const std::shared_ptr<RunClients>& clients, const core::StopSignal& run_stop,
                                  std::function<void()> ended) {
  return core::TaskHooks{
      [ctx, server_state, clients, run_stop](const std::string& line) {
        server_state->messages().add_error(line);
        std::lock_guard lock(clients->status_mutex);
        if (!run_stop.fired()) set_connection_status(ctx, ConnectionState::Error, line);
      },
      std::move(ended)};
}

// Closes a client (the one ServerClients::make_room chooses) for want of file
// descriptors, and waits (briefly) until its descriptor is free. False when no
// client could be closed; nullopt when the run stopped meanwhile.
asio::awaitable<std::optional<bool>> free_a_descriptor(RunClients& clients, const core::StopSignal& run_stop) {
  auto victim = clients.watched.make_room("out of file descriptors; closed to make room for a new client");
  if (!victim) co_return false;
  auto released = co_await core::until_stopped(run_stop, wait_or_stop(kAcceptPause, victim->released()));
  if (!released) co_return std::nullopt;
  co_return true;
}

asio::awaitable<void> accept_loop(HostContext ctx, std::unique_ptr<core::CommServerConnector> connector,
                                  core::ServerHandlerPtr handler, std::shared_ptr<core::ServerState> server_state,
                                  std::uint16_t port, core::StopSignal run_stop, std::shared_ptr<RunClients> clients) {
  ClientLoops* loops = ctx.shell != nullptr ? ctx.shell->client_loops() : nullptr;
  const auto here = co_await asio::this_coro::executor;
  for (;;) {
    // Each client is served on a loop of its own choosing when the shell has
    // them: its requests and replies then never change threads.
    const asio::any_io_executor client_ex = loops != nullptr ? loops->next() : task_executor(ctx, here);
    auto accepted = co_await core::until_stopped(run_stop, connector->accept_on(client_ex));
    if (!accepted) co_return;
    if (!*accepted) {
      const core::CommError& error = (*accepted).error();
      // The client waiting in the backlog gets the descriptor of one held here.
      if (error.out_of_descriptors()) {
        auto freed = co_await free_a_descriptor(*clients, run_stop);
        if (!freed) co_return;
        if (*freed) continue;
      }
      {
        std::lock_guard lock(clients->status_mutex);
        set_connection_status(ctx, ConnectionState::Error, error.display());
        if (!error.transient()) clients->accept_failed = true;
      }
      if (!error.transient()) co_return;
      // Out of file handles and the like: accepting again at once would only
      // spin; after a pause it may well work again.
      if (co_await wait_or_stop(kAcceptPause, run_stop)) co_return;
      continue;
    }
    // A run that is ending takes no new client; the link accepted goes with it.
    if (!clients->tasks.enter()) co_return;
    std::shared_ptr<ServerClient> victim;
    if (clients->watched.full())
      victim = clients->watched.make_room(
          fmt::format("the server holds {} clients; closed to make room for a new one", clients->watched.limit()));
    auto watched = std::make_shared<ServerClient>();
    clients->watched.add(watched);
    core::start_task(
        client_ex, client_task_name(port),
        serve_client_task(ctx, handler, std::move(**accepted), server_state, port, run_stop, clients, watched),
        server_task_hooks(ctx, server_state, clients, run_stop, [clients, watched] {
          // However the task ended, its place on the watch list and its slot are given back.
          clients->watched.remove(watched.get());
          watched->mark_released();
          clients->tasks.leave();
        }));
    // The limit holds for descriptors too: the next client is taken once this
    // one's room is free, or after a pause when its client is slow to end.
    if (victim) {
      auto released = co_await core::until_stopped(run_stop, wait_or_stop(kAcceptPause, victim->released()));
      if (!released) co_return;
    }
  }
}

// Returns when server mode is to end (stopped, or the driver has no server).
asio::awaitable<void> run_server_mode(const HostContext& ctx, const core::PollConfig& config,
                                      const core::SessionConfig& session_config, const core::IoFactory& driver,
                                      const core::CommFactory& transport, const PollPeriod& period,
                                      const std::optional<core::SignalProgram>& signal, const core::StopSignal& stop) {
  auto server_state = std::make_shared<core::ServerState>();
  ctx.state->server_handle.set(server_state);

  std::expected<core::ServerHandlerPtr, std::string> handler = std::unexpected(std::string());
  try {
    auto built = driver.build_server(session_config, server_state);
    if (built)
      handler = std::move(*built);
    else
      handler = std::unexpected(built.error().display());
  } catch (...) {
    handler = std::unexpected(core::exception_line("simulated server build", std::current_exception()));
    server_state->messages().add_error(handler.error());
  }
  if (!handler) {
    set_connection_status(ctx, ConnectionState::Error, handler.error());
    ctx.state->server_handle.set(nullptr);
    co_return;
  }

  // The connection's message log, kept with the server's state.
  core::MessageLog server_log = server_state->messages();
  for (;;) {
    const std::uint16_t port = server_port(config.connection);
    set_connection_status(ctx, ConnectionState::Connecting, fmt::format("Starting server on :{}…", port));

    // Bound on the accept loop's executor, so that its reactor is not the session's.
    const asio::any_io_executor listener_ex = listener_executor(ctx, co_await asio::this_coro::executor);
    auto bind = asio::co_spawn(listener_ex,
                               transport.bind_for(server_hostname(config.connection), port, server_log,
                                                  driver.descriptor().ws_subprotocol, driver.descriptor().ws_max_message),
                               asio::use_awaitable);
    auto bound = co_await core::until_stopped(stop, std::move(bind));
    if (!bound) break;
    if (!*bound) {
      set_connection_status(ctx, ConnectionState::Error, (*bound).error().display());
      if (co_await wait_or_stop(kRetryWait, stop)) break;
      continue;
    }
    auto connector = std::move(**bound);

    auto [end_a, end_b] = comm::virtual_::make_virtual_pipe();
    core::StopSignal run_stop;
    auto clients = std::make_shared<RunClients>(server_log);
    auto ex = co_await asio::this_coro::executor;
    clients->tasks.enter();
    // The loopback session sees a serve that throws as a lost link.
    core::start_task(task_executor(ctx, ex), "loopback server task",
                     [](core::ServerHandlerPtr h, core::CommPtr comm, core::StopSignal rs) -> asio::awaitable<void> {
                       co_await core::until_stopped(rs, h->serve_client(std::move(comm), true));
                     }(*handler, std::move(end_b), run_stop),
                     server_task_hooks(ctx, server_state, clients, run_stop, [clients] { clients->tasks.leave(); }));

    auto session = co_await core::until_stopped(
        stop, core::caught("loopback session build", driver.build_session(std::move(end_a), session_config)));
    auto end_run = [&]() -> asio::awaitable<void> {
      run_stop.fire();
      clients->tasks.close();
      co_await clients->tasks.wait_idle();
    };
    if (!session) {
      co_await end_run();
      break;
    }
    if (!*session || !**session) {
      co_await end_run();
      std::string failure;
      if (!*session) {
        failure = (*session).error();
        server_state->messages().add_error(failure);
      } else {
        failure = (**session).error().display();
      }
      set_connection_status(ctx, ConnectionState::Error, failure);
      if (co_await wait_or_stop(kRetryWait, stop)) break;
      continue;
    }
    core::ProtocolSessionPtr loopback = std::move(***session);

    set_connection_status(ctx, ConnectionState::Idle, fmt::format("Listening on :{} (0 clients)", port));
    log_left_out(ctx, *loopback);
    reset_stats(ctx, period);

    core::StopSignal accept_done;
    core::TaskHooks accept_hooks =
        server_task_hooks(ctx, server_state, clients, run_stop, [accept_done] { accept_done.fire(); });
    // Nothing is accepted any more: the error stays shown, as after a failed accept.
    accept_hooks.failed = [report = std::move(accept_hooks.failed), clients](const std::string& line) {
      {
        std::lock_guard lock(clients->status_mutex);
        clients->accept_failed = true;
      }
      report(line);
    };
    core::start_task(listener_ex, fmt::format("accept loop on :{}", port),
                     accept_loop(ctx, std::move(connector), *handler, server_state, port, run_stop, clients),
                     std::move(accept_hooks));

    // A loopback session that throws ends the run as an engine error does.
    auto ran = co_await core::caught("loopback session", run_session_engine(period.wait(), ctx, *loopback, stop, signal));
    run_stop.fire();
    co_await accept_done.wait();
    clients->tasks.close();
    co_await clients->tasks.wait_idle();
    loopback.reset();
    if (ran && *ran) break;
    std::string failure;
    if (!ran) {
      failure = ran.error();
      server_state->messages().add_error(failure);
    } else {
      failure = ran->error();
    }
    set_connection_status(ctx, ConnectionState::Error, failure);
    if (co_await wait_or_stop(kRetryWait, stop)) break;
  }
  ctx.state->server_handle.set(nullptr);
}

}  // namespace

void set_connection_status(const HostContext& ctx, ConnectionState state, std::string detail) {
  core::ConnectionStatus status{state, std::move(detail)};
  ctx.state->status.set(status);
  if (ctx.shell != nullptr)
    (void)ctx.shell->emit("connection-state", core::write_compact(core::to_ordered_json(status)));
}

asio::awaitable<bool> wait_or_stop(std::chrono::nanoseconds duration, core::StopSignal stop) {
  auto ex = co_await asio::this_coro::executor;
  auto sleep = [](asio::any_io_executor ex, std::chrono::nanoseconds d) -> asio::awaitable<void> {
    asio::steady_timer timer(ex, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  const bool elapsed = co_await core::until_stopped(stop, sleep(ex, duration));
  co_return !elapsed;
}

std::chrono::nanoseconds PollPeriod::wait() const {
  using std::chrono::nanoseconds;
  constexpr auto kMax = static_cast<std::uint64_t>(nanoseconds::max().count());
  if (seconds > (kMax - nanos) / 1'000'000'000) return nanoseconds::max();
  return nanoseconds(static_cast<nanoseconds::rep>(seconds * 1'000'000'000 + nanos));
}

PollPeriod session_poll_period(std::uint64_t poll_period_ms) {
  const std::uint64_t ms = poll_period_ms < 21 ? 20 : poll_period_ms;
  return PollPeriod{ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
}

asio::awaitable<void> run_connection(HostContext ctx, core::PollConfig config, core::StopSignal stop) {
  const core::Registry& registry = *ctx.registry;
  const core::SessionConfig session_config = core::build_session_config(config);
  const auto period = session_poll_period(config.poll_period_ms);
  std::optional<core::SignalProgram> signal;
  if (config.signal_gen && core::is_active(*config.signal_gen)) signal = *config.signal_gen;

  const core::IoFactory* driver = registry.io_factory(config.io_name);
  const core::CommFactory* transport = registry.comm_factory(config.comm_type);
  if (driver == nullptr) {
    set_connection_status(ctx, ConnectionState::Error, fmt::format("unknown I/O system: {}", config.io_name));
  } else if (transport != nullptr && transport->is_server()) {
    co_await run_server_mode(ctx, config, session_config, *driver, *transport, period, signal, stop);
  } else {
    const std::string endpoint = core::endpoint_text(config.connection, config.comm_type);
    const std::string task = endpoint.empty() ? fmt::format("connection task of {}", config.io_name)
                                              : fmt::format("connection task for {}", endpoint);
    for (;;) {
      auto attempt = core::caught(task, client_attempt(ctx, config, session_config, *driver, period, signal, stop));
      auto ended = co_await std::move(attempt);
      if (ended && *ended) break;
      if (ended) continue;
      // A driver that throws fails this attempt like any failure: reported, then tried again.
      app_log_line(*ctx.state, down(ended.error()));
      set_connection_status(ctx, ConnectionState::Error, ended.error());
      if (co_await wait_or_stop(kRetryWait, stop)) break;
    }
  }
  set_connection_status(ctx, ConnectionState::Disconnected, "Disconnected");
}

}  // namespace korvidane::host
