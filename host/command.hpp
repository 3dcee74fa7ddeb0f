#pragma once
// What a command body is: an inline body runs at once on the bridge's inline
// strand; a task body is a coroutine spawned on the runtime. Both answer a JSON
// text (compact) or an error text shown to the front end as it stands.

#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace korvidane::host {

class HostContext;

// Success holds the result as compact JSON text ("null" for commands without a result).
using CommandOutcome = std::expected<std::string, std::string>;

using InlineCommand = std::function<CommandOutcome(HostContext&, const nlohmann::json& args)>;
using TaskCommand = std::function<boost::asio::awaitable<CommandOutcome>(HostContext&, nlohmann::json args)>;

// A command body a module brings for one of the dispatcher's names.
struct ModuleCommand {
  std::string name;
  InlineCommand inline_body;  // set for inline commands
  TaskCommand task_body;      // set for task commands
};

inline CommandOutcome json_null_result() { return std::string("null"); }

}  // namespace korvidane::host
