// The snapshot commands: list, get, take, delete, rename, diff, export, the
// two imports and apply, over the connection's list in the runtime store.

#include <fmt/format.h>

#include "core/json.hpp"
#include "host/app_state.hpp"
#include "host/command_args.hpp"
#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "host/connection_files.hpp"
#include "host/host_context.hpp"
#include "host/runtime_store.hpp"
#include "host/snapshot/import_file.hpp"
#include "host/snapshot/snapshots.hpp"

namespace korvidane::host {

namespace asio = boost::asio;

namespace {

using core::OrderedJson;
using nlohmann::json;

CommandOutcome snapshot_saved(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return json_null_result();
}

CommandOutcome snapshot_list(HostContext& ctx, const json& a) {
  CommandArgs args("snapshot_list", a);
  auto conn = args.text("connId");
  if (!conn) return std::unexpected(conn.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& r : load_snapshots(*ctx.runtime, *conn).records)
    out.push_back(to_ordered_json(make_snapshot_header(r)));
  return core::write_compact(out);
}

CommandOutcome snapshot_get(HostContext& ctx, const json& a) {
  CommandArgs args("snapshot_get", a);
  auto conn = args.text("connId");
  if (!conn) return std::unexpected(conn.error());
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto list = load_snapshots(*ctx.runtime, *conn).records;
  auto found = find_snapshot(list, *id);
  if (!found) return json_null_result();
  return core::write_compact(to_ordered_json(**found));
}

CommandOutcome snapshot_take(HostContext& ctx, const json& a) {
  CommandArgs args("snapshot_take", a);
  auto conn = args.text("connId");
  if (!conn) return std::unexpected(conn.error());
  auto raw = args.value("values");
  if (!raw) return std::unexpected(raw.error());
  auto values = core::read_list<SnapshotValue>(
      **raw, [](const core::JsonValue& v) { return read_snapshot_value(v, core::ReadContext{}); });
  if (!values) return std::unexpected(args.invalid("values", values.error().message));
  auto name = args.text("name");
  if (!name) return std::unexpected(name.error());
  SnapshotRecord record{new_uuid(), std::move(*name), wall_clock_ms(), std::move(*values)};
  auto header = make_snapshot_header(record);
  auto added = add_snapshot(*ctx.runtime, *conn, std::move(record));
  if (!added) return std::unexpected(added.error());
  return core::write_compact(to_ordered_json(header));
}

CommandOutcome snapshot_delete(HostContext& ctx, const json& a) {
  CommandArgs args("snapshot_delete", a);
  auto conn = args.text("connId");
  if (!conn) return std::unexpected(conn.error());
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  return snapshot_saved(change_snapshots(*ctx.runtime, *conn, [&](std::vector<SnapshotRecord>& list) {
    std::erase_if(list, [&](const SnapshotRecord& r) { return r.id == *id; });
  }));
}

CommandOutcome snapshot_rename(HostContext& ctx, const json& a) {
  CommandArgs args("snapshot_rename", a);
  auto conn = args.text("connId");
  if (!conn) return std::unexpected(conn.error());
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto name = args.text("name");
  if (!name) return std::unexpected(name.error());
  return snapshot_saved(change_snapshots(*ctx.runtime, *conn, [&](std::vector<SnapshotRecord>& list) {
    for (auto& r : list) {
      if (r.id != *id) continue;
      r.name = *name;
      break;
    }
  }));
}

CommandOutcome snapshot_diff(HostContext& ctx, const json& a) {
  CommandArgs args("snapshot_diff", a);
  auto conn = args.text("connId");
  if (!conn) return std::unexpected(conn.error());
  auto id_a = args.text("idA");
  if (!id_a) return std::unexpected(id_a.error());
  auto id_b = args.text("idB");
  if (!id_b) return std::unexpected(id_b.error());
  auto list = load_snapshots(*ctx.runtime, *conn).records;
  auto snap_a = find_snapshot(list, *id_a);
  if (!snap_a) return std::unexpected(snap_a.error());
  auto snap_b = find_snapshot(list, *id_b);
  if (!snap_b) return std::unexpected(snap_b.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& row : diff_snapshots(**snap_a, **snap_b)) out.push_back(to_ordered_json(row));
  return core::write_compact(out);
}

CommandOutcome snapshot_export_json(HostContext& ctx, const json& a) {
  CommandArgs args("snapshot_export_json", a);
  auto conn = args.text("connId");
  if (!conn) return std::unexpected(conn.error());
  auto id = args.optional_text("id");
  if (!id) return std::unexpected(id.error());
  auto list = load_snapshots(*ctx.runtime, *conn).records;
  std::vector<const SnapshotRecord*> selected;
  for (const auto& r : list)
    if (!*id || r.id == **id) selected.push_back(&r);
  return core::write_compact(OrderedJson(snapshot_export_document(selected)));
}

CommandOutcome import_text(HostContext& ctx, const std::string& conn, std::string_view text) {
  auto records = read_snapshot_records_text(text);
  if (!records) return std::unexpected(fmt::format("invalid JSON: {}", records.error().message));
  auto added = merge_imported_snapshots(*ctx.runtime, conn, std::move(*records));
  if (!added) return std::unexpected(added.error());
  return core::write_compact(OrderedJson(*added));
}

CommandOutcome snapshot_import_json(HostContext& ctx, const json& a) {
  CommandArgs args("snapshot_import_json", a);
  auto conn = args.text("connId");
  if (!conn) return std::unexpected(conn.error());
  auto text = args.text("jsonStr");
  if (!text) return std::unexpected(text.error());
  return import_text(ctx, *conn, *text);
}

asio::awaitable<CommandOutcome> snapshot_import_json_file(HostContext& ctx, json a) {
  CommandArgs args("snapshot_import_json_file", a);
  auto conn = args.text("connId");
  if (!conn) co_return std::unexpected(conn.error());
  auto ask = ask_json_file(ctx, "Import snapshots");
  auto path = co_await std::move(ask);
  if (!path) co_return json_null_result();
  auto text = read_import_file(*path);
  if (!text) co_return std::unexpected(text.error());
  co_return import_text(ctx, *conn, *text);
}

asio::awaitable<CommandOutcome> snapshot_apply(HostContext& ctx, json a) {
  CommandArgs args("snapshot_apply", a);
  auto conn = args.text("connId");
  if (!conn) co_return std::unexpected(conn.error());
  auto id = args.text("id");
  if (!id) co_return std::unexpected(id.error());
  auto list = load_snapshots(*ctx.runtime, *conn).records;
  auto found = find_snapshot(list, *id);
  if (!found) co_return std::unexpected(found.error());
  std::vector<PendingWrite> writes;
  writes.reserve((*found)->values.size());
  for (const auto& v : (*found)->values) writes.emplace_back(v.key, v.value);
  ctx.state->live.queue_writes(std::move(writes));
  co_return json_null_result();
}

}  // namespace

void register_snapshot_commands(CommandTable& table) {
  table.define_inline("snapshot_list", snapshot_list);
  table.define_inline("snapshot_get", snapshot_get);
  table.define_inline("snapshot_take", snapshot_take);
  table.define_inline("snapshot_delete", snapshot_delete);
  table.define_inline("snapshot_rename", snapshot_rename);
  table.define_task("snapshot_apply", snapshot_apply);
  table.define_inline("snapshot_diff", snapshot_diff);
  table.define_inline("snapshot_export_json", snapshot_export_json);
  table.define_inline("snapshot_import_json", snapshot_import_json);
  table.define_task("snapshot_import_json_file", snapshot_import_json_file);
}

}  // namespace korvidane::host
