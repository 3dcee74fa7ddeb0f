// The OPC UA driver and its browse command join the host.


#include <nlohmann/json.hpp>

#include "core/connection.hpp"
#include "core/stderr_line.hpp"
#include "io/opc-ua/browse.hpp"
#include "io/opc-ua/factory.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::opcua {

namespace {

// Filled from the command's arguments by the list in register_module; node_id is optional because
// the command may come without one.
struct BrowseArgs {
  core::JsonValue connection;
  core::JsonValue settings;
  core::ECommType comm_type{};
  std::optional<std::string> node_id;
};

// The arguments and trust are taken by value so that they live in the coroutine while it waits.
// ctx is a reference and must outlive the call.
boost::asio::awaitable<host::CommandOutcome> browse_command(host::HostContext& ctx, BrowseArgs a,
                                                            std::shared_ptr<ClientTrust> trust) {
  auto result =
      co_await opc_ua_browse(*ctx.registry, a.connection, a.settings, a.comm_type, a.node_id, std::move(trust));
  if (!result) co_return std::unexpected(result.error());
  co_return result->dump();
}

}  // namespace

void register_module(host::ModuleRegistrar& r) {
  std::shared_ptr<ClientTrust> trust;
  const host::HostServices& services = r.services();
  // Without a data directory and both protection functions trust stays null, and the factory and
  // the command are still registered with it. The lambdas below hold copies of the functions, and
  // both pass the same "private_key" name.
  if (!services.data_dir.empty() && services.protect && services.unprotect) {
    // The private key is kept sealed like the other stored secrets.
    KeyProtection protection{
        [protect = services.protect](std::string_view clear) { return protect(clear, "private_key"); },
        [unprotect = services.unprotect](const core::JsonValue& stored) { return unprotect(stored, "private_key"); },
    };
    trust = std::make_shared<ClientTrust>(r.services().data_dir, std::move(protection),
                                          [](const std::string& line) { core::stderr_line("[korvidane] ", line); });
  }
  // The driver and the browse command share one ClientTrust, so connecting and browsing work with
  // the same object.
  r.add_io(std::make_unique<SystemOpcUaFactory>(trust));
  r.define(host::task_command<BrowseArgs>(
      "opc_ua_browse",
      {host::arg::map("connection", "transport settings", &BrowseArgs::connection),
       host::arg::map("settings", "object", &BrowseArgs::settings),
       host::arg::record("commType", "CommType", &BrowseArgs::comm_type, core::comm_type_from_json),
       host::arg::optional_text("nodeId", &BrowseArgs::node_id)},
      [trust](host::HostContext& ctx, BrowseArgs a) { return browse_command(ctx, std::move(a), trust); }));
}

}  // namespace korvidane::io::opcua
