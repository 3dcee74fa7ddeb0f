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

// The arguments of the recording commands.
struct ReplayArgs {
  // Each command fills only the members it binds when it is registered; the rest keep the defaults
  // given here.
  std::string conn;
  std::string id;
  std::string name;
  // Carries either the argument's raw text or an already parsed value; replay_save takes the text
  // when it is there.
  JsonArg items;
  std::uint32_t source = 0;
  // Bound under three argument names: "upToIndex" for replay_create_snapshot, "startIndex" for
  // replay_play and "index" for replay_seek.
  std::uint64_t index = 0;
  double speed = 0;
  bool cycle = false;
};

// Bindings shared by several commands below. replay_create_snapshot does not use kId: it fills the
// same member from an argument named "replayId".
const auto kConn = arg::text("connId", &ReplayArgs::conn);
const auto kId = arg::text("id", &ReplayArgs::id);
const auto kName = arg::text("name", &ReplayArgs::name);

// The items are most of the command line (up to a million of them): read as
// a stream from their text straight into the bytes the store writes.
CommandOutcome replay_save(HostContext& ctx, ReplayArgs a) {
  // One of the two forms has to be present: without a text, the value is dereferenced with no
  // further test.
  auto items = a.items.text ? stored_replay_items_of_text(*a.items.text, ctx.runtime->dir())
                            : stored_replay_items_of_value(*a.items.value, ctx.runtime->dir());
  // Items that cannot be converted are reported as a bad "items" argument, before anything is
  // added to the store.
  if (!items) return std::unexpected(invalid_args_text("replay_save", "items", items.error()));
  // The creation time is the moment of saving, while replay_from_log uses the time of its first
  // item.
  auto header = add_stored_replay(*ctx.runtime, a.conn, new_uuid(), std::move(a.name), wall_clock_ms(),
                                  std::move(*items));
  if (!header) return std::unexpected(header.error());
  return core::write_compact(to_ordered_json(*header));
}

// Plays the recording forward in memory and keeps the last value of each key, so the snapshot
// shows the state after the item at the index. With the items A=1, B=2, A=3, index 1 gives A=1 and
// B=2, and index 2 gives A=3 and B=2.
CommandOutcome replay_create_snapshot(HostContext& ctx, ReplayArgs a) {
  const auto stored = stored_replays().load(*ctx.runtime, a.conn);
  auto it = first_stored_with_id(stored.elements, a.id);
  auto items = stored_replay_items(*ctx.runtime, a.conn, a.id);
  // The list element supplies the name and the item array the values; if either lookup fails, the
  // recording counts as not found.
  if (it == stored.elements.end() || !items) return std::unexpected(fmt::format("recording {} not found", a.id));
  // Zero is handled apart because 0 - 1 would wrap around to the largest unsigned number.
  const std::uint64_t last = (*items)->count == 0 ? 0 : (*items)->count - 1;
  // The index is inclusive and is clamped before the 1 is added, so even the largest index cannot
  // overflow. For 4 items, index 9 becomes 3 and the count is 4; index 0 gives a count of 1.
  const std::uint64_t count = std::min(a.index, last) + 1;
  // The items up to the index, read one at a time from the store.
  std::map<std::string, core::JsonValue> latest;  // byte order of the keys
  StoredArrayCursor cursor(*items);
  // The second test matters for an empty recording, where the count is 1 although there is nothing
  // to read.
  for (std::uint64_t i = 0; i < count && i < (*items)->count; ++i) {
    auto value = cursor.next();
    // A read error and a missing element both end the command here, before a snapshot has been
    // added.
    if (!value || !*value) return std::unexpected(fmt::format("recording {} cannot be read", a.id));
    auto item = read_replay_item(**value, core::ReadContext{});
    if (!item) return std::unexpected(fmt::format("recording {} cannot be read: {}", a.id, item.error().message));
    // Later items replace earlier ones, so the items must be read in their stored order.
    latest.insert_or_assign(std::move(item->key), std::move(item->value));
  }
  const std::string name = stored_replay_header(**it).name;
  // The number in the name is the count of items applied, not the index: index 2 of a recording
  // named "Run" gives "Run @ 3".
  SnapshotRecord snapshot{new_uuid(), fmt::format("{} @ {}", name, count), wall_clock_ms(), {}};
  snapshot.values.reserve(latest.size());
  // The keys are const inside the map and are therefore copied; the values are moved, which leaves
  // the map of no further use.
  for (auto& [key, value] : latest) snapshot.values.push_back(SnapshotValue{key, "", std::move(value)});
  return saved_or_error(add_snapshot(*ctx.runtime, a.conn, std::move(snapshot)));
}

asio::awaitable<CommandOutcome> replay_record_start_cmd(HostContext& ctx, NoArgs) {
  auto op = replay_record_start(ctx);
  auto started = co_await std::move(op);
  if (!started) co_return std::unexpected(started.error());
  co_return json_null_result();
}

// Has three outcomes: an error text, the header of the recording, or null when the stop succeeded
// but brought no header.
asio::awaitable<CommandOutcome> replay_record_stop_cmd(HostContext& ctx, ReplayArgs a) {
  auto op = replay_record_stop(ctx, std::move(a.conn), std::move(a.name));
  auto header = co_await std::move(op);
  if (!header) co_return std::unexpected(header.error());
  if (!*header) co_return json_null_result();
  co_return core::write_compact(to_ordered_json(**header));
}

// The worker's lambda captures the arguments and the context by reference. The arguments live in
// this coroutine's frame, which lasts until the awaited work has ended, so the work must be
// awaited here and not left to run on its own.
asio::awaitable<CommandOutcome> replay_from_log(HostContext& ctx, ReplayArgs a) {
  // Reading a whole log and storing the recording made of it run on a worker thread.
  auto make = core::run_blocking([&]() -> CommandOutcome {
    // The source as it is now, taken under the App Log's lock (SourceView); its entries
    // are read oldest first without the lock, and only the items kept are made: the
    // memory is that of the recording, whatever the size of the log.
    const log::SourceView view = ctx.state->app_log.with([&](const LogStore& log) { return log.view_of(a.source); });
    // A recording made from a log stops where a live one does: a large log
    // would otherwise become a recording too big to hold or to store.
    constexpr std::size_t kLimit = RecordingBuffer::kItemLimit;
    // Both kinds of source below feed this one list through `add`, so the filter and the limit are
    // the same for them.
    std::vector<ReplayItem> items;
    bool limited = false;
    // An entry that reads or writes a variable; false once the limit is passed.
    auto add = [&](LogEntryType type, std::int64_t t, std::string_view variable, std::string_view after) {
      // Entries that are passed over return true as well: false is kept for the limit and tells
      // the loops to stop.
      if (type != LogEntryType::IoRead && type != LogEntryType::IoWrite) return true;
      // An empty value or an ignored variable is dropped before the limit is tested, so such
      // entries neither use up room nor mark the recording as limited.
      if (after.empty() || view.ignored.contains(variable)) return true;
      // Tested before the push, so the flag is set only when one more usable entry turns up. A log
      // with exactly kLimit usable entries gives a full recording that is not marked as limited.
      if (items.size() == kLimit) {
        limited = true;
        return false;
      }
      items.push_back(ReplayItem{t, std::string(variable), log_value_to_json(after)});
      return true;
    };
    if (view.file) {
      const log::LogSource& source = *view.file;
      const auto& stored = source.stored();
      for (std::size_t i = 0; i < stored.size(); ++i) {
        // The type is looked at on its own first, so the entry itself is fetched only for reads
        // and writes.
        const LogEntryType type = stored.type(i);
        if (type != LogEntryType::IoRead && type != LogEntryType::IoWrite) continue;
        const log::StoredEntry e = stored[i];
        // Both texts must be present before source.text() is asked for them below.
        if (!e.variable.present() || !e.afterValue.present()) continue;
        if (!add(type, e.timestampMs, source.text(e.variable), source.text(e.afterValue))) break;
      }
    } else if (view.app) {
      const AppLog& app = *view.app;
      for (std::size_t i = 0; i < app.size(); ++i) {
        const std::string* variable = app.variable(i);
        // An entry without a variable cannot become an item, whatever its type.
        if (variable == nullptr) continue;
        const auto after = app.after_value(i);
        // `add` runs only when there is a value; an entry without one is passed over and does not
        // end the loop.
        if (after && !add(app.type(i), app.timestamp_ms(i), *variable, *after)) break;
      }
    }
    // Reached with no items when nothing in the log was usable or when the view holds neither kind
    // of source. The reply is then null and no recording is stored; the return also keeps front()
    // below valid.
    if (items.empty()) return json_null_result();
    // Read before the items are moved into the record on the next line.
    const std::int64_t created = items.front().tMs;
    ReplayRecord record{new_uuid(), std::move(a.name), created, std::move(items)};
    // The header has to be made now, since the record is moved into the store by the next call.
    auto header = to_ordered_json(make_replay_header(record));
    auto added = add_replay(*ctx.runtime, a.conn, std::move(record));
    if (!added) return std::unexpected(added.error());
    // The flag is added to the reply alone, after the record has been stored, and is left out when
    // the limit was not passed.
    if (limited) {
      header["limitReached"] = true;
      // The time and the text are prepared first, so the App Log's lock is held only for the push.
      const auto now = wall_clock_ms();
      const auto line = fmt::format(
          "Recording from log source {}: stopped at the limit of {} items; the later entries are not in it", a.source,
          kLimit);
      ctx.state->app_log.with([&](LogStore& log) { log.app_log.push(LogEntry::app_message(now, line)); });
    }
    return core::write_compact(header);
  });
  co_return co_await std::move(make);
}

asio::awaitable<CommandOutcome> replay_play_cmd(HostContext& ctx, ReplayArgs a) {
  auto op = replay_play(ctx, std::move(a.conn), std::move(a.id), a.speed, a.cycle, a.index);
  auto played = co_await std::move(op);
  if (!played) co_return std::unexpected(played.error());
  co_return json_null_result();
}

// Gives the record list commands a function from a stored element straight to the JSON of its
// header.
OrderedJson replay_header_json(const StoredElement& stored) { return to_ordered_json(stored_replay_header(stored)); }

}  // namespace

// Commands that answer at once are defined as inline commands, those written as coroutines as task
// commands. The argument names given here are what a caller has to send.
void register_replay_commands(CommandTable& table) {
  register_record_list_commands(
      table, RecordCommandSet<ReplayRecord>{"replay", stored_replays, replay_header_json, "Import recordings",
                                            stored_replay_writer, stored_replays_export_writer});
  using Args = ReplayArgs;
  // Shared by replay_play and by the commands that change one setting during playback.
  const auto speed = arg::number("speed", &Args::speed);
  const auto cycle = arg::boolean("cycle", &Args::cycle);
  table.define(inline_command<Args>(
      "replay_save", {kConn, kName, arg::json_text("items", "list of ReplayItem", &Args::items)}, replay_save));
  table.define(task_command<NoArgs>("replay_record_start", {}, replay_record_start_cmd));
  table.define(task_command<Args>("replay_record_stop", {kConn, kName}, replay_record_stop_cmd));
  // The id goes through read_u32 because the member it fills is 32 bits wide.
  table.define(task_command<Args>(
      "replay_from_log",
      {kConn, arg::record("sourceId", "source id (unsigned 32-bit)", &Args::source, core::read_u32), kName},
      replay_from_log));
  table.define(inline_command<Args>("replay_create_snapshot",
                                    {kConn, arg::text("replayId", &Args::id), arg::unsigned_int("upToIndex", &Args::index)},
                                    replay_create_snapshot));
  table.define(task_command<Args>("replay_play",
                                  {kConn, kId, speed, cycle, arg::unsigned_int("startIndex", &Args::index)},
                                  replay_play_cmd));
  // This and the next control commands await their operation and then answer null; nothing the
  // operation may return is passed on to the caller.
  table.define(task_command<NoArgs>("replay_stop", {}, [](HostContext& ctx, NoArgs) -> asio::awaitable<CommandOutcome> {
    auto op = replay_stop(ctx);
    co_await std::move(op);
    co_return json_null_result();
  }));
  table.define(task_command<NoArgs>("replay_pause", {}, [](HostContext& ctx, NoArgs) -> asio::awaitable<CommandOutcome> {
    auto op = replay_pause(ctx);
    co_await std::move(op);
    co_return json_null_result();
  }));
  table.define(task_command<NoArgs>("replay_resume", {}, [](HostContext& ctx, NoArgs) -> asio::awaitable<CommandOutcome> {
    auto op = replay_resume(ctx);
    co_await std::move(op);
    co_return json_null_result();
  }));
  // The index is handed on as it was sent, with no comparison to the length of the recording here.
  table.define(task_command<Args>("replay_seek", {arg::unsigned_int("index", &Args::index)},
                                  [](HostContext& ctx, Args a) -> asio::awaitable<CommandOutcome> {
    auto op = replay_seek(ctx, a.index);
    co_await std::move(op);
    co_return json_null_result();
  }));
  table.define(task_command<Args>("replay_set_speed", {speed}, [](HostContext& ctx, Args a) -> asio::awaitable<CommandOutcome> {
    auto op = replay_set_speed(ctx, a.speed);
    co_await std::move(op);
    co_return json_null_result();
  }));
  table.define(task_command<Args>("replay_set_cycle", {cycle}, [](HostContext& ctx, Args a) -> asio::awaitable<CommandOutcome> {
    auto op = replay_set_cycle(ctx, a.cycle);
    co_await std::move(op);
    co_return json_null_result();
  }));
  // Awaits nothing: the state is read and written out in one go.
  table.define(task_command<NoArgs>("replay_state", {}, [](HostContext& ctx, NoArgs) -> asio::awaitable<CommandOutcome> {
    co_return core::write_compact(to_ordered_json(current_replay_state(*ctx.state)));
  }));
}

}  // namespace korvidane::host
