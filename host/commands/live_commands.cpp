// The live-session commands: start and stop the one live connection, read its
// statistics and memory views, queue value and memory writes, and watch the
// simulated server of server mode.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/connection.hpp"
#include "core/json.hpp"
#include "core/kpi.hpp"
#include "core/memory_view.hpp"
#include "host/app_state.hpp"
#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "host/connection_store.hpp"
#include "host/live/connection_task.hpp"
#include "host/live/live_session.hpp"
#include "host/live/memory_search.hpp"
#include "host/live/session_control.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

namespace asio = boost::asio;

namespace {

// Maps the live-connection commands onto session control and the shared state in ctx.state, and
// answers each with compact JSON text. Both connect commands end in start_session, one with a
// config from the caller and one with a config built from a stored connection; disconnect goes
// through end_session. Status, statistics, poll blocks and memory areas are answered from what the
// state holds at that moment. Value and memory writes are only handed to ctx.state->live, so their
// null answer does not tell whether the write was carried out. The server commands reach the
// simulated server through server_handle, which may hold none.
std::string status_text(const core::ConnectionStatus& status) {
  return core::write_compact(core::to_ordered_json(status));
}

// The unqualified to_ordered_json lets argument-dependent lookup pick the overload that belongs to
// T. An empty vector gives "[]", not "null", because the value starts as an array.
template <class T>
std::string list_text(const std::vector<T>& items) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& item : items) out.push_back(to_ordered_json(item));
  return core::write_compact(out);
}

// The values are matched to PollConfig by position, so this order has to follow its own; two
// neighbours of the same type could be swapped without a compile error.
core::PollConfig poll_config_of(const core::Connection& c) {
  return core::PollConfig{c.io_name,  c.comm_type, c.connection, c.poll_period_ms,
                          c.settings, c.variables, c.signal_gen};
}

struct ConnectArgs {
  core::PollConfig config;
};

struct ConnectionIdArgs {
  std::string id;
};

struct WriteArgs {
  core::WriteRequest request;
};

struct SearchArgs {
  std::string query;
};

struct MemoryWriteArgs {
  std::uint64_t area = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

struct EnabledArgs {
  bool enabled = false;
};

struct LimitArgs {
  std::uint64_t limit = 0;
};

// Runs a config that need not belong to a stored connection, so this function leaves
// active_connection_id as it is.
asio::awaitable<CommandOutcome> connect(HostContext& ctx, ConnectArgs a) {
  auto started = co_await start_session(ctx, std::move(a.config));
  if (!started) co_return std::unexpected(started.error());
  co_return status_text(*started);
}

// The store is asked first, so an unknown id is answered with an error before start_session is
// called. The active id is set only after the start succeeded; on failure this function neither
// changes it nor emits anything.
asio::awaitable<CommandOutcome> connect_to_connection(HostContext& ctx, ConnectionIdArgs a) {
  auto stored = ctx.connections->get(a.id);
  if (!stored) co_return std::unexpected(stored.error().to_string());
  auto started = co_await start_session(ctx, poll_config_of(*stored));
  if (!started) co_return std::unexpected(started.error());
  ctx.state->active_connection_id.set(a.id);
  // Emits the value the holder has now rather than a.id, so the event agrees with the state even
  // if the id was changed again after the set above.
  ctx.state->active_connection_id.with(
      [&](const std::optional<std::string>& current) { emit_active_connection(ctx, current); });
  co_return status_text(*started);
}

asio::awaitable<CommandOutcome> disconnect(HostContext& ctx, NoArgs) {
  auto status = co_await end_session(ctx);
  co_return status_text(status);
}

// Answers null as soon as the request has been passed on; there is no result to wait for here.
asio::awaitable<CommandOutcome> write(HostContext& ctx, WriteArgs a) {
  ctx.state->live.queue_write(std::move(a.request.name), std::move(a.request.value));
  co_return json_null_result();
}

// The areas are taken from the state once and the search works on that local value. No match gives
// "[]".
asio::awaitable<CommandOutcome> connection_memory_search(HostContext& ctx, SearchArgs a) {
  auto areas = ctx.state->memory_areas.get();
  co_return list_text(search_memory(areas, a.query));
}

asio::awaitable<CommandOutcome> connection_memory_write(HostContext& ctx, MemoryWriteArgs a) {
  // The append happens inside the callback, which is how the holder gives access to its queue.
  // Items go to the back, so writes keep the order of the commands: areaIndex 1, offset 16 and
  // bytes 1, 2 become the item {1, 16, {1, 2}} behind those already waiting.
  ctx.state->live.pending_memory_writes.with([&](auto& queue) {
    queue.push_back(core::MemoryWriteItem{a.area, a.offset, std::move(a.bytes)});
  });
  co_return json_null_result();
}

// Answers null when there is no server, which lets the caller tell that case from a server whose
// counts are zero.
CommandOutcome server_stats(HostContext& ctx, NoArgs) {
  auto server = ctx.state->server_handle.get();
  if (!server) return json_null_result();
  core::OrderedJson out = core::OrderedJson::object();
  out["connectedClients"] = server->connected_clients();
  out["extReads"] = server->ext_reads();
  out["repliesEnabled"] = server->replies_enabled();
  return core::write_compact(out);
}

// Without a server this changes nothing and still answers null, so the answer does not prove that
// a server took the setting.
CommandOutcome server_set_replies_enabled(HostContext& ctx, EnabledArgs a) {
  ctx.state->server_handle.with([&](const std::shared_ptr<core::ServerState>& server) {
    if (server) server->set_replies_enabled(a.enabled);
  });
  return json_null_result();
}

// The rows are fetched inside the callback and turned into JSON after it, so the handle is not
// held during that work. Without a server both "columns" and "rows" are empty arrays.
CommandOutcome server_request_log(HostContext& ctx, LimitArgs a) {
  std::vector<core::RequestLogEntry> rows;
  ctx.state->server_handle.with([&](const std::shared_ptr<core::ServerState>& server) {
    if (server) rows = server->request_log(static_cast<std::size_t>(a.limit));
  });
  // Rows may carry different keys, so the columns are the union of them all, sorted and without
  // duplicates: rows with the keys b, a and a, c give the columns a, b, c.
  std::set<std::string> columns;
  for (const auto& row : rows)
    for (const auto& [key, value] : row.data) columns.insert(key);
  core::OrderedJson out = core::OrderedJson::object();
  out["columns"] = core::OrderedJson::array();
  for (const auto& c : columns) out["columns"].push_back(c);
  out["rows"] = core::OrderedJson::array();
  for (const auto& row : rows) out["rows"].push_back(core::to_ordered_json(row));
  return core::write_compact(out);
}

}  // namespace

// The quoted argument names are what callers send, and the member pointers say which field
// receives the decoded value; the two may differ, as with "areaIndex" and area.
void register_live_commands(CommandTable& table) {
  table.define(task_command<ConnectArgs>(
      "connect", {arg::record("config", "PollConfig", &ConnectArgs::config, core::poll_config_from_json)}, connect));
  table.define(task_command<ConnectionIdArgs>("connect_to_connection", {arg::text("id", &ConnectionIdArgs::id)},
                                              connect_to_connection));
  table.define(task_command<NoArgs>("disconnect", {}, disconnect));
  // A coroutine lambda keeps captures in the lambda object, not in its frame. This one and those
  // below capture nothing and take the context as a parameter, so they do not depend on the lambda
  // outliving the call.
  table.define(
      task_command<NoArgs>("connection_status", {}, [](HostContext& ctx, NoArgs) -> asio::awaitable<CommandOutcome> {
        co_return status_text(ctx.state->status.get());
      }));
  table.define(task_command<WriteArgs>(
      "write", {arg::record("request", "WriteRequest", &WriteArgs::request, core::write_request_from_json)}, write));
  table.define(
      task_command<NoArgs>("connection_stats", {}, [](HostContext& ctx, NoArgs) -> asio::awaitable<CommandOutcome> {
        co_return core::write_compact(to_ordered_json(ctx.state->live.stats.get()));
      }));
  table.define(task_command<NoArgs>("connection_poll_blocks", {},
                                    [](HostContext& ctx, NoArgs) -> asio::awaitable<CommandOutcome> {
                                      co_return list_text(ctx.state->poll_blocks.get());
                                    }));
  table.define(
      task_command<NoArgs>("connection_memory", {}, [](HostContext& ctx, NoArgs) -> asio::awaitable<CommandOutcome> {
        co_return list_text(ctx.state->memory_areas.get());
      }));
  table.define(task_command<SearchArgs>("connection_memory_search", {arg::text("query", &SearchArgs::query)},
                                        connection_memory_search));
  table.define(task_command<MemoryWriteArgs>(
      "connection_memory_write",
      {arg::unsigned_int("areaIndex", &MemoryWriteArgs::area), arg::unsigned_int("offset", &MemoryWriteArgs::offset),
       arg::bytes("bytes", &MemoryWriteArgs::bytes)},
      connection_memory_write));
  // The server commands return their outcome directly instead of an awaitable, hence
  // inline_command here and task_command above.
  table.define(inline_command<NoArgs>("server_stats", {}, server_stats));
  table.define(inline_command<EnabledArgs>(
      "server_set_replies_enabled", {arg::boolean("enabled", &EnabledArgs::enabled)}, server_set_replies_enabled));
  table.define(inline_command<LimitArgs>("server_request_log", {arg::unsigned_int("limit", &LimitArgs::limit)},
                                         server_request_log));
}

}  // namespace korvidane::host
