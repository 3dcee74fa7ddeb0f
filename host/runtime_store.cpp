#include "host/runtime_store.hpp"

#include <unistd.h>
#include <atomic>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "host/data_dir.hpp"
#include "host/json_text.hpp"

namespace korvidane::host {

namespace {

std::string unique_tmp_name(const std::string& file_name) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}.{}-{}.tmp", file_name, ::getpid(), counter.fetch_add(1));
}

}  // namespace

std::expected<std::unique_ptr<RuntimeStore>, StoreError> RuntimeStore::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StoreError::io(os_error_text(ec.value())));
  std::unique_ptr<RuntimeStore> store(new RuntimeStore(dir));
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(StoreError::io(os_error_text(ec.value())));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(StoreError::io(os_error_text(ec.value())));
    const auto& path = it->path();
    const std::string file_name = path.filename().string();
    // ".json" is the file of the empty namespace (a name with no stem of its own).
    const bool empty_namespace = file_name == ".json";
    if (!empty_namespace && path.extension().string() != ".json") continue;
    const std::string stem = empty_namespace ? std::string() : path.stem().string();
    if ((!empty_namespace && stem.empty()) || !is_valid_utf8(stem)) continue;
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
    auto& ns = store->namespaces_[stem];
    for (auto& [k, v] : parsed->items()) ns[k] = std::make_shared<const nlohmann::json>(std::move(v));
  }
  if (ec) return std::unexpected(StoreError::io(os_error_text(ec.value())));
  return store;
}

std::optional<nlohmann::json> RuntimeStore::get(const std::string& ns, const std::string& key) const {
  auto value = get_shared(ns, key);
  if (!value) return std::nullopt;
  return *value;
}

std::shared_ptr<const nlohmann::json> RuntimeStore::get_shared(const std::string& ns, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto n = namespaces_.find(ns);
  if (n == namespaces_.end()) return nullptr;
  auto k = n->second.find(key);
  if (k == n->second.end()) return nullptr;
  return k->second;
}

std::shared_ptr<std::mutex> RuntimeStore::file_lock(const std::string& file_name) {
  std::lock_guard lock(mutex_);
  auto& slot = file_locks_[file_name];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::expected<void, StoreError> RuntimeStore::set(const std::string& ns, const std::string& key, nlohmann::json value) {
  const std::string file_name = store_file_name(ns);
  auto write_lock = file_lock(file_name);
  std::lock_guard file_guard(*write_lock);
  // The members are shared, not copied: a large value costs its text only.
  auto stored = std::make_shared<const nlohmann::json>(std::move(value));
  std::vector<std::pair<std::string, std::shared_ptr<const nlohmann::json>>> members;
  std::shared_ptr<const nlohmann::json> replaced;
  bool skipped = false;
  {
    std::lock_guard lock(mutex_);
    auto& map = namespaces_[ns];
    replaced = std::exchange(map[key], stored);
    members.reserve(map.size());
    for (const auto& [k, v] : map) members.emplace_back(k, v);
    skipped = skipped_files_.contains(file_name);
  }
  replaced.reset();
  if (skipped) {
    return std::unexpected(StoreError::io(
        fmt::format("{} could not be read at start and is kept unchanged", (dir_ / file_name).string())));
  }
  // The pretty text of the namespace object, built member by member: a
  // member's own pretty text nests by two more spaces after each line break
  // (strings hold no raw line breaks).
  std::string bytes = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto text = pretty_json(*members[i].second);
    if (!text) return std::unexpected(StoreError::json(text.error()));
    bytes += i == 0 ? "\n  " : ",\n  ";
    core::append_json_string(bytes, members[i].first);
    bytes += ": ";
    bytes.reserve(bytes.size() + text->size() + text->size() / 16);
    for (char c : *text) {
      bytes.push_back(c);
      if (c == '\n') bytes += "  ";
    }
  }
  bytes += "\n}";
  return replace_file(dir_ / file_name, dir_ / unique_tmp_name(file_name), bytes);
}

McpConfig RuntimeStore::mcp_config() const {
  if (auto stored = get("__app__", "mcp")) {
    if (auto config = mcp_config_from_json(*stored)) return *config;
  }
  return McpConfig{};
}

}  // namespace korvidane::host
