/*
 * Holds the fixed list of command names and fills it with bodies. The constructor lays out one
 * entry per name, and the define functions then look entries up by name and set their bodies,
 * refusing unknown names, wrong modes and second definitions. A refusal throws nothing: it adds a
 * line to a shared problem list, and callers compare that list's size before and after a call to
 * tell whether it worked. build_command_table runs the families first and the modules last, so
 * that a module can take over a placeholder.
 */
#include "host/command_table.hpp"

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "host/commands/families.hpp"
#include "plugin/command_args.hpp"
#include "plugin/modules.hpp"

namespace korvidane::host {

namespace {

struct NameMode {
  std::string_view name;
  CommandMode mode;
};

constexpr CommandMode I = CommandMode::Inline;
constexpr CommandMode T = CommandMode::Task;

// Compared in this order; the first equal name wins.
constexpr NameMode kCommands[] = {
    {"get_registry", I},
    {"connect", T},
    {"connect_to_connection", T},
    {"disconnect", T},
    {"connection_status", T},
    {"connection_stats", T},
    {"connection_poll_blocks", T},
    {"connection_memory", T},
    {"connection_memory_search", T},
    {"connection_memory_write", T},
    {"connection_memory_decode", I},
    {"write", T},
    {"get_network_info", I},
    {"list_connections", I},
    {"get_connection", I},
    {"create_connection", I},
    {"save_connection", I},
    {"delete_connection", I},
    {"rename_connection", I},
    {"export_package", I},
    {"save_connection_to_file", T},
    {"open_connection_from_file", T},
    {"import_connection_from_json", I},
    {"runtime_get", I},
    {"runtime_set", I},
    {"mcp_get_config", I},
    {"mcp_set_config", T},
    {"mcp_status", T},
    {"list_loaders", I},
    {"loader_set_file", I},
    {"loader_set_settings", I},
    {"loader_get_machines", T},
    {"loader_get_points", T},
    {"loader_get_variables", T},
    {"pick_import_file", T},
    {"history_pick_files", T},
    {"opc_da_browse", T},
    {"opc_ua_browse", T},
    {"log_get_sources", T},
    {"log_add_file", T},
    {"log_add_file_content", T},
    {"log_scan_paths", T},
    {"log_table", T},
    {"log_remove_file", T},
    {"log_query", T},
    {"log_value_at_time", T},
    {"log_set_mark", T},
    {"log_variable_names", T},
    {"log_export", T},
    {"log_set_variable_ignored", T},
    {"log_get_ignored_variables", T},
    {"snapshot_list", I},
    {"snapshot_get", I},
    {"snapshot_take", I},
    {"snapshot_delete", I},
    {"snapshot_rename", I},
    {"snapshot_apply", T},
    {"snapshot_diff", I},
    {"snapshot_export_json", I},
    {"snapshot_import_json", I},
    {"snapshot_import_json_file", T},
    {"replay_list", I},
    {"replay_get", I},
    {"replay_delete", I},
    {"replay_rename", I},
    {"replay_export_json", I},
    {"replay_import_json", I},
    {"replay_import_json_file", T},
    {"replay_save", I},
    {"replay_record_start", T},
    {"replay_record_stop", T},
    {"replay_from_log", T},
    {"replay_create_snapshot", I},
    {"replay_play", T},
    {"replay_stop", T},
    {"replay_pause", T},
    {"replay_resume", T},
    {"replay_seek", T},
    {"replay_set_speed", T},
    {"replay_set_cycle", T},
    {"replay_state", T},
    {"server_stats", I},
    {"server_set_replies_enabled", I},
    {"server_request_log", I},
};

// Adding or removing a row stops the build until this number follows. Only the count is checked: a
// name listed twice would compile, but lookups stop at its first row, so the second would stay
// empty and problems() would report it as having no body.
static_assert(std::size(kCommands) == 84);

}  // namespace

CommandTable::CommandTable() {
  entries_.reserve(std::size(kCommands));
  // Each name is a view of a string literal in kCommands, so it stays valid for as long as the
  // program runs. Entries are added only here, which keeps the pointers entry() and find() hand
  // out valid while the table stays in place.
  for (const auto& c : kCommands) entries_.push_back(CommandEntry{c.name, c.mode, {}, {}, {}});
}

// Unlike find(), a miss is recorded as a problem, so this lookup is for definitions and not for
// dispatching.
CommandEntry* CommandTable::entry(std::string_view name) {
  for (auto& e : entries_) {
    if (e.name == name) return &e;
  }
  problems_.push_back(fmt::format("no command named {}", name));
  return nullptr;
}

void CommandTable::define_inline(std::string_view name, InlineCommand body) {
  CommandEntry* e = entry(name);
  if (e == nullptr) return;
  if (e->mode != CommandMode::Inline) {
    problems_.push_back(fmt::format("{} is a task command, defined inline", name));
  } else if (e->inline_body && !e->placeholder) {
    problems_.push_back(fmt::format("{} is defined twice", name));
  } else {
    e->inline_body = std::move(body);
    // A streamed body belongs to the body it was set with, so it goes when that body is replaced.
    // Callers that bring a new one set it after this call.
    e->streamed_inline_body = nullptr;
    e->placeholder = false;
  }
}

void CommandTable::define_task(std::string_view name, TaskCommand body) {
  CommandEntry* e = entry(name);
  if (e == nullptr) return;
  if (e->mode != CommandMode::Task) {
    problems_.push_back(fmt::format("{} is an inline command, defined as a task", name));
  } else if (e->task_body && !e->placeholder) {
    problems_.push_back(fmt::format("{} is defined twice", name));
  } else {
    e->task_body = std::move(body);
    e->streamed_body = nullptr;
    e->placeholder = false;
  }
}

void CommandTable::define_streamed_task(std::string_view name, StreamedTaskCommand body) {
  const std::size_t problems_before = problems_.size();
  // The body is passed on without a move because it is still needed for the entry below. The plain
  // task body is derived from it, so both forms come from the same source.
  define_task(name, built_task(body));
  // A longer list means define_task refused the name. Stopping here keeps the streamed form off an
  // entry that holds someone else's body.
  if (problems_.size() != problems_before) return;
  if (CommandEntry* e = entry(name)) e->streamed_body = std::move(body);
}

void CommandTable::define_unavailable(std::string_view name, std::string_view what) {
  // The text is built up front and captured by value, since `what` is only a view that may be gone
  // when the command runs.
  std::string text = fmt::format("{} is not available in this build", what);
  CommandEntry* e = entry(name);
  if (e == nullptr) return;
  // Read before defining, because a successful define clears the placeholder flag. It is false
  // when a real body is present; the define below then fails and the flag must stay unset.
  const bool replaceable = e->placeholder || (!e->inline_body && !e->task_body);
  if (e->mode == CommandMode::Inline) {
    define_inline(name,
                  [text](HostContext&, const nlohmann::json&) -> CommandOutcome { return std::unexpected(text); });
  } else {
    define_task(name, [text](HostContext&, nlohmann::json) -> boost::asio::awaitable<CommandOutcome> {
      // The text lives in the closure and not in the coroutine's frame, so the stored function
      // must outlive the coroutine.
      co_return std::unexpected(text);
    });
  }
  if (replaceable) e->placeholder = true;
}

void CommandTable::define(ModuleCommand command) {
  const std::size_t problems_before = problems_.size();
  // The body that is set picks the route, and the route must match the entry's mode: a command
  // with only an inline body under the name "connect" is refused as a task command defined inline.
  if (command.task_body) {
    define_task(command.name, std::move(command.task_body));
  } else {
    define_inline(command.name, std::move(command.inline_body));
  }
  if (problems_.size() != problems_before) return;
  // Not null here: an unknown name would have added a problem and returned above.
  CommandEntry* e = entry(command.name);
  e->streamed_body = std::move(command.streamed_body);
  e->streamed_inline_body = std::move(command.streamed_inline_body);
  e->args = std::move(command.args);
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Works on a copy, so names still without a body are judged afresh on each call and do not pile
// up. A placeholder has a body and is not listed.
std::vector<std::string> CommandTable::problems() const {
  std::vector<std::string> out = problems_;
  for (const auto& e : entries_) {
    if (!e.inline_body && !e.task_body) out.push_back(fmt::format("{} has no body", e.name));
  }
  return out;
}

void CommandTable::define_streamed_inline(std::string_view name, StreamedInlineCommand body) {
  const std::size_t problems_before = problems_.size();
  define_inline(name, built_inline(body));
  if (problems_.size() != problems_before) return;
  if (CommandEntry* e = entry(name)) e->streamed_inline_body = std::move(body);
}

CommandTable build_command_table(const std::vector<ModuleCommand>& module_commands) {
  CommandTable table;
  register_registry_commands(table);
  register_connection_commands(table);
  register_connection_file_commands(table);
  register_runtime_commands(table);
  register_memory_decode_commands(table);
  register_live_commands(table);
  register_mcp_commands(table);
  register_loader_commands(table);
  register_browse_commands(table);
  register_log_commands(table);
  register_snapshot_commands(table);
  register_replay_commands(table);
  // Modules come after the families, so "opc_da_browse", a placeholder by then, takes a module's
  // body, while a name that already has a real body keeps it and yields a "defined twice" problem.
  for (const auto& c : module_commands) table.define(c);
  return table;
}

}  // namespace korvidane::host
