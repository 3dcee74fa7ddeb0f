// The OPC UA driver and its browse command join the host.

#include <iostream>

#include <nlohmann/json.hpp>

#include "core/connection.hpp"
#include "io/opc-ua/browse.hpp"
#include "io/opc-ua/factory.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"
#include "plugin/modules.hpp"

namespace korvidane::io::opcua {

namespace {

boost::asio::awaitable<host::CommandOutcome> browse_command(host::HostContext& ctx, nlohmann::json json,
                                                            std::shared_ptr<ClientTrust> trust) {
  host::CommandArgs args("opc_ua_browse", json);
  auto connection = args.value("connection");
  if (!connection) co_return std::unexpected(connection.error());
  if (!(*connection)->is_object())
    co_return std::unexpected(args.invalid("connection", "expected a map, got " + host::describe_value(**connection)));
  auto settings = args.value("settings");
  if (!settings) co_return std::unexpected(settings.error());
  if (!(*settings)->is_object())
    co_return std::unexpected(args.invalid("settings", "expected a map, got " + host::describe_value(**settings)));
  auto kind_json = args.value("commType");
  if (!kind_json) co_return std::unexpected(kind_json.error());
  auto kind = core::comm_type_from_json(**kind_json);
  if (!kind) co_return std::unexpected(args.invalid("commType", kind.error().text()));
  auto node = args.optional_text("nodeId");
  if (!node) co_return std::unexpected(node.error());
  core::JsonValue conn = **connection, set = **settings;
  auto result = co_await opc_ua_browse(*ctx.registry, conn, set, *kind, *node, std::move(trust));
  if (!result) co_return std::unexpected(result.error());
  co_return result->dump();
}

}  // namespace

void register_module(host::ModuleRegistrar& r) {
  std::shared_ptr<ClientTrust> trust;
  const host::HostServices& services = r.services();
  if (!services.data_dir.empty() && services.protect && services.unprotect) {
    // The private key is kept sealed like the other stored secrets.
    KeyProtection protection{
        [protect = services.protect](std::string_view clear) { return protect(clear, "private_key"); },
        [unprotect = services.unprotect](const core::JsonValue& stored) { return unprotect(stored, "private_key"); },
    };
    trust = std::make_shared<ClientTrust>(r.services().data_dir, std::move(protection),
                                          [](const std::string& line) { std::cerr << "[korvidane] " << line << '\n'; });
  }
  r.add_io(std::make_unique<SystemOpcUaFactory>(trust));
  r.define_task("opc_ua_browse", [trust](host::HostContext& ctx, nlohmann::json json) {
    return browse_command(ctx, std::move(json), trust);
  });
}

}  // namespace korvidane::io::opcua
