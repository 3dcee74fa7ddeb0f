#pragma once
// The runtime store: namespace -> key -> JSON value, one pretty JSON file per
// namespace in its folder.
//
// A namespace's file is read when the namespace is first used (the store
// opens without reading any), and it is read into an index rather than into
// values: a value that is an array is held as a list of elements, and an
// element that is an object keeps its arrays in the file (see
// stored_value.hpp). A recording of a million items is listed from its
// index. A save leaves the file's bytes as they are up to its first
// change; a small change near the end of a large file (a snapshot beside a
// large recording) is written over the file's end in place through a redo
// journal (store_journal.hpp), anything else into a new file that copies the
// bytes of every element it did not change from the old one.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/mcp_config.hpp"
#include "host/store_files.hpp"
#include "host/stored_value.hpp"

namespace korvidane::host {

class RuntimeStore {
 public:
  using SharedJson = host::SharedJson;

  // A stored value seen as a list of elements.
  struct List {
    bool present = false;   // a value is stored under the key
    bool is_array = false;  // and it is a JSON array (else elements is empty)
    std::vector<ElementPtr> elements;
  };

  // Creates the folder and reads the application's own namespace ("__app__").
  // Any other namespace's file is read on first use; one that cannot be read,
  // is larger than `max_file_bytes` or is not a JSON object is then skipped
  // with a line on standard error and is never overwritten afterwards.
  static std::expected<std::unique_ptr<RuntimeStore>, StoreError> open(
      const std::filesystem::path& dir, std::uint64_t max_file_bytes = kMaxRuntimeFileBytes);
  ~RuntimeStore();

  // A copy of the stored value, its arrays read from the file.
  std::optional<nlohmann::json> get(const std::string& ns, const std::string& key) const;
  // The elements of the stored array, shared and never changed; an element
  // handed back to set_list unchanged is copied through by the next save.
  List get_list(const std::string& ns, const std::string& key) const;

  // Stores the value in memory (it stays there even when the write fails) and
  // rewrites the namespace's file. Writes of one file are serialized from the
  // change in memory to the final rename, so the file always ends up with the
  // latest content. A change the store could not read back (a file larger
  // than it reads, a value nested deeper than it reads in the file) is
  // refused, and then not kept in memory either.
  std::expected<void, StoreError> set(const std::string& ns, const std::string& key, nlohmann::json value);
  // Stores the array of these elements as set does.
  std::expected<void, StoreError> set_list(const std::string& ns, const std::string& key,
                                           std::vector<ElementPtr> elements);

  // The stored MCP settings, or the defaults when none are stored or readable.
  McpConfig mcp_config() const;

  const std::filesystem::path& dir() const noexcept { return dir_; }

  // One key's value and one namespace's state; opaque outside the store.
  struct Slot;
  struct Namespace;

 private:
  using SlotPtr = std::shared_ptr<const Slot>;

  RuntimeStore(std::filesystem::path dir, std::uint64_t max_file_bytes)
      : dir_(std::move(dir)), max_file_bytes_(max_file_bytes) {}
  std::shared_ptr<Namespace> loaded(const std::string& ns) const;
  SlotPtr find_slot(const std::string& ns, const std::string& key) const;
  std::expected<void, StoreError> store_slot(const std::string& ns, const std::string& key, SlotPtr slot);

  std::filesystem::path dir_;
  std::uint64_t max_file_bytes_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<Namespace>> namespaces_;
  mutable std::map<std::string, std::shared_ptr<std::mutex>> file_locks_;  // a write lock per file name
};

}  // namespace korvidane::host
