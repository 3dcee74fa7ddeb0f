/*
 * Keeps the connections in memory, backed by one JSON file each in a single directory. open()
 * loads the directory, brings an older layout up to date and makes the secrets readable; files it
 * cannot use are noted by name and are then neither overwritten nor deleted. add() writes the file
 * before it changes the memory, so a failed write leaves the stored list as it was. get() and
 * summaries() answer from memory. The mutex guards the connections and the kept secrets, and is
 * released while files are written or removed.
 */
#include "host/connection_store.hpp"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "host/connection_files.hpp"
#include "host/log_line.hpp"
#include "host/secret_box.hpp"
#include "host/store_files.hpp"

namespace korvidane::host {

namespace {

// The last member stays empty: to_string() reads a second text only for IoTypeChanged.
ConnectionStoreError io_error(std::string msg) { return {ConnectionStoreError::Kind::Io, std::move(msg), {}}; }
ConnectionStoreError json_error(std::string msg) { return {ConnectionStoreError::Kind::Json, std::move(msg), {}}; }
ConnectionStoreError from_store_error(const StoreError& e) {
  // Every kind other than Io is reported as a JSON error.
  return e.kind == StoreError::Kind::Io ? io_error(e.message) : json_error(e.message);
}

// An absent member, a member of another type and a value that is not an object all give an empty
// text.
std::string member_text(const core::JsonValue& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// "port" as a whole number; a text or a fraction counts as absent.
std::optional<std::string> member_port(const core::JsonValue& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("port");
  if (it == object.end()) return std::nullopt;
  // The unsigned test has to come first: the library counts unsigned numbers as integers too, and
  // a very large one read as signed would turn negative. 502 gives "502", while the text "502" and
  // 502.5 give nothing.
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return std::nullopt;
}

// Gives 0 when there is no whole number, which summarize_connection shows as no baud rate.
std::int64_t member_baud(const core::JsonValue& object) {
  if (!object.is_object()) return 0;
  auto it = object.find("baudRate");
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    // A number beyond the signed range is cut to the largest signed value instead of wrapping to a
    // negative one.
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

}  // namespace

std::string ConnectionStoreError::to_string() const {
  switch (kind) {
    case Kind::Io: return fmt::format("io: {}", a);
    case Kind::Json: return fmt::format("json: {}", a);
    case Kind::NotFound: return fmt::format("connection {} not found", a);
    case Kind::IoTypeChanged: return fmt::format("cannot change I/O type after creation (was {}, attempted {})", a, b);
    case Kind::UnknownIoSystem: return fmt::format("unknown I/O system: {}", a);
    case Kind::UnknownTransport: return fmt::format("unknown transport: {}", a);
  }
  // Reached only when the kind holds a value that none of the cases names.
  return a;
}

ConnectionSummary summarize_connection(const core::Connection& c, const core::Registry& registry) {
  ConnectionSummary s;
  s.id = c.id;
  s.name = c.name;
  s.ioName = c.io_name;
  s.commType = std::string(core::comm_type_name(c.comm_type));
  const core::CommFactory* factory = registry.comm_factory(c.comm_type);
  // A type with no registered factory counts as a client, so its address is still filled in.
  s.isServer = factory != nullptr && factory->is_server();
  const auto& settings = c.connection;
  const core::AddressForm form = core::comm_kind_text(c.comm_type).summary;
  const bool serial = form == core::AddressForm::SerialPort;
  const bool endpoint = form == core::AddressForm::Endpoint;
  if (!s.isServer) {
    // The member that holds the address depends on the form: the port for serial, the endpoint for
    // endpoint forms, else the host name. A server keeps an empty address.
    s.address = member_text(settings, serial ? "port" : endpoint ? "endpoint" : "hostname");
  }
  // Finds whole numbers only. A serial port is named by a text under the same key, so the serial
  // branch reads it again with member_text.
  auto port = member_port(settings);
  if (form == core::AddressForm::Server) {
    // With port 502 the target is ":502 (server)".
    s.target = port ? fmt::format(":{} (server)", *port) : "(server)";
  } else if (serial) {
    std::int64_t baud = member_baud(settings);
    std::string port_text = member_text(settings, "port");
    if (!port_text.empty()) {
      // The port COM3 at 9600 gives "COM3 @9600"; without a baud rate, or with one below 1, it is
      // just "COM3". With a rate but no port, the line below gives "@9600".
      s.target = baud < 1 ? port_text : fmt::format("{} @{}", port_text, baud);
    } else {
      s.target = baud < 1 ? std::string() : fmt::format("@{}", baud);
    }
  } else if (endpoint) {
    s.target = member_text(settings, "endpoint");
  } else {
    std::string host = member_text(settings, "hostname");
    // The host plc with port 502 gives "plc:502", and without a port "plc".
    s.target = port ? fmt::format("{}:{}", host, *port) : host;
  }
  s.variableCount = c.variables.size();
  s.writeCount = static_cast<std::uint64_t>(
      std::count_if(c.variables.begin(), c.variables.end(), [](const core::VariableDef& v) { return v.write; }));
  s.updatedAt = c.updated_at;
  return s;
}

std::string summary_to_json_text(const ConnectionSummary& s) {
  // The ordered type keeps the members in the order they are assigned below.
  core::OrderedJson j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["ioName"] = s.ioName;
  j["commType"] = s.commType;
  j["address"] = s.address;
  j["isServer"] = s.isServer;
  j["target"] = s.target;
  j["variableCount"] = s.variableCount;
  j["writeCount"] = s.writeCount;
  j["updatedAt"] = s.updatedAt;
  return core::write_compact(j);
}

// A directory that cannot be created or listed fails the whole call, while a single unusable file
// is only skipped.
std::expected<std::unique_ptr<ConnectionStore>, ConnectionStoreError> ConnectionStore::open(
    const std::filesystem::path& dir, std::shared_ptr<const core::Registry> registry,
    std::shared_ptr<SecretBox> secrets, std::uint64_t max_file_bytes) {
  std::error_code ec;
  // A directory that exists already is not an error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(os_error_text(ec.value())));
  std::unique_ptr<ConnectionStore> store(
      new ConnectionStore(dir, std::move(registry), std::move(secrets), max_file_bytes));
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error(os_error_text(ec.value())));
  auto skip = [&](const std::filesystem::path& path, std::string_view why) {
    log_line(fmt::format("skipped {}: {}", path.string(), why));
    // Noted by file name, which is how is_skipped() later finds it for write_file() and
    // remove_file().
    store->skipped_files_.insert(path.filename().string());
  };
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(os_error_text(ec.value())));
    const auto path = it->path();
    // This also passes over leftover temporary files, since "x.json.tmp" has the extension ".tmp".
    if (path.extension().string() != ".json") continue;
    auto text = read_text_file(path, max_file_bytes);
    if (!text) {
      skip(path, text.error().to_string());
      continue;
    }
    // The current format is tried first; only a text that fails it takes the longer way through
    // the older layout below.
    auto direct = core::connection_from_text(*text);
    if (!direct) {
      auto value = core::parse_json(*text);
      if (!value) {
        skip(path, fmt::format("not JSON: {}", value.error().text()));
        continue;
      }
      if (!value->is_object()) {
        skip(path, "not a JSON object");
        continue;
      }
      core::JsonValue& object = *value;
      // In the older layout the host and port sit at the top level. {"hostname": "plc", "port":
      // 502} becomes {"connection": {"hostname": "plc", "port": 502}}; an object with neither is
      // left for the reader to judge.
      if (!object.contains("connection")) {
        core::JsonValue moved = core::JsonValue::object();
        for (const char* key : {"hostname", "port"}) {
          if (auto m = object.find(key); m != object.end()) {
            // Copied before the erase, which makes the iterator invalid.
            moved[key] = *m;
            object.erase(m);
          }
        }
        if (!moved.empty()) object["connection"] = std::move(moved);
      }
      direct = core::connection_from_json(object);
      if (!direct) {
        skip(path, fmt::format("not a connection: {}", direct.error().text()));
        continue;
      }
      // Migrated: rewrite in the current format at its own path; a failure is ignored.
      if (auto doc = connection_store_document(*direct, *store->secrets_)) {
        auto tmp = path;
        tmp += ".tmp";
        (void)replace_file(path, tmp, *doc);
      }
    }
    // Done after any rewrite, because from here on the connection holds readable secrets.
    auto kept = reveal_secrets(*direct, *store->secrets_);
    // When two files hold the same id, the one read later replaces the connection, so its kept
    // secrets, or the lack of them, must replace the earlier ones too.
    if (kept.empty())
      store->kept_secrets_.erase(direct->id);
    else
      store->kept_secrets_.insert_or_assign(direct->id, std::move(kept));
    // Copied first: passing the id and the moved connection in one call must not depend on which
    // argument is handled first.
    std::string id = direct->id;
    store->connections_.insert_or_assign(std::move(id), std::move(*direct));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // entering its body again and the error shows up only here.
  if (ec) return std::unexpected(io_error(os_error_text(ec.value())));
  return store;
}

std::filesystem::path ConnectionStore::file_path(const std::string& id) const { return dir_ / store_file_name(id); }

bool ConnectionStore::is_skipped(const std::filesystem::path& path) const {
  return skipped_files_.contains(path.filename().string());
}

std::expected<core::Connection, ConnectionStoreError> ConnectionStore::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end())
    return std::unexpected(ConnectionStoreError{ConnectionStoreError::Kind::NotFound, id, {}});
  // Returns a copy made under the lock, so the caller can use it freely after the lock is gone.
  return it->second;
}

// Makes every check before the file is replaced, so a refused connection leaves its old file in
// place. It does not touch the connections in memory; add() does that after a success.
std::expected<void, ConnectionStoreError> ConnectionStore::write_file(const core::Connection& connection) const {
  auto target = file_path(connection.id);
  if (is_skipped(target)) {
    return std::unexpected(
        io_error(fmt::format("{} could not be read at start and is kept unchanged", target.string())));
  }
  // Copied under the lock so that sealing and writing can run without holding it.
  std::vector<KeptSecret> kept;
  {
    std::lock_guard lock(mutex_);
    if (auto it = kept_secrets_.find(connection.id); it != kept_secrets_.end()) kept = it->second;
  }
  auto doc = connection_store_document(connection, *secrets_, kept);
  if (!doc) return std::unexpected(json_error(doc.error()));
  // open() reads with a size limit as well, so a document over the limit is refused now instead of
  // being skipped at the next start.
  if (doc->size() > max_file_bytes_) return std::unexpected(from_store_error(file_too_large(max_file_bytes_)));
  // A depth of exactly kMaxStoredNesting is still accepted.
  if (const std::size_t nesting = core::json_text_nesting(*doc); nesting > kMaxStoredNesting)
    return std::unexpected(from_store_error(nested_too_deep(nesting)));
  auto tmp = target;
  tmp += ".tmp";
  auto written = replace_file(target, tmp, *doc);
  if (!written) return std::unexpected(from_store_error(written.error()));
  // Runs only after the file has been replaced: if the write failed, the kept secrets are still
  // needed.
  if (!kept.empty()) {
    // A kept secret whose member now holds a new value, or is gone, was replaced by this save.
    std::erase_if(kept, [&](const KeptSecret& k) {
      // A kept secret stays only while its member is still present as an empty text, which is the
      // case in which its sealed form has just been written back.
      const core::JsonValue& object = k.in_settings ? connection.settings : connection.connection;
      auto it = object.is_object() ? object.find(k.key) : object.end();
      return !object.is_object() || it == object.end() || !it->is_string() ||
             !it->get_ref<const std::string&>().empty();
    });
    std::lock_guard lock(mutex_);
    if (kept.empty())
      kept_secrets_.erase(connection.id);
    else
      kept_secrets_.insert_or_assign(connection.id, std::move(kept));
  }
  return {};
}

std::vector<UnreadableSecret> ConnectionStore::unreadable_secrets() const {
  std::vector<UnreadableSecret> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, kept] : kept_secrets_) {
    auto c = connections_.find(id);
    for (const auto& k : kept)
      out.push_back(UnreadableSecret{id, c == connections_.end() ? std::string() : c->second.name, k.key, k.reason});
  }
  return out;
}

std::expected<void, ConnectionStoreError> ConnectionStore::remove_file(const std::string& id) const {
  auto path = file_path(id);
  // Reported as success although the file stays where it is.
  if (is_skipped(path)) return {};
  {
    // The file of an id that is not stored belongs to another record (a file
    // whose record has another id, or the shared file of unsafe ids): keep it.
    std::lock_guard lock(mutex_);
    if (!connections_.contains(id)) return {};
  }
  // A file that is already gone counts as removed. Any other failure returns before the kept
  // secrets are dropped.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error(os_error_text(errno)));
  std::lock_guard lock(mutex_);
  // Only the kept secrets are dropped here; the connection stays in memory until it is taken out
  // elsewhere.
  kept_secrets_.erase(id);
  return {};
}

std::expected<core::Connection, ConnectionStoreError> ConnectionStore::add(core::Connection connection) {
  // Overwrites the times the connection came with, so an imported one starts with both set to now.
  connection.created_at = now_ms();
  connection.updated_at = connection.created_at;
  if (auto w = write_file(connection); !w) return std::unexpected(w.error());
  std::lock_guard lock(mutex_);
  // Reached only once the file is written. A connection with the same id is replaced.
  connections_.insert_or_assign(connection.id, connection);
  return connection;
}

std::vector<ConnectionSummary> ConnectionStore::summaries() const {
  std::vector<ConnectionSummary> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(connections_.size());
    for (const auto& [id, c] : connections_) out.push_back(summarize_connection(c, *registry_));
  }
  // Sorted after the lock is released, since the summaries are copies. The most recently updated
  // come first, and equal times keep the order of the map.
  std::stable_sort(out.begin(), out.end(),
                   [](const ConnectionSummary& a, const ConnectionSummary& b) { return a.updatedAt > b.updatedAt; });
  return out;
}

}  // namespace korvidane::host
