#include "host/runtime_store.hpp"

#include <unistd.h>
#include <atomic>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/json.hpp"
#include "host/data_dir.hpp"

namespace korvidane::host {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kFolderSuffix = ".d";
constexpr std::string_view kJsonSuffix = ".json";
constexpr std::string_view kTmpSuffix = ".tmp";
// Escaped key names longer than this keep a prefix and a hash of the key, well
// inside the 255 bytes a file name may have.
constexpr std::size_t kKeyNameLimit = 120;
constexpr std::size_t kKeyNamePrefix = 100;

std::string store_tmp_name(const std::string& file_name) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}.{}-{}.tmp", file_name, ::getpid(), counter.fetch_add(1));
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

RuntimeStore::Element share(json value) { return std::make_shared<const json>(std::move(value)); }

}  // namespace

std::string namespace_folder_name(std::string_view ns) {
  std::string name = store_file_name(ns);
  name.resize(name.size() - kJsonSuffix.size());
  name += kFolderSuffix;
  return name;
}

std::string key_file_name(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (unsigned char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (out.size() > kKeyNameLimit) {
    std::size_t cut = kKeyNamePrefix;
    // Never cut an escape in two.
    if (out[cut - 1] == '%')
      cut -= 1;
    else if (out[cut - 2] == '%')
      cut -= 2;
    out.resize(cut);
    out += fmt::format("~{:016x}", fnv1a(key));
  }
  out += kJsonSuffix;
  return out;
}

std::expected<std::unique_ptr<RuntimeStore>, StoreError> RuntimeStore::open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(StoreError::io(os_error_text(ec.value())));
  std::unique_ptr<RuntimeStore> store(new RuntimeStore(dir));

  struct OldFile {
    fs::path path;
    std::string ns;
    std::map<std::string, json> members;
  };
  std::vector<OldFile> old_files;
  std::vector<fs::path> folders;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(StoreError::io(os_error_text(ec.value())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(StoreError::io(os_error_text(ec.value())));
    const auto& path = it->path();
    const std::string file_name = path.filename().string();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      if (file_name.ends_with(kFolderSuffix)) folders.push_back(path);
      continue;
    }
    // ".json" is the file of the empty namespace (a name with no stem of its own).
    if (!file_name.ends_with(kJsonSuffix)) continue;
    const std::string stem = file_name.substr(0, file_name.size() - kJsonSuffix.size());
    if (!is_valid_utf8(stem)) continue;
    auto text = read_text_file(path);
    if (!text) {
      log_line(fmt::format("skipped {}: {}", path.string(), text.error().to_string()));
      store->skipped_files_.insert(file_name);
      continue;
    }
    auto parsed = core::parse_json(*text);
    if (!parsed || !parsed->is_object()) {
      log_line(fmt::format("skipped {}: not a JSON object", path.string()));
      store->skipped_files_.insert(file_name);
      continue;
    }
    OldFile old{path, stem, {}};
    for (auto& [k, v] : parsed->items()) old.members.emplace(k, std::move(v));
    old_files.push_back(std::move(old));
  }
  if (ec) return std::unexpected(StoreError::io(os_error_text(ec.value())));

  for (const auto& folder : folders) {
    const std::string folder_name = folder.filename().string();
    const std::string ns = folder_name.substr(0, folder_name.size() - kFolderSuffix.size());
    if (!is_valid_utf8(ns)) continue;
    std::error_code fec;
    for (fs::directory_iterator f(folder, fec), end; !fec && f != end; f.increment(fec)) {
      const auto& path = f->path();
      const std::string file_name = path.filename().string();
      std::error_code type_ec;
      if (!f->is_regular_file(type_ec)) continue;
      if (file_name.ends_with(kTmpSuffix)) {
        std::error_code rec;
        if (fs::remove(path, rec)) log_line(fmt::format("removed {}, left by an interrupted save", path.string()));
        continue;
      }
      if (!file_name.ends_with(kJsonSuffix)) continue;
      auto skip = [&](std::string_view why) {
        log_line(fmt::format("skipped {}: {}", path.string(), why));
        store->skipped_files_.insert(folder_name + "/" + file_name);
      };
      auto text = read_text_file(path);
      if (!text) {
        skip(text.error().to_string());
        continue;
      }
      auto parsed = core::parse_json(*text);
      if (!parsed || !parsed->is_object() || !parsed->contains("key") || !(*parsed)["key"].is_string() ||
          !parsed->contains("value")) {
        skip("not a stored key");
        continue;
      }
      std::string key = (*parsed)["key"].get<std::string>();
      if (key_file_name(key) != file_name) {
        skip("its name is not the name of its key");
        continue;
      }
      store->namespaces_[ns][std::move(key)] = make_slot(std::move((*parsed)["value"]));
    }
    if (fec) return std::unexpected(StoreError::io(os_error_text(fec.value())));
  }

  // The old files' members fill what the key files do not hold, and are moved
  // into key files; the old file goes once every member is stored.
  for (auto& old : old_files) {
    auto& ns = store->namespaces_[old.ns];
    std::vector<std::string> moved;
    for (auto& [k, v] : old.members) {
      if (ns.contains(k)) continue;
      ns.emplace(k, make_slot(std::move(v)));
      moved.push_back(k);
    }
    const std::string folder_name = namespace_folder_name(old.ns);
    const fs::path folder = dir / folder_name;
    std::error_code mkdir_ec;
    fs::create_directories(folder, mkdir_ec);
    bool stored = !mkdir_ec;
    for (const auto& k : moved) {
      if (!stored) break;
      const std::string file_name = key_file_name(k);
      auto file = store->key_file(folder_name + "/" + file_name);
      std::lock_guard guard(file->mutex);
      auto written = store->write_key(*file, folder, file_name, k, ns.at(k));
      if (!written) {
        log_line(fmt::format("kept {}: {}", old.path.string(), written.error().to_string()));
        stored = false;
      }
    }
    std::error_code rm_ec;
    if (stored && fs::remove(old.path, rm_ec))
      log_line(fmt::format("moved {} into {}", old.path.string(), folder.string()));
  }
  return store;
}

std::optional<json> RuntimeStore::get(const std::string& ns, const std::string& key) const {
  auto value = get_shared(ns, key);
  if (!value) return std::nullopt;
  return *value;
}

std::shared_ptr<const json> RuntimeStore::get_shared(const std::string& ns, const std::string& key) const {
  std::vector<Element> elements;
  {
    std::lock_guard lock(mutex_);
    auto n = namespaces_.find(ns);
    if (n == namespaces_.end()) return nullptr;
    auto k = n->second.find(key);
    if (k == n->second.end()) return nullptr;
    if (k->second.whole) return k->second.whole;
    elements = k->second.elements;
  }
  json array = json::array();
  auto& list = array.get_ref<json::array_t&>();
  list.reserve(elements.size());
  for (const auto& e : elements) list.push_back(*e);
  return share(std::move(array));
}

RuntimeStore::StoredList RuntimeStore::get_list(const std::string& ns, const std::string& key) const {
  std::lock_guard lock(mutex_);
  StoredList out;
  auto n = namespaces_.find(ns);
  if (n == namespaces_.end()) return out;
  auto k = n->second.find(key);
  if (k == n->second.end()) return out;
  out.present = true;
  out.array = !k->second.whole;
  if (out.array) out.elements = k->second.elements;
  return out;
}

std::shared_ptr<RuntimeStore::KeyFile> RuntimeStore::key_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto& slot = key_files_[path];
  if (!slot) slot = std::make_shared<KeyFile>();
  return slot;
}

RuntimeStore::Slot RuntimeStore::make_slot(json value) {
  Slot slot;
  if (value.is_array()) {
    auto& list = value.get_ref<json::array_t&>();
    slot.elements.reserve(list.size());
    for (auto& e : list) slot.elements.push_back(share(std::move(e)));
  } else {
    slot.whole = share(std::move(value));
  }
  return slot;
}

std::expected<void, StoreError> RuntimeStore::set(const std::string& ns, const std::string& key, json value) {
  return store(ns, key, make_slot(std::move(value)));
}

std::expected<void, StoreError> RuntimeStore::set_list(const std::string& ns, const std::string& key,
                                                       std::vector<Element> elements) {
  Slot slot;
  slot.elements = std::move(elements);
  return store(ns, key, std::move(slot));
}

std::expected<void, StoreError> RuntimeStore::store(const std::string& ns, const std::string& key, Slot slot) {
  const std::string folder_name = namespace_folder_name(ns);
  const std::string file_name = key_file_name(key);
  const std::string rel = folder_name + "/" + file_name;
  auto file = key_file(rel);
  std::lock_guard file_guard(file->mutex);
  Slot replaced;
  std::string refused;
  {
    std::lock_guard lock(mutex_);
    Slot& stored = namespaces_[ns][key];
    replaced = std::exchange(stored, slot);
    const std::string old_file = store_file_name(ns);
    if (skipped_files_.contains(old_file))
      refused = old_file;
    else if (skipped_files_.contains(rel))
      refused = rel;
  }
  // A large replaced value is freed outside the store's lock.
  replaced = Slot{};
  if (!refused.empty()) {
    return std::unexpected(
        StoreError::io(fmt::format("{} could not be read at start and is kept unchanged", (dir_ / refused).string())));
  }
  const fs::path folder = dir_ / folder_name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(StoreError::io(os_error_text(ec.value())));
  return write_key(*file, folder, file_name, key, slot);
}

std::expected<void, StoreError> RuntimeStore::write_key(KeyFile& file, const fs::path& folder,
                                                        const std::string& file_name, const std::string& key,
                                                        const Slot& slot) {
  // The pretty text of {"key": …, "value": …}, built from the parts; an
  // element's text is kept as it stands in the file, four spaces deep.
  std::string bytes = "{\n  \"key\": ";
  core::append_json_string(bytes, key);
  bytes += ",\n  \"value\": ";
  if (slot.whole) {
    core::append_pretty(bytes, *slot.whole, 2);
    file.texts.clear();
  } else if (slot.elements.empty()) {
    bytes += "[]";
    file.texts.clear();
  } else {
    decltype(file.texts) texts;
    texts.reserve(slot.elements.size());
    for (const Element& e : slot.elements) {
      if (texts.contains(e.get())) continue;
      std::string text;
      if (auto kept = file.texts.find(e.get()); kept != file.texts.end()) {
        text = std::move(kept->second.second);
      } else {
        core::append_pretty(text, *e, 4);
      }
      texts.emplace(e.get(), std::pair{e, std::move(text)});
    }
    std::size_t size = bytes.size() + 8;
    for (const Element& e : slot.elements) size += texts.at(e.get()).second.size() + 6;
    bytes.reserve(size);
    bytes += "[";
    for (std::size_t i = 0; i < slot.elements.size(); ++i) {
      bytes += i == 0 ? "\n    " : ",\n    ";
      bytes += texts.at(slot.elements[i].get()).second;
    }
    bytes += "\n  ]";
    file.texts = std::move(texts);
  }
  bytes += "\n}";
  return replace_file(folder / file_name, folder / store_tmp_name(file_name), bytes);
}

McpConfig RuntimeStore::mcp_config() const {
  if (auto stored = get("__app__", "mcp")) {
    if (auto config = mcp_config_from_json(*stored)) return *config;
  }
  return McpConfig{};
}

}  // namespace korvidane::host
