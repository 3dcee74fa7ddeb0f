// The thirteen log analysis commands over the log store in AppState.app_log.
// Files are read and parsed before the store's lock is taken, queries and tables read
// views of their sources taken under it (SourceView), and an export holds it for one
// piece at a time, so that no long command holds up the live session's App Log pushes. Reading, parsing, walking folders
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

using host::ArgField;
using host::CommandArgs;
using host::CommandOutcome;
using host::HostContext;
using host::json_null_result;
using host::NoArgs;
using host::StreamedOutcome;
namespace arg = host::arg;

using boost::asio::awaitable;

// The arguments of the log commands.
struct LogArgs {
  std::uint32_t source = 0;
  std::string path;
  std::string name;
  std::string content;
  std::vector<std::string> paths;
  std::vector<TableRequest> requests;
  std::optional<std::uint64_t> limit;
  LogQuery query;
  std::string variable;
  std::int64_t timestamp_ms = 0;
  std::uint64_t entry = 0;
  LogMark mark = LogMark::None;
  bool ignored = false;
};

ArgField<LogArgs> source_id(std::string_view key = "sourceId") {
  return arg::record(key, "source id (unsigned 32-bit)", &LogArgs::source, core::read_u32);
}

const auto kVariable = arg::text("variable", &LogArgs::variable);

core::JsonResult<std::vector<std::string>> read_paths(const core::JsonValue& v) {
  return core::read_list<std::string>(v, core::read_string);
}

core::JsonResult<std::vector<TableRequest>> read_requests(const core::JsonValue& v) {
  return core::read_list<TableRequest>(v, [](const core::JsonValue& e) { return read_table_request(e); });
}

core::JsonResult<std::optional<std::uint64_t>> read_limit(const core::JsonValue& v) {
  auto limit = core::read_u64(v);
  if (!limit) return std::unexpected(std::move(limit.error()));
  return std::optional<std::uint64_t>(*limit);
}

// A mark by name; missing or null clears it.
ArgField<LogArgs> mark_arg() {
  return {{"mark", "text", true}, [](const CommandArgs& a, LogArgs& out) -> std::optional<std::string> {
            auto text = a.optional_text("mark");
            if (!text) return std::move(text.error());
            if (!*text) return std::nullopt;
            auto m = mark_from_name(**text);
            if (!m) {
              static constexpr std::string_view kNames[] = {"info", "warning", "error"};
              return a.invalid("mark", core::unknown_variant(**text, kNames).message);
            }
            out.mark = *m;
            return std::nullopt;
          }};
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

awaitable<CommandOutcome> log_get_sources(HostContext& ctx, NoArgs) {
  auto infos = with_store(ctx, [](LogStore& s) { return s.source_infos(); });
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& i : infos) j.push_back(to_json(i));
  co_return compact(j);
}

awaitable<CommandOutcome> log_add_file(HostContext& ctx, LogArgs a) {
  const std::uint32_t id = next_source_id();
  auto load = core::run_blocking([&] { return load_log_file(a.path, id); });
  auto source = co_await std::move(load);
  if (!source) co_return std::unexpected(source.error());
  with_store(ctx, [&](LogStore& s) { s.add_source(std::move(*source)); });
  co_return std::to_string(id);
}

awaitable<CommandOutcome> log_add_file_content(HostContext& ctx, LogArgs a) {
  const std::uint32_t id = next_source_id();
  auto parse = core::run_blocking([&] { return LogSource::parse(std::move(a.content), a.name, id); });
  auto source = co_await std::move(parse);
  if (!source) co_return std::unexpected(fmt::format("cannot read {}: {}", a.name, source.error()));
  with_store(ctx, [&](LogStore& s) { s.add_source(std::move(*source)); });
  co_return std::to_string(id);
}

awaitable<CommandOutcome> log_scan_paths(HostContext& ctx, LogArgs a) {
  std::stop_token ending = ctx.shell != nullptr ? ctx.shell->ending() : std::stop_token{};
  auto scan = core::run_blocking([&] { return scan_log_paths(a.paths, {}, ending); });
  auto nodes = co_await std::move(scan);
  if (!nodes) co_return std::unexpected(nodes.error());
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& n : *nodes) j.push_back(to_json(n));
  co_return compact(j);
}

awaitable<CommandOutcome> log_remove_file(HostContext& ctx, LogArgs a) {
  with_store(ctx, [&](LogStore& s) { s.remove_source(a.source); });
  co_return json_null_result();
}

awaitable<StreamedOutcome> log_query(HostContext& ctx, LogArgs a) {
  // The source is taken as it is now under the store's lock (SourceView), and the
  // entries are selected and written without it: a query that scans a large log never
  // holds up the live session's App Log pushes, and its answer is that of one moment.
  struct Page {
    SourceView view;
    std::vector<std::uint32_t> positions;  // of a file source
    std::vector<LogEntry> entries;         // of the App Log
  };
  auto select = core::run_blocking([&] {
    Page page{with_store(ctx, [&](LogStore& s) { return s.view_of(a.source); }), {}, {}};
    if (page.view.app) {
      page.entries = query(page.view, a.query);
      page.view.app.reset();
    } else {
      // A page can hold every entry of a large log: only the positions are kept, and
      // the entries are written a piece at a time.
      page.positions = query_positions(page.view, a.query);
    }
    return page;
  });
  auto page = std::make_shared<Page>(co_await std::move(select));
  co_return [page](host::AnswerSink& sink) {
    host::AnswerBuffer out(sink);
    out.text() += '[';
    const std::size_t count = page->view.file ? page->positions.size() : page->entries.size();
    for (std::size_t next = 0; next < count && out.ok(); ++next) {
      if (next > 0) out.text() += ',';
      if (page->view.file)
        out.text() += compact(to_json(page->view.view(page->positions[next]).to_entry()));
      else
        out.text() += compact(to_json(page->entries[next]));
      out.flush_when_full();
    }
    out.text() += ']';
    out.flush();
  };
}

awaitable<StreamedOutcome> log_table(HostContext& ctx, LogArgs a) {
  // The sources are taken together under the store's lock and the table is built
  // without it; its rows are kept, and its JSON is written a row at a time.
  auto build = core::run_blocking([&] {
    auto views = with_store(ctx, [&](LogStore& s) { return views_for(s, a.requests); });
    return build_log_table(views, a.requests, a.limit);
  });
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

awaitable<CommandOutcome> log_value_at_time(HostContext& ctx, LogArgs a) {
  auto value = with_store(ctx, [&](LogStore& s) { return s.value_at_time(a.source, a.variable, a.timestamp_ms); });
  co_return value ? compact(nlohmann::ordered_json(*value)) : std::string("null");
}

awaitable<CommandOutcome> log_set_mark(HostContext& ctx, LogArgs a) {
  with_store(ctx, [&](LogStore& s) { s.set_mark(a.source, a.entry, a.mark); });
  co_return json_null_result();
}

awaitable<CommandOutcome> log_variable_names(HostContext& ctx, LogArgs a) {
  co_return text_list(with_store(ctx, [&](LogStore& s) { return s.variable_names(a.source); }));
}

awaitable<CommandOutcome> log_set_variable_ignored(HostContext& ctx, LogArgs a) {
  with_store(ctx, [&](LogStore& s) { s.set_ignored(a.source, a.variable, a.ignored); });
  co_return json_null_result();
}

awaitable<CommandOutcome> log_get_ignored_variables(HostContext& ctx, LogArgs a) {
  co_return text_list(with_store(ctx, [&](LogStore& s) { return s.ignored_variables(a.source); }));
}

// The export of a large log is about the size of its file: it is written out as a
// JSON string a piece at a time, each piece made under the store's lock, so that
// neither the text nor the answer line is ever built whole.
awaitable<StreamedOutcome> log_export(HostContext& ctx, LogArgs a) {
  auto exporter = std::make_shared<LogExport>(with_store(ctx, [&](LogStore& s) { return LogExport(s, a.source); }));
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

// The log module brings the log commands.
void register_module(host::ModuleRegistrar& r) {
  using host::streamed_task_command;
  using host::task_command;
  using Args = LogArgs;
  r.define(task_command<NoArgs>("log_get_sources", {}, log_get_sources));
  r.define(task_command<Args>("log_add_file", {arg::text("path", &Args::path)}, log_add_file));
  r.define(task_command<Args>("log_add_file_content",
                              {arg::text("name", &Args::name), arg::text("content", &Args::content)},
                              log_add_file_content));
  r.define(task_command<Args>("log_scan_paths", {arg::record("paths", "list of texts", &Args::paths, read_paths)},
                              log_scan_paths));
  r.define(streamed_task_command<Args>(
      "log_table",
      {arg::record("requests", "list of TableRequest", &Args::requests, read_requests),
       arg::optional_record("limit", "unsigned", &Args::limit, read_limit)},
      log_table));
  r.define(task_command<Args>("log_remove_file", {source_id("id")}, log_remove_file));
  r.define(streamed_task_command<Args>(
      "log_query", {source_id(), arg::record("query", "LogQuery", &Args::query, read_log_query)}, log_query));
  r.define(task_command<Args>(
      "log_value_at_time",
      {source_id(), kVariable, arg::record("timestampMs", "integer", &Args::timestamp_ms, core::read_i64)},
      log_value_at_time));
  r.define(task_command<Args>(
      "log_set_mark", {source_id(), arg::record("entryId", "unsigned", &Args::entry, core::read_u64), mark_arg()},
      log_set_mark));
  r.define(task_command<Args>("log_variable_names", {source_id()}, log_variable_names));
  r.define(streamed_task_command<Args>("log_export", {source_id()}, log_export));
  r.define(task_command<Args>("log_set_variable_ignored",
                              {source_id(), kVariable, arg::boolean("ignored", &Args::ignored)},
                              log_set_variable_ignored));
  r.define(task_command<Args>("log_get_ignored_variables", {source_id()}, log_get_ignored_variables));
}

}  // namespace korvidane::log
