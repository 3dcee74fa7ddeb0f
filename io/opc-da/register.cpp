// The OPC DA driver and its browse command join the host.

#include <nlohmann/json.hpp>

#include "io/opc-da/factory.hpp"
#include "io/opc-da/session.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::opcda {

namespace {

// Filled by the argument list in register_module through member pointers, so a renamed or retyped
// field has to be changed there too.
struct BrowseArgs {
  core::JsonValue connection;
  core::JsonValue settings;
  std::optional<std::string> filter;
};

// Takes the arguments by value so that they live in the coroutine frame while the browse runs. A
// missing filter is passed on as an empty string, and the names come back as the text of a JSON
// array.
boost::asio::awaitable<host::CommandOutcome> browse_command(host::HostContext&, BrowseArgs a) {
  auto names = co_await opc_da_browse(a.connection, a.settings, a.filter.value_or(""));
  if (!names) co_return std::unexpected(names.error().display());
  co_return nlohmann::json(*names).dump();
}

}  // namespace

// Makes the driver available as an I/O factory and browsing as a command of its own, which needs
// no running session.
void register_module(host::ModuleRegistrar& r) {
  r.add_io(std::make_unique<SystemOpcDaFactory>());
  r.define(host::task_command<BrowseArgs>("opc_da_browse",
                                          {host::arg::map("connection", "transport settings", &BrowseArgs::connection),
                                           host::arg::map("settings", "object", &BrowseArgs::settings),
                                           host::arg::optional_text("filter", &BrowseArgs::filter)},
                                          browse_command));
}

}  // namespace korvidane::io::opcda
