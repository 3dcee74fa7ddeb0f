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

// A command must answer JSON, so a document returned as plain text is wrapped as one JSON string.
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
  // Defaults that are not an object have no fields to adjust; the connection then starts with
  // empty settings, and the driver's port is not applied.
  if (!settings.is_object()) return core::JsonValue::object();
  if (auto port = driver.default_port(comm_type); port) {
    // Only an integer port already among the defaults is replaced: {"port": 1} with a driver port
    // of 2 becomes {"port": 2}. Defaults without a port, or with one held as text, stay as they
    // are, so no transport gains a field it does not have.
    if (auto it = settings.find("port"); it != settings.end() && it->is_number_integer()) {
      *it = static_cast<std::uint64_t>(*port);
    }
  }
  return settings;
}

// Shared by the commands that take nothing but the id of a stored connection.
struct StoredIdArgs {
  std::string id;
};

// The argument structs are filled through the member pointers given at registration, so a renamed
// member must be changed there too.
struct CreateArgs {
  core::CreateConnectionInput input;
};

// The whole connection as the front end wants it stored, not a set of changes.
struct SaveArgs {
  core::Connection conn;
};

struct RenameArgs {
  std::string id;
  std::string name;
};

struct ImportArgs {
  std::string json;
};

// The driver is looked up first because it supplies the transport type when the input names none.
// Either lookup failing ends the command before an id is made or anything is written.
CommandOutcome create_connection(HostContext& ctx, CreateArgs a) {
  const core::Registry& registry = *ctx.registry;
  const core::IoFactory* driver = registry.io_factory(a.input.io_name);
  if (driver == nullptr) return std::unexpected(error_text({Kind::UnknownIoSystem, a.input.io_name, {}}));
  core::ECommType comm_type = a.input.comm_type.value_or(driver->default_comm_type());
  const core::CommFactory* transport = registry.comm_factory(comm_type);
  if (transport == nullptr) {
    return std::unexpected(error_text({Kind::UnknownTransport, std::string(core::comm_type_name(comm_type)), {}}));
  }
  core::Connection c;
  c.id = new_uuid();
  c.name = a.input.name;
  c.io_name = a.input.io_name;
  c.comm_type = comm_type;
  c.connection = new_transport_settings(*transport, *driver, comm_type);
  c.poll_period_ms = 500;
  c.settings = driver->new_connection_settings();
  c.created_at = now_ms();
  // Copied rather than read from the clock again, so a new connection has equal times.
  c.updated_at = c.created_at;
  // The file is written before the map is touched, so a failed write leaves no connection in
  // memory that is missing on disk.
  if (auto w = ctx.connections->write_file(c); !w) return std::unexpected(error_text(w.error()));
  // The map gets a copy, as the connection is still needed for the answer.
  ctx.connections->with_map([&](ConnectionStore::Map& map) { map.insert_or_assign(c.id, c); });
  return core::serialize_connection(c);
}

// Replaces a stored connection as a whole. The id must already exist and the driver must stay the
// same; the update time is set here whatever the caller sent, and the other fields are stored as
// given.
CommandOutcome save_connection(HostContext& ctx, SaveArgs a) {
  a.conn.updated_at = now_ms();
  // The callback only checks and hands back the problem, if there is one; nothing has changed yet
  // when it reports an error.
  auto problem = ctx.connections->with_map([&](ConnectionStore::Map& map) -> std::optional<ConnectionStoreError> {
    auto it = map.find(a.conn.id);
    if (it == map.end()) return ConnectionStoreError{Kind::NotFound, a.conn.id, {}};
    if (it->second.io_name != a.conn.io_name) {
      // The stored driver name goes first, the requested one second.
      return ConnectionStoreError{Kind::IoTypeChanged, it->second.io_name, a.conn.io_name};
    }
    return std::nullopt;
  });
  if (problem) return std::unexpected(error_text(*problem));
  if (auto w = ctx.connections->write_file(a.conn); !w) return std::unexpected(error_text(w.error()));
  // Reached only once the file is written, so after a failed write the map still holds the
  // previous version.
  ctx.connections->with_map([&](ConnectionStore::Map& map) { map.insert_or_assign(a.conn.id, a.conn); });
  return json_null_result();
}

CommandOutcome rename_connection(HostContext& ctx, RenameArgs a) {
  // Returns a copy of the renamed connection, so that the file write and the summary below need no
  // reference into the map after the callback ends. An empty result means the id is unknown.
  auto copy = ctx.connections->with_map([&](ConnectionStore::Map& map) -> std::optional<core::Connection> {
    auto it = map.find(a.id);
    if (it == map.end()) return std::nullopt;
    it->second.name = a.name;
    it->second.updated_at = now_ms();
    return it->second;
  });
  if (!copy) return std::unexpected(error_text({Kind::NotFound, a.id, {}}));
  if (auto w = ctx.connections->write_file(*copy); !w) return std::unexpected(error_text(w.error()));
  // Answers the summary form, as the list command does for each connection, and not the full
  // connection.
  return summary_to_json_text(summarize_connection(*copy, ctx.connections->registry()));
}

}  // namespace

void register_connection_commands(CommandTable& table) {
  table.define(inline_command<NoArgs>("list_connections", {}, [](HostContext& ctx, NoArgs) -> CommandOutcome {
    // The array is put together from texts that are already JSON, with a comma before each one but
    // the first; an empty store gives "[]".
    std::string out = "[";
    bool first = true;
    for (const auto& s : ctx.connections->summaries()) {
      if (!first) out += ',';
      first = false;
      out += summary_to_json_text(s);
    }
    out += ']';
    return out;
  }));
  // One declaration of the id argument, used by the get, delete and export commands below.
  const ArgFields<StoredIdArgs> id_arg = {arg::text("id", &StoredIdArgs::id)};
  table.define(
      inline_command<StoredIdArgs>("get_connection", id_arg, [](HostContext& ctx, StoredIdArgs a) -> CommandOutcome {
        auto c = ctx.connections->get(a.id);
        if (!c) return std::unexpected(error_text(c.error()));
        return core::serialize_connection(*c);
      }));
  table.define(inline_command<CreateArgs>(
      "create_connection",
      {arg::record("input", "CreateConnectionInput", &CreateArgs::input, core::create_connection_input_from_json)},
      create_connection));
  table.define(inline_command<SaveArgs>(
      "save_connection", {arg::record("conn", "Connection", &SaveArgs::conn, core::connection_from_json)},
      save_connection));
  table.define(
      inline_command<StoredIdArgs>("delete_connection", id_arg, [](HostContext& ctx, StoredIdArgs a) -> CommandOutcome {
        // The file goes first: if it cannot be removed, the map entry stays and the command
        // answers the error.
        if (auto removed = ctx.connections->remove_file(a.id); !removed)
          return std::unexpected(error_text(removed.error()));
        ctx.connections->with_map([&](ConnectionStore::Map& map) { map.erase(a.id); });
        return json_null_result();
      }));
  table.define(inline_command<RenameArgs>("rename_connection",
                                          {arg::text("id", &RenameArgs::id), arg::text("name", &RenameArgs::name)},
                                          rename_connection));
  table.define(
      inline_command<StoredIdArgs>("export_package", id_arg, [](HostContext& ctx, StoredIdArgs a) -> CommandOutcome {
        auto c = ctx.connections->get(a.id);
        if (!c) return std::unexpected(error_text(c.error()));
        // The front end receives the package document as a string value, not as a nested object.
        return json_string_text(package_document(package_of(*c)));
      }));
  table.define(inline_command<ImportArgs>("import_connection_from_json", {arg::text("json", &ImportArgs::json)},
                                          [](HostContext& ctx, ImportArgs a) -> CommandOutcome {
                                            auto imported = import_connection_file(a.json);
                                            // This error is passed on as it is, being text
                                            // already, while the store's error below has to be
                                            // turned into text first.
                                            if (!imported) return std::unexpected(imported.error());
                                            auto stored = ctx.connections->add(std::move(*imported));
                                            if (!stored) return std::unexpected(error_text(stored.error()));
                                            // Answers the connection that the store's add returned
                                            // rather than the one parsed from the pasted text, so
                                            // the front end sees what the store reports.
                                            return core::serialize_connection(*stored);
                                          }));
}

}  // namespace korvidane::host
