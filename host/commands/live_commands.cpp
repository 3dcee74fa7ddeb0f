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

std::string status_text(const core::ConnectionStatus& status) {
  return core::write_compact(core::to_ordered_json(status));
}

template <class T>
std::string list_text(const std::vector<T>& items) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& item : items) out.push_back(to_ordered_json(item));
  return core::write_compact(out);
}

core::PollConfig poll_config_of(const core::Connection& c) {
  return core::PollConfig{c.io_name,  c.comm_type, c.connection, c.poll_period_ms,
                          c.settings, c.variables, c.signal_gen};
}

asio::awaitable<CommandOutcome> connect(HostContext& ctx, nlohmann::json json) {
  CommandArgs args("connect", json);
  auto raw = args.value("config");
  if (!raw) co_return std::unexpected(raw.error());
  auto config = core::poll_config_from_json(**raw);
  if (!config) co_return std::unexpected(args.invalid("config", config.error().text()));
  auto started = co_await start_session(ctx, std::move(*config));
  if (!started) co_return std::unexpected(started.error());
  co_return status_text(*started);
}

asio::awaitable<CommandOutcome> connect_to_connection(HostContext& ctx, nlohmann::json json) {
  CommandArgs args("connect_to_connection", json);
  auto id = args.text("id");
  if (!id) co_return std::unexpected(id.error());
  auto stored = ctx.connections->get(*id);
  if (!stored) co_return std::unexpected(stored.error().to_string());
  auto started = co_await start_session(ctx, poll_config_of(*stored));
  if (!started) co_return std::unexpected(started.error());
  ctx.state->active_connection_id.set(*id);
  ctx.state->active_connection_id.with(
      [&](const std::optional<std::string>& current) { emit_active_connection(ctx, current); });
  co_return status_text(*started);
}

asio::awaitable<CommandOutcome> disconnect(HostContext& ctx, nlohmann::json) {
  auto status = co_await end_session(ctx);
  co_return status_text(status);
}

asio::awaitable<CommandOutcome> write(HostContext& ctx, nlohmann::json json) {
  CommandArgs args("write", json);
  auto raw = args.value("request");
  if (!raw) co_return std::unexpected(raw.error());
  auto request = core::write_request_from_json(**raw);
  if (!request) co_return std::unexpected(args.invalid("request", request.error().text()));
  ctx.state->live.queue_write(std::move(request->name), std::move(request->value));
  co_return json_null_result();
}

asio::awaitable<CommandOutcome> connection_memory_search(HostContext& ctx, nlohmann::json json) {
  CommandArgs args("connection_memory_search", json);
  auto query = args.text("query");
  if (!query) co_return std::unexpected(query.error());
  auto areas = ctx.state->memory_areas.get();
  co_return list_text(search_memory(areas, *query));
}

asio::awaitable<CommandOutcome> connection_memory_write(HostContext& ctx, nlohmann::json json) {
  CommandArgs args("connection_memory_write", json);
  auto area = args.unsigned_int("areaIndex");
  if (!area) co_return std::unexpected(area.error());
  auto offset = args.unsigned_int("offset");
  if (!offset) co_return std::unexpected(offset.error());
  auto bytes = args.byte_list("bytes");
  if (!bytes) co_return std::unexpected(bytes.error());
  ctx.state->live.pending_memory_writes.with([&](auto& queue) {
    queue.push_back(core::MemoryWriteItem{*area, *offset, std::move(*bytes)});
  });
  co_return json_null_result();
}

CommandOutcome server_stats(HostContext& ctx, const nlohmann::json&) {
  auto server = ctx.state->server_handle.get();
  if (!server) return json_null_result();
  core::OrderedJson out = core::OrderedJson::object();
  out["connectedClients"] = server->connected_clients();
  out["extReads"] = server->ext_reads();
  out["repliesEnabled"] = server->replies_enabled();
  return core::write_compact(out);
}

CommandOutcome server_set_replies_enabled(HostContext& ctx, const nlohmann::json& json) {
  CommandArgs args("server_set_replies_enabled", json);
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  ctx.state->server_handle.with([&](const std::shared_ptr<core::ServerState>& server) {
    if (server) server->set_replies_enabled(*enabled);
  });
  return json_null_result();
}

CommandOutcome server_request_log(HostContext& ctx, const nlohmann::json& json) {
  CommandArgs args("server_request_log", json);
  auto limit = args.unsigned_int("limit");
  if (!limit) return std::unexpected(limit.error());
  std::vector<core::RequestLogEntry> rows;
  ctx.state->server_handle.with([&](const std::shared_ptr<core::ServerState>& server) {
    if (server) rows = server->request_log(static_cast<std::size_t>(*limit));
  });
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

void register_live_commands(CommandTable& table) {
  table.define_task("connect", connect);
  table.define_task("connect_to_connection", connect_to_connection);
  table.define_task("disconnect", disconnect);
  table.define_task("connection_status", [](HostContext& ctx, nlohmann::json) -> asio::awaitable<CommandOutcome> {
    co_return status_text(ctx.state->status.get());
  });
  table.define_task("write", write);
  table.define_task("connection_stats", [](HostContext& ctx, nlohmann::json) -> asio::awaitable<CommandOutcome> {
    co_return core::write_compact(to_ordered_json(ctx.state->live.stats.get()));
  });
  table.define_task("connection_poll_blocks", [](HostContext& ctx, nlohmann::json) -> asio::awaitable<CommandOutcome> {
    co_return list_text(ctx.state->poll_blocks.get());
  });
  table.define_task("connection_memory", [](HostContext& ctx, nlohmann::json) -> asio::awaitable<CommandOutcome> {
    co_return list_text(ctx.state->memory_areas.get());
  });
  table.define_task("connection_memory_search", connection_memory_search);
  table.define_task("connection_memory_write", connection_memory_write);
  table.define_inline("server_stats", server_stats);
  table.define_inline("server_set_replies_enabled", server_set_replies_enabled);
  table.define_inline("server_request_log", server_request_log);
}

}  // namespace korvidane::host
