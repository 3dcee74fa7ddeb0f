// The connection store commands: list, get, create, save, delete, rename,
// export a package and import pasted JSON.

#include <fmt/format.h>

#include "core/connection.hpp"
#include "core/json.hpp"
#include "core/registry.hpp"
#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "host/connection_files.hpp"
#include "host/connection_store.hpp"
#include "host/store_files.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

namespace {

using Kind = ConnectionStoreError::Kind;

std::string error_text(const ConnectionStoreError& e) { return e.to_string(); }

std::string json_string_text(std::string_view text) {
  std::string out;
  core::append_json_string(out, text);
  return out;
}

// The transport settings of a new connection: the transport's defaults, with
// the port the driver's devices listen on where the driver names one.
core::JsonValue new_transport_settings(const core::CommFactory& transport, const core::IoFactory& driver,
                                       core::ECommType comm_type) {
  core::JsonValue settings = transport.default_settings(driver.name());
  if (!settings.is_object()) return core::JsonValue::object();
  if (auto port = driver.default_port(comm_type); port) {
    if (auto it = settings.find("port"); it != settings.end() && it->is_number_integer()) {
      *it = static_cast<std::uint64_t>(*port);
    }
  }
  return settings;
}

CommandOutcome create_connection(HostContext& ctx, const nlohmann::json& json) {
  CommandArgs args("create_connection", json);
  auto raw = args.value("input");
  if (!raw) return std::unexpected(raw.error());
  auto input = core::create_connection_input_from_json(**raw);
  if (!input) return std::unexpected(args.invalid("input", input.error().text()));
  const core::Registry& registry = *ctx.registry;
  const core::IoFactory* driver = registry.io_factory(input->io_name);
  if (driver == nullptr) return std::unexpected(error_text({Kind::UnknownIoSystem, input->io_name, {}}));
  core::ECommType comm_type = input->comm_type.value_or(driver->default_comm_type());
  const core::CommFactory* transport = registry.comm_factory(comm_type);
  if (transport == nullptr) {
    return std::unexpected(error_text({Kind::UnknownTransport, std::string(core::comm_type_name(comm_type)), {}}));
  }
  core::Connection c;
  c.id = new_uuid();
  c.name = input->name;
  c.io_name = input->io_name;
  c.comm_type = comm_type;
  c.connection = new_transport_settings(*transport, *driver, comm_type);
  c.poll_period_ms = 500;
  c.settings = driver->new_connection_settings();
  c.created_at = now_ms();
  c.updated_at = c.created_at;
  if (auto w = ctx.connections->write_file(c); !w) return std::unexpected(error_text(w.error()));
  ctx.connections->with_map([&](ConnectionStore::Map& map) { map.insert_or_assign(c.id, c); });
  return core::serialize_connection(c);
}

CommandOutcome save_connection(HostContext& ctx, const nlohmann::json& json) {
  CommandArgs args("save_connection", json);
  auto raw = args.value("conn");
  if (!raw) return std::unexpected(raw.error());
  auto conn = core::connection_from_json(**raw);
  if (!conn) return std::unexpected(args.invalid("conn", conn.error().text()));
  conn->updated_at = now_ms();
  auto problem = ctx.connections->with_map([&](ConnectionStore::Map& map) -> std::optional<ConnectionStoreError> {
    auto it = map.find(conn->id);
    if (it == map.end()) return ConnectionStoreError{Kind::NotFound, conn->id, {}};
    if (it->second.io_name != conn->io_name) {
      return ConnectionStoreError{Kind::IoTypeChanged, it->second.io_name, conn->io_name};
    }
    return std::nullopt;
  });
  if (problem) return std::unexpected(error_text(*problem));
  if (auto w = ctx.connections->write_file(*conn); !w) return std::unexpected(error_text(w.error()));
  ctx.connections->with_map([&](ConnectionStore::Map& map) { map.insert_or_assign(conn->id, *conn); });
  return json_null_result();
}

CommandOutcome rename_connection(HostContext& ctx, const nlohmann::json& json) {
  CommandArgs args("rename_connection", json);
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto name = args.text("name");
  if (!name) return std::unexpected(name.error());
  auto copy = ctx.connections->with_map([&](ConnectionStore::Map& map) -> std::optional<core::Connection> {
    auto it = map.find(*id);
    if (it == map.end()) return std::nullopt;
    it->second.name = *name;
    it->second.updated_at = now_ms();
    return it->second;
  });
  if (!copy) return std::unexpected(error_text({Kind::NotFound, *id, {}}));
  if (auto w = ctx.connections->write_file(*copy); !w) return std::unexpected(error_text(w.error()));
  return summary_to_json_text(summarize_connection(*copy, ctx.connections->registry()));
}

}  // namespace

void register_connection_commands(CommandTable& table) {
  table.define_inline("list_connections", [](HostContext& ctx, const nlohmann::json&) -> CommandOutcome {
    std::string out = "[";
    bool first = true;
    for (const auto& s : ctx.connections->summaries()) {
      if (!first) out += ',';
      first = false;
      out += summary_to_json_text(s);
    }
    out += ']';
    return out;
  });
  table.define_inline("get_connection", [](HostContext& ctx, const nlohmann::json& json) -> CommandOutcome {
    CommandArgs args("get_connection", json);
    auto id = args.text("id");
    if (!id) return std::unexpected(id.error());
    auto c = ctx.connections->get(*id);
    if (!c) return std::unexpected(error_text(c.error()));
    return core::serialize_connection(*c);
  });
  table.define_inline("create_connection", create_connection);
  table.define_inline("save_connection", save_connection);
  table.define_inline("delete_connection", [](HostContext& ctx, const nlohmann::json& json) -> CommandOutcome {
    CommandArgs args("delete_connection", json);
    auto id = args.text("id");
    if (!id) return std::unexpected(id.error());
    if (auto removed = ctx.connections->remove_file(*id); !removed) return std::unexpected(error_text(removed.error()));
    ctx.connections->with_map([&](ConnectionStore::Map& map) { map.erase(*id); });
    return json_null_result();
  });
  table.define_inline("rename_connection", rename_connection);
  table.define_inline("export_package", [](HostContext& ctx, const nlohmann::json& json) -> CommandOutcome {
    CommandArgs args("export_package", json);
    auto id = args.text("id");
    if (!id) return std::unexpected(id.error());
    auto c = ctx.connections->get(*id);
    if (!c) return std::unexpected(error_text(c.error()));
    return json_string_text(package_document(package_of(*c)));
  });
  table.define_inline("import_connection_from_json",
                      [](HostContext& ctx, const nlohmann::json& json) -> CommandOutcome {
                        CommandArgs args("import_connection_from_json", json);
                        auto text = args.text("json");
                        if (!text) return std::unexpected(text.error());
                        auto imported = import_connection_file(*text);
                        if (!imported) return std::unexpected(imported.error());
                        auto stored = ctx.connections->add(std::move(*imported));
                        if (!stored) return std::unexpected(error_text(stored.error()));
                        return core::serialize_connection(*stored);
                      });
}

}  // namespace korvidane::host
