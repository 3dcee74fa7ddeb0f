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
  std::span<const CommandArg> args;
};

constexpr CommandMode I = CommandMode::Inline;
constexpr CommandMode T = CommandMode::Task;

// Each command's arguments, in the order they are read (the first failing one is reported).
constexpr CommandArg kConnectArgs[] = {
    {"config", "PollConfig", ArgCheck::Present}};
constexpr CommandArg kConnectToConnectionArgs[] = {
    {"id", "text", ArgCheck::Text}};
constexpr CommandArg kConnectionMemorySearchArgs[] = {
    {"query", "text", ArgCheck::Text}};
constexpr CommandArg kConnectionMemoryWriteArgs[] = {
    {"areaIndex", "unsigned", ArgCheck::Unsigned},
    {"offset", "unsigned", ArgCheck::Unsigned},
    {"bytes", "list of bytes", ArgCheck::Bytes}};
constexpr CommandArg kConnectionMemoryDecodeArgs[] = {
    {"bytes", "list of bytes", ArgCheck::Bytes}};
constexpr CommandArg kWriteArgs[] = {
    {"request", "WriteRequest", ArgCheck::Present}};
constexpr CommandArg kGetConnectionArgs[] = {
    {"id", "text", ArgCheck::Text}};
constexpr CommandArg kCreateConnectionArgs[] = {
    {"input", "CreateConnectionInput", ArgCheck::Present}};
constexpr CommandArg kSaveConnectionArgs[] = {
    {"conn", "Connection", ArgCheck::Present}};
constexpr CommandArg kDeleteConnectionArgs[] = {
    {"id", "text", ArgCheck::Text}};
constexpr CommandArg kRenameConnectionArgs[] = {
    {"id", "text", ArgCheck::Text},
    {"name", "text", ArgCheck::Text}};
constexpr CommandArg kExportPackageArgs[] = {
    {"id", "text", ArgCheck::Text}};
constexpr CommandArg kSaveConnectionToFileArgs[] = {
    {"id", "text", ArgCheck::Text}};
constexpr CommandArg kImportConnectionFromJsonArgs[] = {
    {"json", "text", ArgCheck::Text}};
constexpr CommandArg kRuntimeGetArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"key", "text", ArgCheck::Text}};
constexpr CommandArg kRuntimeSetArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"key", "text", ArgCheck::Text},
    {"value", "any JSON", ArgCheck::Present}};
constexpr CommandArg kMcpSetConfigArgs[] = {
    {"config", "McpConfig", ArgCheck::Present}};
constexpr CommandArg kListLoadersArgs[] = {
    {"ioSystem", "text", ArgCheck::Text}};
constexpr CommandArg kLoaderSetFileArgs[] = {
    {"loaderId", "text", ArgCheck::Text},
    {"path", "text", ArgCheck::Text}};
constexpr CommandArg kLoaderSetSettingsArgs[] = {
    {"loaderId", "text", ArgCheck::Text},
    {"settings", "any JSON", ArgCheck::Present}};
constexpr CommandArg kLoaderGetMachinesArgs[] = {
    {"loaderId", "text", ArgCheck::Text}};
constexpr CommandArg kLoaderGetPointsArgs[] = {
    {"loaderId", "text", ArgCheck::Text},
    {"machine", "VarMachineDto", ArgCheck::Present}};
constexpr CommandArg kLoaderGetVariablesArgs[] = {
    {"loaderId", "text", ArgCheck::Text},
    {"machine", "VarMachineDto", ArgCheck::Present},
    {"points", "list of texts", ArgCheck::Present}};
constexpr CommandArg kOpcDaBrowseArgs[] = {
    {"connection", "Connection", ArgCheck::Present},
    {"settings", "object", ArgCheck::Present},
    {"filter", "text", ArgCheck::OptionalText}};
constexpr CommandArg kOpcUaBrowseArgs[] = {
    {"connection", "Connection", ArgCheck::Present},
    {"settings", "object", ArgCheck::Present},
    {"commType", "CommType", ArgCheck::Present},
    {"nodeId", "text", ArgCheck::OptionalText}};
constexpr CommandArg kLogAddFileArgs[] = {
    {"path", "text", ArgCheck::Text}};
constexpr CommandArg kLogAddFileContentArgs[] = {
    {"name", "text", ArgCheck::Text},
    {"content", "text", ArgCheck::Text}};
constexpr CommandArg kLogScanPathsArgs[] = {
    {"paths", "list of texts", ArgCheck::Present}};
constexpr CommandArg kLogTableArgs[] = {
    {"requests", "list of TableRequest", ArgCheck::Present},
    {"limit", "unsigned", ArgCheck::Optional}};
constexpr CommandArg kLogRemoveFileArgs[] = {
    {"id", "source id (unsigned 32-bit)", ArgCheck::Present}};
constexpr CommandArg kLogQueryArgs[] = {
    {"sourceId", "source id (unsigned 32-bit)", ArgCheck::Present},
    {"query", "LogQuery", ArgCheck::Present}};
constexpr CommandArg kLogValueAtTimeArgs[] = {
    {"sourceId", "source id (unsigned 32-bit)", ArgCheck::Present},
    {"variable", "text", ArgCheck::Text},
    {"timestampMs", "integer", ArgCheck::Present}};
constexpr CommandArg kLogSetMarkArgs[] = {
    {"sourceId", "source id (unsigned 32-bit)", ArgCheck::Present},
    {"entryId", "unsigned", ArgCheck::Present},
    {"mark", "text", ArgCheck::OptionalText}};
constexpr CommandArg kLogVariableNamesArgs[] = {
    {"sourceId", "source id (unsigned 32-bit)", ArgCheck::Present}};
constexpr CommandArg kLogExportArgs[] = {
    {"sourceId", "source id (unsigned 32-bit)", ArgCheck::Present}};
constexpr CommandArg kLogSetVariableIgnoredArgs[] = {
    {"sourceId", "source id (unsigned 32-bit)", ArgCheck::Present},
    {"variable", "text", ArgCheck::Text},
    {"ignored", "bool", ArgCheck::Boolean}};
constexpr CommandArg kLogGetIgnoredVariablesArgs[] = {
    {"sourceId", "source id (unsigned 32-bit)", ArgCheck::Present}};
constexpr CommandArg kSnapshotListArgs[] = {
    {"connId", "text", ArgCheck::Text}};
constexpr CommandArg kSnapshotGetArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"id", "text", ArgCheck::Text}};
constexpr CommandArg kSnapshotTakeArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"values", "list of SnapshotValue", ArgCheck::Present},
    {"name", "text", ArgCheck::Text}};
constexpr CommandArg kSnapshotDeleteArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"id", "text", ArgCheck::Text}};
constexpr CommandArg kSnapshotRenameArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"id", "text", ArgCheck::Text},
    {"name", "text", ArgCheck::Text}};
constexpr CommandArg kSnapshotApplyArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"id", "text", ArgCheck::Text}};
constexpr CommandArg kSnapshotDiffArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"idA", "text", ArgCheck::Text},
    {"idB", "text", ArgCheck::Text}};
constexpr CommandArg kSnapshotExportJsonArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"id", "text", ArgCheck::OptionalText}};
constexpr CommandArg kSnapshotImportJsonArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"jsonStr", "text", ArgCheck::Text}};
constexpr CommandArg kSnapshotImportJsonFileArgs[] = {
    {"connId", "text", ArgCheck::Text}};
constexpr CommandArg kReplayListArgs[] = {
    {"connId", "text", ArgCheck::Text}};
constexpr CommandArg kReplayGetArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"id", "text", ArgCheck::Text}};
constexpr CommandArg kReplayDeleteArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"id", "text", ArgCheck::Text}};
constexpr CommandArg kReplayRenameArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"id", "text", ArgCheck::Text},
    {"name", "text", ArgCheck::Text}};
constexpr CommandArg kReplayExportJsonArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"id", "text", ArgCheck::OptionalText}};
constexpr CommandArg kReplayImportJsonArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"jsonStr", "text", ArgCheck::Text}};
constexpr CommandArg kReplayImportJsonFileArgs[] = {
    {"connId", "text", ArgCheck::Text}};
constexpr CommandArg kReplaySaveArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"name", "text", ArgCheck::Text},
    {"items", "list of ReplayItem", ArgCheck::Present}};
constexpr CommandArg kReplayRecordStopArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"name", "text", ArgCheck::Text}};
constexpr CommandArg kReplayFromLogArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"sourceId", "source id (unsigned 32-bit)", ArgCheck::Present},
    {"name", "text", ArgCheck::Text}};
constexpr CommandArg kReplayCreateSnapshotArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"replayId", "text", ArgCheck::Text},
    {"upToIndex", "unsigned", ArgCheck::Unsigned}};
constexpr CommandArg kReplayPlayArgs[] = {
    {"connId", "text", ArgCheck::Text},
    {"id", "text", ArgCheck::Text},
    {"speed", "number", ArgCheck::Present},
    {"cycle", "bool", ArgCheck::Boolean},
    {"startIndex", "unsigned", ArgCheck::Unsigned}};
constexpr CommandArg kReplaySeekArgs[] = {
    {"index", "unsigned", ArgCheck::Unsigned}};
constexpr CommandArg kReplaySetSpeedArgs[] = {
    {"speed", "number", ArgCheck::Present}};
constexpr CommandArg kReplaySetCycleArgs[] = {
    {"cycle", "bool", ArgCheck::Boolean}};
constexpr CommandArg kServerSetRepliesEnabledArgs[] = {
    {"enabled", "bool", ArgCheck::Boolean}};
constexpr CommandArg kServerRequestLogArgs[] = {
    {"limit", "unsigned", ArgCheck::Unsigned}};

// Compared in this order; the first equal name wins.
constexpr NameMode kCommands[] = {
    {"get_registry", I, {}},
    {"connect", T, kConnectArgs},
    {"connect_to_connection", T, kConnectToConnectionArgs},
    {"disconnect", T, {}},
    {"connection_status", T, {}},
    {"connection_stats", T, {}},
    {"connection_poll_blocks", T, {}},
    {"connection_memory", T, {}},
    {"connection_memory_search", T, kConnectionMemorySearchArgs},
    {"connection_memory_write", T, kConnectionMemoryWriteArgs},
    {"connection_memory_decode", I, kConnectionMemoryDecodeArgs},
    {"write", T, kWriteArgs},
    {"get_network_info", I, {}},
    {"list_connections", I, {}},
    {"get_connection", I, kGetConnectionArgs},
    {"create_connection", I, kCreateConnectionArgs},
    {"save_connection", I, kSaveConnectionArgs},
    {"delete_connection", I, kDeleteConnectionArgs},
    {"rename_connection", I, kRenameConnectionArgs},
    {"export_package", I, kExportPackageArgs},
    {"save_connection_to_file", T, kSaveConnectionToFileArgs},
    {"open_connection_from_file", T, {}},
    {"import_connection_from_json", I, kImportConnectionFromJsonArgs},
    {"runtime_get", I, kRuntimeGetArgs},
    {"runtime_set", I, kRuntimeSetArgs},
    {"mcp_get_config", I, {}},
    {"mcp_set_config", T, kMcpSetConfigArgs},
    {"mcp_status", T, {}},
    {"list_loaders", I, kListLoadersArgs},
    {"loader_set_file", I, kLoaderSetFileArgs},
    {"loader_set_settings", I, kLoaderSetSettingsArgs},
    {"loader_get_machines", T, kLoaderGetMachinesArgs},
    {"loader_get_points", T, kLoaderGetPointsArgs},
    {"loader_get_variables", T, kLoaderGetVariablesArgs},
    {"pick_import_file", T, {}},
    {"history_pick_files", T, {}},
    {"opc_da_browse", T, kOpcDaBrowseArgs},
    {"opc_ua_browse", T, kOpcUaBrowseArgs},
    {"log_get_sources", T, {}},
    {"log_add_file", T, kLogAddFileArgs},
    {"log_add_file_content", T, kLogAddFileContentArgs},
    {"log_scan_paths", T, kLogScanPathsArgs},
    {"log_table", T, kLogTableArgs},
    {"log_remove_file", T, kLogRemoveFileArgs},
    {"log_query", T, kLogQueryArgs},
    {"log_value_at_time", T, kLogValueAtTimeArgs},
    {"log_set_mark", T, kLogSetMarkArgs},
    {"log_variable_names", T, kLogVariableNamesArgs},
    {"log_export", T, kLogExportArgs},
    {"log_set_variable_ignored", T, kLogSetVariableIgnoredArgs},
    {"log_get_ignored_variables", T, kLogGetIgnoredVariablesArgs},
    {"snapshot_list", I, kSnapshotListArgs},
    {"snapshot_get", I, kSnapshotGetArgs},
    {"snapshot_take", I, kSnapshotTakeArgs},
    {"snapshot_delete", I, kSnapshotDeleteArgs},
    {"snapshot_rename", I, kSnapshotRenameArgs},
    {"snapshot_apply", T, kSnapshotApplyArgs},
    {"snapshot_diff", I, kSnapshotDiffArgs},
    {"snapshot_export_json", I, kSnapshotExportJsonArgs},
    {"snapshot_import_json", I, kSnapshotImportJsonArgs},
    {"snapshot_import_json_file", T, kSnapshotImportJsonFileArgs},
    {"replay_list", I, kReplayListArgs},
    {"replay_get", I, kReplayGetArgs},
    {"replay_delete", I, kReplayDeleteArgs},
    {"replay_rename", I, kReplayRenameArgs},
    {"replay_export_json", I, kReplayExportJsonArgs},
    {"replay_import_json", I, kReplayImportJsonArgs},
    {"replay_import_json_file", T, kReplayImportJsonFileArgs},
    {"replay_save", I, kReplaySaveArgs},
    {"replay_record_start", T, {}},
    {"replay_record_stop", T, kReplayRecordStopArgs},
    {"replay_from_log", T, kReplayFromLogArgs},
    {"replay_create_snapshot", I, kReplayCreateSnapshotArgs},
    {"replay_play", T, kReplayPlayArgs},
    {"replay_stop", T, {}},
    {"replay_pause", T, {}},
    {"replay_resume", T, {}},
    {"replay_seek", T, kReplaySeekArgs},
    {"replay_set_speed", T, kReplaySetSpeedArgs},
    {"replay_set_cycle", T, kReplaySetCycleArgs},
    {"replay_state", T, {}},
    {"server_stats", I, {}},
    {"server_set_replies_enabled", I, kServerSetRepliesEnabledArgs},
    {"server_request_log", I, kServerRequestLogArgs},
};

static_assert(std::size(kCommands) == 84);

}  // namespace

CommandTable::CommandTable() {
  entries_.reserve(std::size(kCommands));
  for (const auto& c : kCommands) entries_.push_back(CommandEntry{c.name, c.mode, c.args, {}, {}});
}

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
  define_task(name, built_task(body));
  if (problems_.size() != problems_before) return;
  if (CommandEntry* e = entry(name)) e->streamed_body = std::move(body);
}

void CommandTable::define_unavailable(std::string_view name, std::string_view what) {
  std::string text = fmt::format("{} is not available in this build", what);
  CommandEntry* e = entry(name);
  if (e == nullptr) return;
  const bool replaceable = e->placeholder || (!e->inline_body && !e->task_body);
  if (e->mode == CommandMode::Inline) {
    define_inline(name,
                  [text](HostContext&, const nlohmann::json&) -> CommandOutcome { return std::unexpected(text); });
  } else {
    define_task(name, [text](HostContext&, nlohmann::json) -> boost::asio::awaitable<CommandOutcome> {
      co_return std::unexpected(text);
    });
  }
  if (replaceable) e->placeholder = true;
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::vector<std::string> CommandTable::problems() const {
  std::vector<std::string> out = problems_;
  for (const auto& e : entries_) {
    if (!e.inline_body && !e.task_body) out.push_back(fmt::format("{} has no body", e.name));
  }
  return out;
}

std::optional<std::string> check_declared_args(const CommandEntry& entry, const nlohmann::json& args) {
  CommandArgs reader(entry.name, args);
  auto failed = [](const auto& decoded) -> std::optional<std::string> {
    if (decoded) return std::nullopt;
    return decoded.error();
  };
  for (const CommandArg& arg : entry.args) {
    std::optional<std::string> error;
    switch (arg.check) {
      case ArgCheck::Text: error = failed(reader.text(arg.name)); break;
      case ArgCheck::OptionalText: error = failed(reader.optional_text(arg.name)); break;
      case ArgCheck::Unsigned: error = failed(reader.unsigned_int(arg.name)); break;
      case ArgCheck::Boolean: error = failed(reader.boolean(arg.name)); break;
      case ArgCheck::Bytes: error = failed(reader.byte_list(arg.name)); break;
      case ArgCheck::Present: return failed(reader.value(arg.name));
      case ArgCheck::Optional: return std::nullopt;
    }
    if (error) return error;
  }
  return std::nullopt;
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
  for (const auto& c : module_commands) {
    if (c.streamed_body) {
      table.define_streamed_task(c.name, c.streamed_body);
    } else if (c.task_body) {
      table.define_task(c.name, c.task_body);
    } else {
      table.define_inline(c.name, c.inline_body);
    }
  }
  return table;
}

}  // namespace korvidane::host
