#pragma once
// What a command body is: an inline body runs at once on the bridge's inline
// strand; a task body is a coroutine spawned on the runtime. Both answer a JSON
// text (compact) or an error text shown to the front end as it stands. A
// streamed task body, for results that can be large, answers a writer of that
// text instead (plugin/answer_writer.hpp).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "plugin/answer_writer.hpp"

namespace korvidane::host {

class HostContext;

// Success holds the result as compact JSON text ("null" for commands without a result).
using CommandOutcome = std::expected<std::string, std::string>;

// Arguments handed to an inline body as their JSON text instead of a parsed
// value: those a command declares read from their text (CommandArg), which can
// be most of a command line. The text lies in the line, kept as long as the
// invocation.
struct ArgTexts {
  std::shared_ptr<const std::string> line;
  std::vector<std::pair<std::string, std::string_view>> texts;  // key, its value's JSON text in `line`
};

// What an inline body is called with: the arguments' JSON (where an argument
// handed over as text holds null) and those texts, if any. It stands for the
// JSON alone wherever that is all a body reads.
class CommandInput {
 public:
  CommandInput(const nlohmann::json& args, const ArgTexts* texts = nullptr) noexcept  // NOLINT: a JSON is an input
      : args_(args), texts_(texts) {}
  operator const nlohmann::json&() const noexcept { return args_; }  // NOLINT
  const nlohmann::json& args() const noexcept { return args_; }
  // The JSON text of the argument, when it was handed over as text.
  std::optional<std::string_view> text(std::string_view key) const;

 private:
  const nlohmann::json& args_;
  const ArgTexts* texts_;
};

using InlineCommand = std::function<CommandOutcome(HostContext&, const CommandInput& args)>;
using TaskCommand = std::function<boost::asio::awaitable<CommandOutcome>(HostContext&, nlohmann::json args)>;

// A failure found by the body is answered as it is; once the writer runs, the
// result is complete.
using StreamedOutcome = std::expected<AnswerWriter, std::string>;
using StreamedTaskCommand = std::function<boost::asio::awaitable<StreamedOutcome>(HostContext&, nlohmann::json args)>;
using StreamedInlineCommand = std::function<StreamedOutcome(HostContext&, const CommandInput& args)>;

// The body that answers the streamed body's whole text, for callers that take
// a result as one string.
TaskCommand built_task(StreamedTaskCommand body);
InlineCommand built_inline(StreamedInlineCommand body);

// One argument a command reads, as the commands reference lists it.
struct CommandArg {
  std::string_view name;
  std::string_view type;  // "text", "unsigned", "PollConfig", …
  bool optional = false;  // may be missing (or null)
  // Read from its JSON text when the bridge hands it over so (ArgTexts): an
  // inline command's argument large enough to be read as a stream.
  bool from_text = false;
  bool required() const noexcept { return !optional; }
};

// A command as its module declares it: its name, its arguments in the order
// they are decoded, and its body (inline or task, its mode). The bodies take the
// invocation's JSON; those made by the declarations of plugin/command_args.hpp
// decode the arguments first and hand the command's own body a struct of them.
struct ModuleCommand {
  std::string name;
  InlineCommand inline_body;  // set for inline commands
  TaskCommand task_body;      // set for task commands
  StreamedTaskCommand streamed_body = {};  // set for task commands whose result can be large
  StreamedInlineCommand streamed_inline_body = {};  // the same for inline commands
  std::vector<CommandArg> args = {};
};

inline CommandOutcome json_null_result() { return std::string("null"); }

}  // namespace korvidane::host
