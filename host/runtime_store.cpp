#include "host/runtime_store.hpp"

#include <unistd.h>
#include <atomic>
#include <system_error>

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
    for (auto& [k, v] : parsed->items()) ns[k] = v;
  }
  if (ec) return std::unexpected(StoreError::io(os_error_text(ec.value())));
  return store;
}

std::optional<nlohmann::json> RuntimeStore::get(const std::string& ns, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto n = namespaces_.find(ns);
  if (n == namespaces_.end()) return std::nullopt;
  auto k = n->second.find(key);
  if (k == n->second.end()) return std::nullopt;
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
  nlohmann::json copy = nlohmann::json::object();
  bool skipped = false;
  {
    std::lock_guard lock(mutex_);
    auto& map = namespaces_[ns];
    map[key] = std::move(value);
    for (const auto& [k, v] : map) copy[k] = v;
    skipped = skipped_files_.contains(file_name);
  }
  if (skipped) {
    return std::unexpected(StoreError::io(
        fmt::format("{} could not be read at start and is kept unchanged", (dir_ / file_name).string())));
  }
  auto bytes = pretty_json(copy);
  if (!bytes) return std::unexpected(StoreError::json(bytes.error()));
  return replace_file(dir_ / file_name, dir_ / unique_tmp_name(file_name), *bytes);
}

McpConfig RuntimeStore::mcp_config() const {
  if (auto stored = get("__app__", "mcp")) {
    if (auto config = mcp_config_from_json(*stored)) return *config;
  }
  return McpConfig{};
}

}  // namespace korvidane::host
