#pragma once
// The commands that snapshots and recordings share over their stored lists:
// <prefix>_list, _get, _delete, _rename, _export_json, _import_json and
// _import_json_file, alike but for the record kind, the header a list shows
// and the title of the import dialog.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "core/blocking_work.hpp"
#include "core/json.hpp"
#include "host/command_table.hpp"
#include "host/runtime_store.hpp"
#include "host/snapshot/import_file.hpp"
#include "host/snapshot/record_list.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

template <class Record>
struct RecordCommandSet {
  std::string_view prefix;  // "snapshot" gives snapshot_list, snapshot_get, …
  const RecordList<Record>& (*list)();
  core::OrderedJson (*header)(const StoredElement& stored);  // one row of <prefix>_list, from a stored record
  std::string_view import_title;                               // the open dialog of <prefix>_import_json_file
  // <prefix>_get's answer for a stored record, written as its items are read.
  std::optional<AnswerWriter> (*writer)(const ElementPtr& stored);
  // <prefix>_export_json's answer for stored records, written the same way.
  AnswerWriter (*export_writer)(const std::vector<ElementPtr>& stored);
};

// What an inline change of a list answers.
inline CommandOutcome saved_or_error(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return json_null_result();
}

// The imported records added to the list: their count, or "invalid JSON: …"
// when the text was not an array of such records.
template <class Record>
CommandOutcome add_imported_records(const RecordList<Record>& list, RuntimeStore& store, const std::string& conn,
                                    core::JsonResult<std::vector<ElementPtr>> records) {
  if (!records) return std::unexpected(fmt::format("invalid JSON: {}", records.error().message));
  auto added = list.merge_imported_stored(store, conn, std::move(*records));
  if (!added) return std::unexpected(added.error());
  return core::write_compact(core::OrderedJson(*added));
}

// <prefix>_import_json: `jsonStr` read as a stream, from the text of its JSON
// string as it stands in the command line where the bridge hands it over so.
template <class Record>
CommandOutcome import_records_text(const RecordList<Record>& list, RuntimeStore& store, const std::string& conn,
                                   std::string_view command, const JsonArg& json) {
  const nlohmann::json* value = json.value;
  nlohmann::json parsed;
  if (json.text && !json.text->starts_with('"')) {
    // Not a string: refused as the value would be.
    auto read = core::parse_json(*json.text);
    if (!read) return std::unexpected(invalid_args_text(command, "jsonStr", read.error().message));
    parsed = std::move(*read);
    value = &parsed;
  }
  if (value != nullptr && !value->is_string()) {
    return std::unexpected(invalid_args_text(
        command, "jsonStr", fmt::format("invalid type: {}, expected a string", describe_value(*value))));
  }
  auto records = value != nullptr ? read_stored_records_text(value->get_ref<const std::string&>(), list.kind(), store.dir())
                                  : read_stored_records_escaped(*json.text, list.kind(), store.dir());
  return add_imported_records(list, store, conn, std::move(records));
}

// The arguments of the list commands.
struct RecordListArgs {
  std::string conn;
  std::string id;
  std::optional<std::string> only_id;
  std::string name;
  JsonArg json;
};

template <class Record>
boost::asio::awaitable<CommandOutcome> import_records_file(RecordCommandSet<Record> set, HostContext& ctx,
                                                           RecordListArgs a) {
  auto ask = ask_json_file(ctx, std::string(set.import_title));
  auto path = co_await std::move(ask);
  if (!path) co_return json_null_result();
  // The read, the parse and the store's write run on a worker thread.
  auto import = core::run_blocking([&]() -> CommandOutcome {
    core::JsonResult<std::vector<ElementPtr>> records;
    {
      auto text = read_import_file(*path);
      if (!text) return std::unexpected(text.error());
      records = read_stored_records_text(*text, set.list().kind(), ctx.runtime->dir());
    }  // the text goes before the list is saved
    return add_imported_records(set.list(), *ctx.runtime, a.conn, std::move(records));
  });
  co_return co_await std::move(import);
}

template <class Record>
void register_record_list_commands(CommandTable& table, RecordCommandSet<Record> set) {
  using Args = RecordListArgs;
  const auto name = [&](std::string_view verb) { return fmt::format("{}_{}", set.prefix, verb); };
  const auto conn = arg::text("connId", &Args::conn);
  const auto id = arg::text("id", &Args::id);

  table.define(inline_command<Args>(name("list"), {conn}, [set](HostContext& ctx, Args a) -> CommandOutcome {
    core::OrderedJson out = core::OrderedJson::array();
    // From the stored records as they are: a list does not copy their items.
    for (const auto& e : set.list().load(*ctx.runtime, a.conn).elements) out.push_back(set.header(*e));
    return core::write_compact(out);
  }));

  // A recording can hold a million items: its answer is written as they are read.
  table.define(streamed_inline_command<Args>(name("get"), {conn, id}, [set](HostContext& ctx, Args a) -> StreamedOutcome {
    const auto stored = set.list().load(*ctx.runtime, a.conn);
    auto it = first_stored_with_id(stored.elements, a.id);
    std::optional<AnswerWriter> writer;
    if (it != stored.elements.end()) writer = set.writer(*it);
    return writer ? std::move(*writer) : text_writer("null");
  }));

  table.define(inline_command<Args>(name("delete"), {conn, id}, [set](HostContext& ctx, Args a) -> CommandOutcome {
    return saved_or_error(set.list().remove(*ctx.runtime, a.conn, a.id));
  }));

  table.define(inline_command<Args>(name("rename"), {conn, id, arg::text("name", &Args::name)},
                                    [set](HostContext& ctx, Args a) -> CommandOutcome {
                                      return saved_or_error(set.list().rename(*ctx.runtime, a.conn, a.id, a.name));
                                    }));

  table.define(streamed_inline_command<Args>(
      name("export_json"), {conn, arg::optional_text("id", &Args::only_id)},
      [set](HostContext& ctx, Args a) -> StreamedOutcome {
        auto stored = set.list().load(*ctx.runtime, a.conn).elements;
        if (a.only_id) std::erase_if(stored, [&](const ElementPtr& e) { return stored_record_id(*e) != *a.only_id; });
        return set.export_writer(stored);
      }));

  table.define(inline_command<Args>(name("import_json"), {conn, arg::json_text("jsonStr", "text", &Args::json)},
                                    [set, command = name("import_json")](HostContext& ctx, Args a) -> CommandOutcome {
                                      return import_records_text(set.list(), *ctx.runtime, a.conn, command, a.json);
                                    }));

  // The body is a plain function: the coroutine's frame owns its arguments,
  // where a capturing coroutine lambda would point into the table's copy.
  table.define(task_command<Args>(name("import_json_file"), {conn}, [set](HostContext& ctx, Args a) {
    return import_records_file(set, ctx, std::move(a));
  }));
}

}  // namespace korvidane::host
