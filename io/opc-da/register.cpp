// The OPC DA driver and its browse command join the host.

#include <nlohmann/json.hpp>

#include "io/opc-da/factory.hpp"
#include "io/opc-da/session.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::opcda {

namespace {

boost::asio::awaitable<host::CommandOutcome> browse_command(host::HostContext& ctx, nlohmann::json json) {
  host::CommandArgs args("opc_da_browse", json);
  auto connection = args.value("connection");
  if (!connection) co_return std::unexpected(connection.error());
  if (!(*connection)->is_object())
    co_return std::unexpected(args.invalid("connection", "expected a map, got " + host::describe_value(**connection)));
  auto settings = args.value("settings");
  if (!settings) co_return std::unexpected(settings.error());
  if (!(*settings)->is_object())
    co_return std::unexpected(args.invalid("settings", "expected a map, got " + host::describe_value(**settings)));
  auto filter = args.optional_text("filter");
  if (!filter) co_return std::unexpected(filter.error());
  core::JsonValue conn = **connection, set = **settings;
  auto names = co_await opc_da_browse(conn, set, filter->value_or(""));
  if (!names) co_return std::unexpected(names.error().display());
  co_return nlohmann::json(*names).dump();
}

}  // namespace

void register_module(host::ModuleRegistrar& r) {
  r.add_io(std::make_unique<SystemOpcDaFactory>());
  r.define_task("opc_da_browse", browse_command);
}

}  // namespace korvidane::io::opcda
