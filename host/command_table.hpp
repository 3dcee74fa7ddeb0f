#pragma once
// The dispatcher's fixed table of 84 command names, each inline or a task, in
// the order names are compared. Command families and modules declare their
// commands (name, mode, arguments, body: plugin/command_args.hpp) and the table
// holds them in its order:
//
//   void register_xxx_commands(CommandTable& table) {
//     table.define(inline_command<NoArgs>("get_registry", {}, [](HostContext& ctx, NoArgs) { … }));
//     table.define(task_command<ConnectArgs>("connect", {arg::record("config", "PollConfig", …)}, connect));
//   }
//
// A name may be defined only with the mode the table gives it; every name must
// be defined exactly once before the bridge starts (checked at start-up). A
// "not available in this build" placeholder (define_unavailable) gives way to
// the body a module registers for the name (plugin/modules.hpp).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/command.hpp"

namespace korvidane::host {

enum class CommandMode { Inline, Task };

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  std::vector<CommandArg> args;  // in the order they are decoded
  InlineCommand inline_body;  // set for Inline entries
  TaskCommand task_body;      // set for Task entries
  // Set beside task_body for a task whose result can be large: the bridge
  // writes its answer as the writer produces it (task_body builds the whole text).
  StreamedTaskCommand streamed_body;
  StreamedInlineCommand streamed_inline_body;  // the same beside inline_body
  bool placeholder = false;   // the body answers "… is not available in this build"
};

class CommandTable {
 public:
  // The 84 names with their modes and no bodies.
  CommandTable();

  // A command as declared (plugin/command_args.hpp), its arguments with it.
  void define(ModuleCommand command);
  // Bodies that take the invocation's JSON as it stands.
  void define_inline(std::string_view name, InlineCommand body);
  void define_task(std::string_view name, TaskCommand body);
  void define_streamed_task(std::string_view name, StreamedTaskCommand body);
  void define_streamed_inline(std::string_view name, StreamedInlineCommand body);
  // A body (of the entry's mode) that answers "<what> is not available in this
  // build"; a later definition of the name replaces it.
  void define_unavailable(std::string_view name, std::string_view what);

  // The first entry whose name equals `name` byte for byte, or nullptr.
  const CommandEntry* find(std::string_view name) const;

  const std::vector<CommandEntry>& entries() const noexcept { return entries_; }

  // Problems found while defining (unknown name, wrong mode, defined twice) and
  // names still without a body; empty when the table is complete.
  std::vector<std::string> problems() const;

 private:
  CommandEntry* entry(std::string_view name);
  std::vector<CommandEntry> entries_;
  std::vector<std::string> problems_;
};

// The table with every family's bodies registered, then the modules' bodies.
CommandTable build_command_table(const std::vector<ModuleCommand>& module_commands = {});

}  // namespace korvidane::host
