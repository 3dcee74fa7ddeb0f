// The thirteen log analysis commands over the log store in AppState.app_log.
// Files are read and parsed before the store's lock is taken, so a long load never
// holds up the live session's App Log pushes. Reading, parsing, walking folders
// and querying a whole log run on the worker threads (core::run_blocking), so
// the runtime stays free for the other commands meanwhile.

#include <fmt/format.h>

#include "core/blocking_work.hpp"
#include "core/json.hpp"
#include "host/app_state.hpp"
#include "host/shell/shell.hpp"
#include "log/file_parser.hpp"
#include "log/log_export.hpp"
#include "log/log_scan.hpp"
#include "log/log_store.hpp"
#include "log/log_table.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"
#include "plugin/modules.hpp"

namespace korvidane::log {

namespace {

using host::CommandArgs;
using host::CommandOutcome;
using host::HostContext;
using host::json_null_result;
using host::StreamedOutcome;

using boost::asio::awaitable;
using nlohmann::json;

template <class T>
using Arg = std::expected<T, std::string>;

// Reads `key` with a core JSON reader, giving the dispatcher's invalid-args text.
template <class T, class Reader>
Arg<T> read_arg(const CommandArgs& args, std::string_view key, Reader&& read) {
  auto v = args.value(key);
  if (!v) return std::unexpected(v.error());
  auto r = read(**v);
  if (!r) return std::unexpected(args.invalid(key, r.error().message));
  return std::move(*r);
}

Arg<std::uint32_t> source_id_arg(const CommandArgs& args, std::string_view key = "sourceId") {
  return read_arg<std::uint32_t>(args, key, core::read_u32);
}

std::string compact(const nlohmann::ordered_json& j) { return core::write_compact(j); }

// About this much of a large answer is made per hold of the store's lock, so that a
// live session's App Log pushes never wait long behind it.
constexpr std::size_t kLockedBytes = 64 << 10;

template <class F>
decltype(auto) with_store(HostContext& ctx, F&& fn) {
  return ctx.state->app_log.with([&](LogStore& store) -> decltype(auto) { return fn(store); });
}

std::string text_list(const std::vector<std::string>& names) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& n : names) j.push_back(n);
  return compact(j);
}

awaitable<CommandOutcome> log_get_sources(HostContext& ctx, json) {
  auto infos = with_store(ctx, [](LogStore& s) { return s.source_infos(); });
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& i : infos) j.push_back(to_json(i));
  co_return compact(j);
}

awaitable<CommandOutcome> log_add_file(HostContext& ctx, json a) {
  CommandArgs args("log_add_file", a);
  auto path = args.text("path");
  if (!path) co_return std::unexpected(path.error());
  const std::uint32_t id = next_source_id();
  auto load = core::run_blocking([&] { return load_log_file(*path, id); });
  auto source = co_await std::move(load);
  if (!source) co_return std::unexpected(source.error());
  with_store(ctx, [&](LogStore& s) { s.add_source(std::move(*source)); });
  co_return std::to_string(id);
}

awaitable<CommandOutcome> log_add_file_content(HostContext& ctx, json a) {
  CommandArgs args("log_add_file_content", a);
  auto name = args.text("name");
  if (!name) co_return std::unexpected(name.error());
  auto content = args.text("content");
  if (!content) co_return std::unexpected(content.error());
  const std::uint32_t id = next_source_id();
  auto parse = core::run_blocking([&] { return LogSource::parse(std::move(*content), *name, id); });
  auto source = co_await std::move(parse);
  if (!source) co_return std::unexpected(fmt::format("cannot read {}: {}", *name, source.error()));
  with_store(ctx, [&](LogStore& s) { s.add_source(std::move(*source)); });
  co_return std::to_string(id);
}

awaitable<CommandOutcome> log_scan_paths(HostContext& ctx, json a) {
  CommandArgs args("log_scan_paths", a);
  auto paths = read_arg<std::vector<std::string>>(
      args, "paths", [](const core::JsonValue& v) { return core::read_list<std::string>(v, core::read_string); });
  if (!paths) co_return std::unexpected(paths.error());
  std::stop_token ending = ctx.shell != nullptr ? ctx.shell->ending() : std::stop_token{};
  auto scan = core::run_blocking([&] { return scan_log_paths(*paths, {}, ending); });
  auto nodes = co_await std::move(scan);
  if (!nodes) co_return std::unexpected(nodes.error());
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& n : *nodes) j.push_back(to_json(n));
  co_return compact(j);
}

awaitable<CommandOutcome> log_remove_file(HostContext& ctx, json a) {
  CommandArgs args("log_remove_file", a);
  auto id = source_id_arg(args, "id");
  if (!id) co_return std::unexpected(id.error());
  with_store(ctx, [&](LogStore& s) { s.remove_source(*id); });
  co_return json_null_result();
}

awaitable<StreamedOutcome> log_query(HostContext& ctx, json a) {
  CommandArgs args("log_query", a);
  auto id = source_id_arg(args);
  if (!id) co_return std::unexpected(id.error());
  auto query = read_arg<LogQuery>(args, "query", [](const core::JsonValue& v) { return read_log_query(v); });
  if (!query) co_return std::unexpected(query.error());
  if (*id == kAppLogSourceId) {
    // The App Log is a bounded ring that moves on as entries come: its page is copied at once.
    auto entries = with_store(ctx, [&](LogStore& s) { return s.query(*id, *query); });
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ',';
      out += compact(to_json(entries[i]));
    }
    out += ']';
    co_return host::text_writer(std::move(out));
  }
  // A file source's page can hold every entry of a large log: only the positions are
  // kept, and the entries are written a piece at a time, each piece under the store's lock.
  struct Page {
    std::shared_ptr<const LogSource> source;
    std::vector<std::uint32_t> positions;
  };
  auto select = core::run_blocking([&] {
    return with_store(ctx, [&](LogStore& s) { return Page{s.share_source(*id), s.query_positions(*id, *query)}; });
  });
  auto page = std::make_shared<Page>(co_await std::move(select));
  co_return [state = ctx.state, page](host::AnswerSink& sink) {
    host::AnswerBuffer out(sink);
    out.text() += '[';
    std::size_t next = 0;
    while (next < page->positions.size() && out.ok()) {
      state->app_log.with([&](LogStore&) {
        const std::size_t until = out.text().size() + kLockedBytes;
        for (; next < page->positions.size() && out.text().size() < until; ++next) {
          if (next > 0) out.text() += ',';
          out.text() += compact(to_json(page->source->entry(page->positions[next])));
        }
      });
      out.flush_when_full();
    }
    out.text() += ']';
    out.flush();
  };
}

awaitable<StreamedOutcome> log_table(HostContext& ctx, json a) {
  CommandArgs args("log_table", a);
  auto requests = read_arg<std::vector<TableRequest>>(args, "requests", [](const core::JsonValue& v) {
    return core::read_list<TableRequest>(v, [](const core::JsonValue& e) { return read_table_request(e); });
  });
  if (!requests) co_return std::unexpected(requests.error());
  std::optional<std::uint64_t> limit;
  if (a.is_object() && a.contains("limit") && !a["limit"].is_null()) {
    auto l = read_arg<std::uint64_t>(args, "limit", core::read_u64);
    if (!l) co_return std::unexpected(l.error());
    limit = *l;
  }
  // The table's rows are kept; its JSON is written a row at a time, never built whole.
  auto build = core::run_blocking(
      [&] { return with_store(ctx, [&](LogStore& s) { return build_log_table(s, *requests, limit); }); });
  auto table = std::make_shared<LogTable>(co_await std::move(build));
  co_return [table](host::AnswerSink& sink) {
    host::AnswerBuffer out(sink);
    out.text() += "{\"headers\":";
    out.text() += compact(nlohmann::ordered_json(table->headers));
    out.text() += ",\"rows\":[";
    for (std::size_t i = 0; i < table->rows.size() && out.ok(); ++i) {
      if (i > 0) out.text() += ',';
      out.text() += compact(to_json(table->rows[i]));
      out.flush_when_full();
    }
    out.text() += "]}";
    out.flush();
  };
}

awaitable<CommandOutcome> log_value_at_time(HostContext& ctx, json a) {
  CommandArgs args("log_value_at_time", a);
  auto id = source_id_arg(args);
  if (!id) co_return std::unexpected(id.error());
  auto variable = args.text("variable");
  if (!variable) co_return std::unexpected(variable.error());
  auto t = read_arg<std::int64_t>(args, "timestampMs", core::read_i64);
  if (!t) co_return std::unexpected(t.error());
  auto value = with_store(ctx, [&](LogStore& s) { return s.value_at_time(*id, *variable, *t); });
  co_return value ? compact(nlohmann::ordered_json(*value)) : std::string("null");
}

awaitable<CommandOutcome> log_set_mark(HostContext& ctx, json a) {
  CommandArgs args("log_set_mark", a);
  auto id = source_id_arg(args);
  if (!id) co_return std::unexpected(id.error());
  auto entry = read_arg<std::uint64_t>(args, "entryId", core::read_u64);
  if (!entry) co_return std::unexpected(entry.error());
  auto mark_text = args.optional_text("mark");
  if (!mark_text) co_return std::unexpected(mark_text.error());
  LogMark mark = LogMark::None;
  if (*mark_text) {
    auto m = mark_from_name(**mark_text);
    if (!m) {
      static constexpr std::string_view kNames[] = {"info", "warning", "error"};
      co_return std::unexpected(args.invalid("mark", core::unknown_variant(**mark_text, kNames).message));
    }
    mark = *m;
  }
  with_store(ctx, [&](LogStore& s) { s.set_mark(*id, *entry, mark); });
  co_return json_null_result();
}

awaitable<CommandOutcome> log_variable_names(HostContext& ctx, json a) {
  CommandArgs args("log_variable_names", a);
  auto id = source_id_arg(args);
  if (!id) co_return std::unexpected(id.error());
  co_return text_list(with_store(ctx, [&](LogStore& s) { return s.variable_names(*id); }));
}

awaitable<CommandOutcome> log_set_variable_ignored(HostContext& ctx, json a) {
  CommandArgs args("log_set_variable_ignored", a);
  auto id = source_id_arg(args);
  if (!id) co_return std::unexpected(id.error());
  auto variable = args.text("variable");
  if (!variable) co_return std::unexpected(variable.error());
  auto ignored = args.boolean("ignored");
  if (!ignored) co_return std::unexpected(ignored.error());
  with_store(ctx, [&](LogStore& s) { s.set_ignored(*id, *variable, *ignored); });
  co_return json_null_result();
}

awaitable<CommandOutcome> log_get_ignored_variables(HostContext& ctx, json a) {
  CommandArgs args("log_get_ignored_variables", a);
  auto id = source_id_arg(args);
  if (!id) co_return std::unexpected(id.error());
  co_return text_list(with_store(ctx, [&](LogStore& s) { return s.ignored_variables(*id); }));
}

// The export of a large log is about the size of its file: it is written out as a
// JSON string a piece at a time, each piece made under the store's lock, so that
// neither the text nor the answer line is ever built whole.
awaitable<StreamedOutcome> log_export(HostContext& ctx, json a) {
  CommandArgs args("log_export", a);
  auto id = source_id_arg(args);
  if (!id) co_return std::unexpected(id.error());
  auto exporter = std::make_shared<LogExport>(with_store(ctx, [&](LogStore& s) { return LogExport(s, *id); }));
  co_return [state = ctx.state, exporter](host::AnswerSink& sink) {
    host::AnswerBuffer out(sink);
    out.text() += '"';
    bool more = true;
    while (more && out.ok()) {
      more = state->app_log.with(
          [&](LogStore&) { return exporter->next(out.text(), kLockedBytes, &LogExport::json_chars); });
      out.flush_when_full();
    }
    out.text() += '"';
    out.flush();
  };
}

}  // namespace

// The log module brings the bodies of the log commands.
void register_module(host::ModuleRegistrar& table) {
  table.define_task("log_get_sources", log_get_sources);
  table.define_task("log_add_file", log_add_file);
  table.define_task("log_add_file_content", log_add_file_content);
  table.define_task("log_scan_paths", log_scan_paths);
  table.define_streamed_task("log_table", log_table);
  table.define_task("log_remove_file", log_remove_file);
  table.define_streamed_task("log_query", log_query);
  table.define_task("log_value_at_time", log_value_at_time);
  table.define_task("log_set_mark", log_set_mark);
  table.define_task("log_variable_names", log_variable_names);
  table.define_streamed_task("log_export", log_export);
  table.define_task("log_set_variable_ignored", log_set_variable_ignored);
  table.define_task("log_get_ignored_variables", log_get_ignored_variables);
}

}  // namespace korvidane::log
