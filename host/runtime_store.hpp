#pragma once
// The runtime store: namespace -> key -> JSON value, one pretty JSON file per
// namespace in its folder.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "host/mcp_config.hpp"
#include "host/store_files.hpp"

namespace korvidane::host {

class RuntimeStore {
 public:
  // Creates the folder and loads every "<namespace>.json" holding a JSON object.
  // A file that cannot be read or is not such an object is skipped with a line on
  // standard error and is never overwritten afterwards.
  static std::expected<std::unique_ptr<RuntimeStore>, StoreError> open(const std::filesystem::path& dir);

  std::optional<nlohmann::json> get(const std::string& ns, const std::string& key) const;
  // The stored value itself, shared and never changed (a set stores a new one);
  // null when nothing is stored. Spares large values the copy of get.
  std::shared_ptr<const nlohmann::json> get_shared(const std::string& ns, const std::string& key) const;

  // Stores the value in memory (it stays there even when the write fails) and
  // rewrites the namespace's file. Writes of one file are serialized from the
  // change in memory to the final rename, so the file always ends up with the
  // latest content.
  std::expected<void, StoreError> set(const std::string& ns, const std::string& key, nlohmann::json value);

  // The stored MCP settings, or the defaults when none are stored or readable.
  McpConfig mcp_config() const;

  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  explicit RuntimeStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::shared_ptr<std::mutex> file_lock(const std::string& file_name);

  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::shared_ptr<const nlohmann::json>>> namespaces_;
  std::set<std::string> skipped_files_;
  std::map<std::string, std::shared_ptr<std::mutex>> file_locks_;
};

}  // namespace korvidane::host
