// The recording commands: the connection's stored recordings (list, get,
// delete, rename, export, the imports, save, cut into a snapshot), recording
// the live values or a log source, and playback control.

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/blocking_work.hpp"
#include "core/json.hpp"
#include "host/app_state.hpp"
#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "host/commands/record_list_commands.hpp"
#include "host/connection_files.hpp"
#include "host/replay/playback.hpp"
#include "host/replay/replay_records.hpp"
#include "host/runtime_store.hpp"
#include "host/snapshot/snapshots.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

namespace asio = boost::asio;

namespace {

using core::OrderedJson;
using nlohmann::json;

// Any JSON number, as a double.
std::expected<double, std::string> replay_number_arg(const CommandArgs& args, std::string_view key) {
  auto v = args.value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number())
    return std::unexpected(args.invalid(key, fmt::format("invalid type: {}, expected f64", describe_value(**v))));
  return (*v)->get<double>();
}

std::expected<std::uint32_t, std::string> replay_u32_arg(const CommandArgs& args, std::string_view key) {
  auto v = args.value(key);
  if (!v) return std::unexpected(v.error());
  auto n = core::read_u32(**v);
  if (!n) return std::unexpected(args.invalid(key, n.error().message));
  return *n;
}

CommandOutcome replay_header_or(ReplayRecord record, RuntimeStore& store, const std::string& conn) {
  auto header = make_replay_header(record);
  auto added = add_replay(store, conn, std::move(record));
  if (!added) return std::unexpected(added.error());
  return core::write_compact(to_ordered_json(header));
}

CommandOutcome replay_save(HostContext& ctx, const json& a) {
  CommandArgs args("replay_save", a);
  auto conn = args.text("connId");
  if (!conn) return std::unexpected(conn.error());
  auto name = args.text("name");
  if (!name) return std::unexpected(name.error());
  auto raw = args.value("items");
  if (!raw) return std::unexpected(raw.error());
  auto items = core::read_list<ReplayItem>(
      **raw, [](const core::JsonValue& v) { return read_replay_item(v, core::ReadContext{}); });
  if (!items) return std::unexpected(args.invalid("items", items.error().message));
  return replay_header_or(ReplayRecord{new_uuid(), std::move(*name), wall_clock_ms(), std::move(*items)}, *ctx.runtime,
                          *conn);
}

CommandOutcome replay_create_snapshot(HostContext& ctx, const json& a) {
  CommandArgs args("replay_create_snapshot", a);
  auto conn = args.text("connId");
  if (!conn) return std::unexpected(conn.error());
  auto replay_id = args.text("replayId");
  if (!replay_id) return std::unexpected(replay_id.error());
  auto up_to = args.unsigned_int("upToIndex");
  if (!up_to) return std::unexpected(up_to.error());
  const auto stored = stored_replays().load(*ctx.runtime, *conn);
  auto it = first_stored_with_id(stored.elements, *replay_id);
  auto items = stored_replay_items(*ctx.runtime, *conn, *replay_id);
  if (it == stored.elements.end() || !items) return std::unexpected(fmt::format("recording {} not found", *replay_id));
  const std::uint64_t last = (*items)->count == 0 ? 0 : (*items)->count - 1;
  const std::uint64_t count = std::min(*up_to, last) + 1;
  // The items up to the index, read one at a time from the store.
  std::map<std::string, core::JsonValue> latest;  // byte order of the keys
  StoredArrayCursor cursor(*items);
  for (std::uint64_t i = 0; i < count && i < (*items)->count; ++i) {
    auto value = cursor.next();
    if (!value || !*value) return std::unexpected(fmt::format("recording {} cannot be read", *replay_id));
    auto item = read_replay_item(**value, core::ReadContext{});
    if (!item) return std::unexpected(fmt::format("recording {} cannot be read: {}", *replay_id, item.error().message));
    latest.insert_or_assign(std::move(item->key), std::move(item->value));
  }
  const std::string name = stored_replay_header(**it).name;
  SnapshotRecord snapshot{new_uuid(), fmt::format("{} @ {}", name, count), wall_clock_ms(), {}};
  snapshot.values.reserve(latest.size());
  for (auto& [key, value] : latest) snapshot.values.push_back(SnapshotValue{key, "", std::move(value)});
  return saved_or_error(add_snapshot(*ctx.runtime, *conn, std::move(snapshot)));
}

asio::awaitable<CommandOutcome> replay_record_start_cmd(HostContext& ctx, json) {
  auto op = replay_record_start(ctx);
  auto started = co_await std::move(op);
  if (!started) co_return std::unexpected(started.error());
  co_return json_null_result();
}

asio::awaitable<CommandOutcome> replay_record_stop_cmd(HostContext& ctx, json a) {
  CommandArgs args("replay_record_stop", a);
  auto conn = args.text("connId");
  if (!conn) co_return std::unexpected(conn.error());
  auto name = args.text("name");
  if (!name) co_return std::unexpected(name.error());
  auto op = replay_record_stop(ctx, std::move(*conn), std::move(*name));
  auto header = co_await std::move(op);
  if (!header) co_return std::unexpected(header.error());
  if (!*header) co_return json_null_result();
  co_return core::write_compact(to_ordered_json(**header));
}

asio::awaitable<CommandOutcome> replay_from_log(HostContext& ctx, json a) {
  CommandArgs args("replay_from_log", a);
  auto conn = args.text("connId");
  if (!conn) co_return std::unexpected(conn.error());
  auto source = replay_u32_arg(args, "sourceId");
  if (!source) co_return std::unexpected(source.error());
  auto name = args.text("name");
  if (!name) co_return std::unexpected(name.error());
  // Reading a whole log and storing the recording made of it run on a worker thread.
  auto make = core::run_blocking([&]() -> CommandOutcome {
    auto entries = ctx.state->app_log.with([&](const LogStore& log) { return log.query(*source, log::LogQuery{}); });
    // A recording made from a log stops where a live one does: a large log
    // would otherwise become a recording too big to hold or to store.
    constexpr std::size_t kLimit = RecordingBuffer::kItemLimit;
    std::vector<ReplayItem> items;
    bool limited = false;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const LogEntry& e = *it;
      if (e.entryType != LogEntryType::IoRead && e.entryType != LogEntryType::IoWrite) continue;
      if (!e.variable || !e.afterValue || e.afterValue->empty()) continue;
      if (items.size() == kLimit) {
        limited = true;
        break;
      }
      items.push_back(ReplayItem{e.timestampMs, *e.variable, log_value_to_json(*e.afterValue)});
    }
    entries = {};
    if (items.empty()) return json_null_result();
    const std::int64_t created = items.front().tMs;
    ReplayRecord record{new_uuid(), std::move(*name), created, std::move(items)};
    auto header = to_ordered_json(make_replay_header(record));
    auto added = add_replay(*ctx.runtime, *conn, std::move(record));
    if (!added) return std::unexpected(added.error());
    if (limited) {
      header["limitReached"] = true;
      const auto now = wall_clock_ms();
      const auto line = fmt::format(
          "Recording from log source {}: stopped at the limit of {} items; the later entries are not in it", *source,
          kLimit);
      ctx.state->app_log.with([&](LogStore& log) { log.app_log.push(LogEntry::app_message(now, line)); });
    }
    return core::write_compact(header);
  });
  co_return co_await std::move(make);
}

asio::awaitable<CommandOutcome> replay_play_cmd(HostContext& ctx, json a) {
  CommandArgs args("replay_play", a);
  auto conn = args.text("connId");
  if (!conn) co_return std::unexpected(conn.error());
  auto id = args.text("id");
  if (!id) co_return std::unexpected(id.error());
  auto speed = replay_number_arg(args, "speed");
  if (!speed) co_return std::unexpected(speed.error());
  auto cycle = args.boolean("cycle");
  if (!cycle) co_return std::unexpected(cycle.error());
  auto start = args.unsigned_int("startIndex");
  if (!start) co_return std::unexpected(start.error());
  auto op = replay_play(ctx, std::move(*conn), std::move(*id), *speed, *cycle, *start);
  auto played = co_await std::move(op);
  if (!played) co_return std::unexpected(played.error());
  co_return json_null_result();
}

OrderedJson replay_header_json(const StoredElement& stored) { return to_ordered_json(stored_replay_header(stored)); }

}  // namespace

void register_replay_commands(CommandTable& table) {
  register_record_list_commands(
      table, RecordCommandSet<ReplayRecord>{"replay", stored_replays, replay_header_json, "Import recordings",
                                            stored_replay_writer, stored_replays_export_writer});
  table.define_inline("replay_save", replay_save);
  table.define_task("replay_record_start", replay_record_start_cmd);
  table.define_task("replay_record_stop", replay_record_stop_cmd);
  table.define_task("replay_from_log", replay_from_log);
  table.define_inline("replay_create_snapshot", replay_create_snapshot);
  table.define_task("replay_play", replay_play_cmd);
  table.define_task("replay_stop", [](HostContext& ctx, json) -> asio::awaitable<CommandOutcome> {
    auto op = replay_stop(ctx);
    co_await std::move(op);
    co_return json_null_result();
  });
  table.define_task("replay_pause", [](HostContext& ctx, json) -> asio::awaitable<CommandOutcome> {
    auto op = replay_pause(ctx);
    co_await std::move(op);
    co_return json_null_result();
  });
  table.define_task("replay_resume", [](HostContext& ctx, json) -> asio::awaitable<CommandOutcome> {
    auto op = replay_resume(ctx);
    co_await std::move(op);
    co_return json_null_result();
  });
  table.define_task("replay_seek", [](HostContext& ctx, json a) -> asio::awaitable<CommandOutcome> {
    CommandArgs args("replay_seek", a);
    auto index = args.unsigned_int("index");
    if (!index) co_return std::unexpected(index.error());
    auto op = replay_seek(ctx, *index);
    co_await std::move(op);
    co_return json_null_result();
  });
  table.define_task("replay_set_speed", [](HostContext& ctx, json a) -> asio::awaitable<CommandOutcome> {
    CommandArgs args("replay_set_speed", a);
    auto speed = replay_number_arg(args, "speed");
    if (!speed) co_return std::unexpected(speed.error());
    auto op = replay_set_speed(ctx, *speed);
    co_await std::move(op);
    co_return json_null_result();
  });
  table.define_task("replay_set_cycle", [](HostContext& ctx, json a) -> asio::awaitable<CommandOutcome> {
    CommandArgs args("replay_set_cycle", a);
    auto cycle = args.boolean("cycle");
    if (!cycle) co_return std::unexpected(cycle.error());
    auto op = replay_set_cycle(ctx, *cycle);
    co_await std::move(op);
    co_return json_null_result();
  });
  table.define_task("replay_state", [](HostContext& ctx, json) -> asio::awaitable<CommandOutcome> {
    co_return core::write_compact(to_ordered_json(current_replay_state(*ctx.state)));
  });
}

}  // namespace korvidane::host
