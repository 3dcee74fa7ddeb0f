#pragma once
// The commands that snapshots and recordings share over their stored lists:
// list, get, delete, rename, export, import from text and from a chosen file.
// Each is defined once for a list kind (see host/snapshot/record_list.hpp)
// and registered under the kind's own command names.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "host/command.hpp"
#include "host/command_args.hpp"
#include "host/command_table.hpp"
#include "host/host_context.hpp"
#include "host/replay/replay_records.hpp"
#include "host/snapshot/import_file.hpp"
#include "host/snapshot/record_list.hpp"
#include "host/snapshot/snapshots.hpp"

namespace korvidane::host {

inline SnapshotHeader record_header(const SnapshotRecord& r) { return make_snapshot_header(r); }
inline ReplayHeader record_header(const ReplayRecord& r) { return make_replay_header(r); }

// The command names of one list kind, and the title of its import dialog.
struct RecordCommandNames {
  std::string_view list, get, remove, rename, export_json, import_json, import_json_file;
  std::string_view import_title;
};

inline CommandOutcome null_or_error(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return json_null_result();
}

template <class Kind>
CommandOutcome import_records_text(HostContext& ctx, const std::string& conn, std::string_view text) {
  auto records = read_records_text<Kind>(text);
  if (!records) return std::unexpected(fmt::format("invalid JSON: {}", records.error().message));
  auto added = merge_imported_records<Kind>(*ctx.runtime, conn, std::move(*records));
  if (!added) return std::unexpected(added.error());
  return core::write_compact(core::OrderedJson(*added));
}

// The names are the kind's literals: they outlive the command.
template <class Kind>
boost::asio::awaitable<CommandOutcome> import_records_file(HostContext& ctx, nlohmann::json a, std::string_view cmd,
                                                           std::string_view title) {
  CommandArgs args(cmd, a);
  auto conn = args.text("connId");
  if (!conn) co_return std::unexpected(conn.error());
  auto ask = ask_json_file(ctx, std::string(title));
  auto path = co_await std::move(ask);
  if (!path) co_return json_null_result();
  auto text = read_import_file(*path);
  if (!text) co_return std::unexpected(text.error());
  co_return import_records_text<Kind>(ctx, *conn, *text);
}

template <class Kind>
void register_record_list_commands(CommandTable& table, const RecordCommandNames& names) {
  using nlohmann::json;
  table.define_inline(names.list, [cmd = names.list](HostContext& ctx, const json& a) -> CommandOutcome {
    CommandArgs args(cmd, a);
    auto conn = args.text("connId");
    if (!conn) return std::unexpected(conn.error());
    core::OrderedJson out = core::OrderedJson::array();
    for (const auto& r : load_records<Kind>(*ctx.runtime, *conn).records)
      out.push_back(to_ordered_json(record_header(r)));
    return core::write_compact(out);
  });
  table.define_inline(names.get, [cmd = names.get](HostContext& ctx, const json& a) -> CommandOutcome {
    CommandArgs args(cmd, a);
    auto conn = args.text("connId");
    if (!conn) return std::unexpected(conn.error());
    auto id = args.text("id");
    if (!id) return std::unexpected(id.error());
    auto found = find_record<Kind>(*ctx.runtime, *conn, *id);
    if (!found) return json_null_result();
    return core::write_compact(ordered_form<Kind>(*found));
  });
  table.define_inline(names.remove, [cmd = names.remove](HostContext& ctx, const json& a) -> CommandOutcome {
    CommandArgs args(cmd, a);
    auto conn = args.text("connId");
    if (!conn) return std::unexpected(conn.error());
    auto id = args.text("id");
    if (!id) return std::unexpected(id.error());
    return null_or_error(remove_records<Kind>(*ctx.runtime, *conn, *id));
  });
  table.define_inline(names.rename, [cmd = names.rename](HostContext& ctx, const json& a) -> CommandOutcome {
    CommandArgs args(cmd, a);
    auto conn = args.text("connId");
    if (!conn) return std::unexpected(conn.error());
    auto id = args.text("id");
    if (!id) return std::unexpected(id.error());
    auto name = args.text("name");
    if (!name) return std::unexpected(name.error());
    return null_or_error(rename_record<Kind>(*ctx.runtime, *conn, *id, *name));
  });
  table.define_inline(names.export_json, [cmd = names.export_json](HostContext& ctx, const json& a) -> CommandOutcome {
    CommandArgs args(cmd, a);
    auto conn = args.text("connId");
    if (!conn) return std::unexpected(conn.error());
    auto id = args.optional_text("id");
    if (!id) return std::unexpected(id.error());
    auto list = load_records<Kind>(*ctx.runtime, *conn).records;
    std::vector<const typename Kind::Record*> selected;
    for (const auto& r : list)
      if (!*id || r.id == **id) selected.push_back(&r);
    return core::write_compact(core::OrderedJson(export_document<Kind>(selected)));
  });
  table.define_inline(names.import_json, [cmd = names.import_json](HostContext& ctx, const json& a) -> CommandOutcome {
    CommandArgs args(cmd, a);
    auto conn = args.text("connId");
    if (!conn) return std::unexpected(conn.error());
    auto text = args.text("jsonStr");
    if (!text) return std::unexpected(text.error());
    return import_records_text<Kind>(ctx, *conn, *text);
  });
  table.define_task(names.import_json_file,
                    [cmd = names.import_json_file, title = names.import_title](HostContext& ctx, json a) {
                      return import_records_file<Kind>(ctx, std::move(a), cmd, title);
                    });
}

}  // namespace korvidane::host
