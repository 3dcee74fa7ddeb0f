#pragma once
// The runtime store: namespace -> key -> JSON value, one pretty JSON file per
// namespace in its folder.
//
// Each stored value keeps the pretty text it has in its namespace's file, so
// that a save serialises only the value that changed. A value stored as a list
// (set_list) keeps the text of each element apart: a list that gains one
// element costs the text of that element.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/mcp_config.hpp"
#include "host/store_files.hpp"

namespace korvidane::host {

class RuntimeStore {
 public:
  using SharedJson = std::shared_ptr<const nlohmann::json>;

  // A stored value seen as a list of shared elements.
  struct List {
    bool present = false;   // a value is stored under the key
    bool is_array = false;  // and it is a JSON array (else elements is empty)
    std::vector<SharedJson> elements;
  };

  // Creates the folder and loads every "<namespace>.json" holding a JSON object.
  // A file that cannot be read or is not such an object is skipped with a line on
  // standard error and is never overwritten afterwards.
  static std::expected<std::unique_ptr<RuntimeStore>, StoreError> open(const std::filesystem::path& dir);
  ~RuntimeStore();

  std::optional<nlohmann::json> get(const std::string& ns, const std::string& key) const;
  // The stored value itself, shared and never changed (a set stores a new one);
  // null when nothing is stored. Spares large values the copy of get.
  SharedJson get_shared(const std::string& ns, const std::string& key) const;
  // The elements of the stored array, shared and never changed; an element
  // handed back to set_list unchanged keeps its stored text.
  List get_list(const std::string& ns, const std::string& key) const;

  // Stores the value in memory (it stays there even when the write fails) and
  // rewrites the namespace's file. Writes of one file are serialized from the
  // change in memory to the final rename, so the file always ends up with the
  // latest content.
  std::expected<void, StoreError> set(const std::string& ns, const std::string& key, nlohmann::json value);
  // Stores the array of these elements as set does.
  std::expected<void, StoreError> set_list(const std::string& ns, const std::string& key,
                                           std::vector<SharedJson> elements);

  // The stored MCP settings, or the defaults when none are stored or readable.
  McpConfig mcp_config() const;

  const std::filesystem::path& dir() const noexcept { return dir_; }

  // A stored value with its kept text; opaque outside the store.
  struct Node;

 private:
  using NodePtr = std::shared_ptr<Node>;
  using Members = std::map<std::string, NodePtr>;

  explicit RuntimeStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::shared_ptr<std::mutex> file_lock(const std::string& file_name);
  NodePtr find_node(const std::string& ns, const std::string& key) const;
  std::expected<void, StoreError> store_node(const std::string& ns, const std::string& key, NodePtr node);

  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  // Mutable: get_list may turn a stored array into its list form (the value
  // stays the same).
  mutable std::map<std::string, Members> namespaces_;
  std::set<std::string> skipped_files_;
  std::map<std::string, std::shared_ptr<std::mutex>> file_locks_;
};

}  // namespace korvidane::host
