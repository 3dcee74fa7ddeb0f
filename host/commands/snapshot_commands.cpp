// The snapshot commands: list, get, take, delete, rename, diff, export, the
// two imports and apply, over the connection's list in the runtime store.

#include <fmt/format.h>

#include "core/json.hpp"
#include "host/app_state.hpp"
#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "host/commands/record_list_commands.hpp"
#include "host/connection_files.hpp"
#include "host/runtime_store.hpp"
#include "host/snapshot/snapshots.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

namespace asio = boost::asio;

namespace {

using core::OrderedJson;
using nlohmann::json;

struct TakeArgs {
  std::string conn;
  // snapshot_values_to_stored fills this while the arguments are read, so a malformed list fails
  // before snapshot_take runs.
  core::JsonValue values;  // in their stored form
  std::string name;
};

struct DiffArgs {
  std::string conn;
  std::string id_a;
  std::string id_b;
};

struct ApplyArgs {
  std::string conn;
  std::string id;
};

CommandOutcome snapshot_take(HostContext& ctx, TakeArgs a) {
  // Built first because it needs the number of values, which are moved away in the next statement.
  // The stored record takes its id, name and time from this header, so the reply matches what was
  // stored.
  const SnapshotHeader header{new_uuid(), std::move(a.name), wall_clock_ms(), a.values.size()};
  auto added = add_stored_snapshot(
      *ctx.runtime, a.conn, snapshot_stored_record(header.id, header.name, header.takenAtMs, std::move(a.values)));
  if (!added) return std::unexpected(added.error());
  return core::write_compact(to_ordered_json(header));
}

CommandOutcome snapshot_diff(HostContext& ctx, DiffArgs a) {
  // Both snapshots come from one load, so they are compared as they stood at the same moment. When
  // neither id exists, the error is the one for idA.
  const auto list = stored_snapshots().load(*ctx.runtime, a.conn);
  auto snap_a = find_stored_snapshot(list, a.id_a);
  if (!snap_a) return std::unexpected(snap_a.error());
  auto snap_b = find_stored_snapshot(list, a.id_b);
  if (!snap_b) return std::unexpected(snap_b.error());
  // Made an array explicitly: a default value would be written as null when the snapshots do not
  // differ, instead of as [].
  OrderedJson out = OrderedJson::array();
  for (const auto& row : diff_stored_snapshots(*snap_a, *snap_b)) out.push_back(to_ordered_json(row));
  return core::write_compact(out);
}

// Hands the values of a snapshot to the live side as pending writes. The null reply means that
// they were queued, not that they have been carried out.
asio::awaitable<CommandOutcome> snapshot_apply(HostContext& ctx, ApplyArgs a) {
  auto found = find_snapshot(stored_snapshots().load(*ctx.runtime, a.conn), a.id);
  if (!found) co_return std::unexpected(found.error());
  std::vector<PendingWrite> writes;
  writes.reserve(found->values.size());
  // Keys and values are moved out of the snapshot found above, which is not used again.
  for (auto& v : found->values) writes.emplace_back(std::move(v.key), std::move(v.value));
  // The whole snapshot goes over in one call, in its stored order.
  ctx.state->live.queue_writes(std::move(writes));
  co_return json_null_result();
}

// Adapter for the record list commands, from a stored element to its header's JSON.
OrderedJson snapshot_header_json(const StoredElement& stored) {
  return to_ordered_json(stored_snapshot_header(stored));
}

}  // namespace

void register_snapshot_commands(CommandTable& table) {
  register_record_list_commands(
      table, RecordCommandSet<SnapshotRecord>{"snapshot", stored_snapshots, snapshot_header_json, "Import snapshots",
                                              stored_snapshot_writer, stored_snapshots_export_writer});
  // The values go straight into the stored form: they are not read into records first.
  table.define(inline_command<TakeArgs>(
      "snapshot_take",
      {arg::text("connId", &TakeArgs::conn),
       arg::record("values", "list of SnapshotValue", &TakeArgs::values, snapshot_values_to_stored),
       arg::text("name", &TakeArgs::name)},
      snapshot_take));
  table.define(task_command<ApplyArgs>(
      "snapshot_apply", {arg::text("connId", &ApplyArgs::conn), arg::text("id", &ApplyArgs::id)}, snapshot_apply));
  // The order of the two ids matters: idA becomes the first side of the comparison and idB the
  // second.
  table.define(inline_command<DiffArgs>(
      "snapshot_diff",
      {arg::text("connId", &DiffArgs::conn), arg::text("idA", &DiffArgs::id_a), arg::text("idB", &DiffArgs::id_b)},
      snapshot_diff));
}

}  // namespace korvidane::host
