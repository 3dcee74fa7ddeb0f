#pragma once
// The runtime store: namespace -> key -> JSON value.
//
// On disk each namespace has a folder "<namespace>.d" holding one file per key,
// "<escaped key>.json" = {"key": <key>, "value": <value>} in pretty JSON, so a
// change rewrites only the key it changes. An array is kept in memory as its
// elements, each shared on its own; the text of an element already written is
// kept, so a list that gains one element serialises only that element. Every
// file is replaced atomically (temporary file, fsync, rename).
//
// The earlier layout, one "<namespace>.json" file holding the whole namespace,
// is still read: its keys are written out as key files at open and the old file
// is removed once all of them are stored. A key file written later always wins
// over the old file's member of the same key.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/mcp_config.hpp"
#include "host/store_files.hpp"

namespace korvidane::host {

class RuntimeStore {
 public:
  using Element = std::shared_ptr<const nlohmann::json>;

  // What a key holds, seen as a list.
  struct StoredList {
    bool present = false;
    bool array = false;             // the value is an array
    std::vector<Element> elements;  // its elements, when it is one
  };

  // Creates the folder and loads both layouts. A file that cannot be read or is
  // not what it should be is skipped with a line on standard error and is never
  // overwritten afterwards: an old namespace file keeps its whole namespace from
  // being saved, a key file its key. Temporary files left by an interrupted save
  // are removed.
  static std::expected<std::unique_ptr<RuntimeStore>, StoreError> open(const std::filesystem::path& dir);

  std::optional<nlohmann::json> get(const std::string& ns, const std::string& key) const;
  // The stored value, shared and never changed (a set stores a new one); null
  // when nothing is stored. An array is put together from its elements.
  std::shared_ptr<const nlohmann::json> get_shared(const std::string& ns, const std::string& key) const;
  // The stored value as a list, without copying the elements.
  StoredList get_list(const std::string& ns, const std::string& key) const;

  // Stores the value in memory (it stays there even when the write fails) and
  // rewrites the key's file. Writes of one key are serialized from the change
  // in memory to the final rename, so the file always ends up with the latest
  // value.
  std::expected<void, StoreError> set(const std::string& ns, const std::string& key, nlohmann::json value);
  // Stores an array given by its elements. Elements taken from get_list keep the
  // text they were written with: only new elements are serialised.
  std::expected<void, StoreError> set_list(const std::string& ns, const std::string& key,
                                           std::vector<Element> elements);

  // The stored MCP settings, or the defaults when none are stored or readable.
  McpConfig mcp_config() const;

  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  struct Slot {
    std::shared_ptr<const nlohmann::json> whole;  // a value that is not an array
    std::vector<Element> elements;                // else the array's elements
  };
  // One key file: its write lock and the texts of the elements it was last
  // written with (each held with its element, so an address is never reused
  // while its text is kept).
  struct KeyFile {
    std::mutex mutex;
    std::unordered_map<const nlohmann::json*, std::pair<Element, std::string>> texts;
  };

  explicit RuntimeStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // An array is split into its elements, each moved into a shared one.
  static Slot make_slot(nlohmann::json value);
  std::shared_ptr<KeyFile> key_file(const std::string& path);
  std::expected<void, StoreError> store(const std::string& ns, const std::string& key, Slot slot);
  std::expected<void, StoreError> write_key(KeyFile& file, const std::filesystem::path& folder,
                                            const std::string& file_name, const std::string& key, const Slot& slot);

  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, Slot>> namespaces_;
  std::set<std::string> skipped_files_;  // old namespace files and "<folder>/<key file>" paths
  std::map<std::string, std::shared_ptr<KeyFile>> key_files_;
};

// The folder of a namespace: "<namespace>.d", or "__invalid__.d" for a name
// that cannot be a file name.
std::string namespace_folder_name(std::string_view ns);
// The file of a key in its namespace folder: the key with every byte but
// letters, digits, "-" and "_" written as %XX, then ".json"; a long key keeps a
// prefix and a hash of the whole key.
std::string key_file_name(std::string_view key);

}  // namespace korvidane::host
