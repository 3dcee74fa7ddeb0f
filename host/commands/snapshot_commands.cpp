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

CommandOutcome snapshot_take(HostContext& ctx, const json& a) {
  CommandArgs args("snapshot_take", a);
  auto conn = args.text("connId");
  if (!conn) return std::unexpected(conn.error());
  auto raw = args.value("values");
  if (!raw) return std::unexpected(raw.error());
  // Straight into the stored form: the values are not read into records first.
  auto values = snapshot_values_to_stored(**raw);
  if (!values) return std::unexpected(args.invalid("values", values.error().message));
  auto name = args.text("name");
  if (!name) return std::unexpected(name.error());
  const SnapshotHeader header{new_uuid(), std::move(*name), wall_clock_ms(), values->size()};
  auto added = add_stored_snapshot(
      *ctx.runtime, *conn, snapshot_stored_record(header.id, header.name, header.takenAtMs, std::move(*values)));
  if (!added) return std::unexpected(added.error());
  return core::write_compact(to_ordered_json(header));
}

CommandOutcome snapshot_diff(HostContext& ctx, const json& a) {
  CommandArgs args("snapshot_diff", a);
  auto conn = args.text("connId");
  if (!conn) return std::unexpected(conn.error());
  auto id_a = args.text("idA");
  if (!id_a) return std::unexpected(id_a.error());
  auto id_b = args.text("idB");
  if (!id_b) return std::unexpected(id_b.error());
  const auto list = stored_snapshots().load(*ctx.runtime, *conn);
  auto snap_a = find_stored_snapshot(list, *id_a);
  if (!snap_a) return std::unexpected(snap_a.error());
  auto snap_b = find_stored_snapshot(list, *id_b);
  if (!snap_b) return std::unexpected(snap_b.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& row : diff_stored_snapshots(*snap_a, *snap_b)) out.push_back(to_ordered_json(row));
  return core::write_compact(out);
}

asio::awaitable<CommandOutcome> snapshot_apply(HostContext& ctx, json a) {
  CommandArgs args("snapshot_apply", a);
  auto conn = args.text("connId");
  if (!conn) co_return std::unexpected(conn.error());
  auto id = args.text("id");
  if (!id) co_return std::unexpected(id.error());
  auto found = find_snapshot(stored_snapshots().load(*ctx.runtime, *conn), *id);
  if (!found) co_return std::unexpected(found.error());
  std::vector<PendingWrite> writes;
  writes.reserve(found->values.size());
  for (auto& v : found->values) writes.emplace_back(std::move(v.key), std::move(v.value));
  ctx.state->live.queue_writes(std::move(writes));
  co_return json_null_result();
}

OrderedJson snapshot_header_json(const StoredElement& stored) {
  return to_ordered_json(stored_snapshot_header(stored));
}

}  // namespace

void register_snapshot_commands(CommandTable& table) {
  register_record_list_commands(
      table, RecordCommandSet<SnapshotRecord>{"snapshot", stored_snapshots, snapshot_header_json, "Import snapshots",
                                              stored_snapshot_writer, stored_snapshots_export_writer});
  table.define_inline("snapshot_take", snapshot_take);
  table.define_task("snapshot_apply", snapshot_apply);
  table.define_inline("snapshot_diff", snapshot_diff);
}

}  // namespace korvidane::host
