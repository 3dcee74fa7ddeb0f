#pragma once
// The connection store: every saved connection in memory, ordered by id, and one
// pretty JSON file per connection (secret settings protected) in its folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/connection.hpp"
#include "core/registry.hpp"
#include "host/connection_files.hpp"
#include "host/store_files.hpp"

namespace korvidane::host {

class SecretBox;

struct ConnectionStoreError {
  enum class Kind : std::uint8_t { Io, Json, NotFound, IoTypeChanged, UnknownIoSystem, UnknownTransport };
  Kind kind = Kind::Io;
  std::string a;  // the message, id, stored ioName, driver name or transport name
  std::string b;  // the new ioName (IoTypeChanged)

  std::string to_string() const;
};

struct ConnectionSummary {
  std::string id;
  std::string name;
  std::string ioName;
  std::string commType;
  std::string address;
  bool isServer = false;
  std::string target;
  std::uint64_t variableCount = 0;
  std::uint64_t writeCount = 0;
  std::uint64_t updatedAt = 0;
};

std::string summary_to_json_text(const ConnectionSummary& summary);

ConnectionSummary summarize_connection(const core::Connection& connection, const core::Registry& registry);

// A stored secret setting of a connection that could not be decrypted at start.
struct UnreadableSecret {
  std::string id;
  std::string name;
  std::string key;     // "password" or "private_key"
  std::string reason;  // why it could not be decrypted
};

class ConnectionStore {
 public:
  using Map = std::map<std::string, core::Connection>;

  // Loads every ".json" file of the folder. A file that cannot be read, is not
  // JSON or is not a connection even after migrating its old top-level
  // "hostname"/"port" is skipped with a line on standard error and never
  // overwritten or removed afterwards. A secret setting that cannot be decrypted
  // loads empty, and its stored form is written back by every later save of the
  // connection until the member is given a new value. A file larger than
  // `max_file_bytes` is not read, and no larger one is written.
  static std::expected<std::unique_ptr<ConnectionStore>, ConnectionStoreError> open(
      const std::filesystem::path& dir, std::shared_ptr<const core::Registry> registry,
      std::shared_ptr<SecretBox> secrets, std::uint64_t max_file_bytes = kMaxConnectionFileBytes);

  std::expected<core::Connection, ConnectionStoreError> get(const std::string& id) const;

  // Stamps both times, writes the file, then stores the record.
  std::expected<core::Connection, ConnectionStoreError> add(core::Connection connection);

  // Refuses a file the store would not read back: larger than it reads, or
  // nested deeper.
  std::expected<void, ConnectionStoreError> write_file(const core::Connection& connection) const;
  // Removes the connection's file when it exists and the id is stored.
  std::expected<void, ConnectionStoreError> remove_file(const std::string& id) const;
  std::filesystem::path file_path(const std::string& id) const;

  // The secret settings that could not be decrypted and are still kept as stored.
  std::vector<UnreadableSecret> unreadable_secrets() const;

  // Newest updatedAt first; equal times in id order.
  std::vector<ConnectionSummary> summaries() const;

  // Runs fn(map) under the store's lock; never write files inside.
  template <class F>
  decltype(auto) with_map(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(connections_);
  }

  const core::Registry& registry() const noexcept { return *registry_; }
  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  ConnectionStore(std::filesystem::path dir, std::shared_ptr<const core::Registry> registry,
                  std::shared_ptr<SecretBox> secrets, std::uint64_t max_file_bytes)
      : dir_(std::move(dir)),
        registry_(std::move(registry)),
        secrets_(std::move(secrets)),
        max_file_bytes_(max_file_bytes) {}
  bool is_skipped(const std::filesystem::path& path) const;

  std::filesystem::path dir_;
  std::shared_ptr<const core::Registry> registry_;
  std::shared_ptr<SecretBox> secrets_;
  std::uint64_t max_file_bytes_;
  mutable std::mutex mutex_;
  Map connections_;
  std::set<std::string> skipped_files_;
  // By connection id, under mutex_; saves (const) drop what a new value replaced.
  mutable std::map<std::string, std::vector<KeptSecret>> kept_secrets_;
};

}  // namespace korvidane::host
