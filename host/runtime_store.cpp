#include "host/runtime_store.hpp"

#include <unistd.h>
#include <atomic>
#include <deque>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "host/data_dir.hpp"

namespace korvidane::host {

namespace {

std::string unique_tmp_name(const std::string& file_name) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}.{}-{}.tmp", file_name, ::getpid(), counter.fetch_add(1));
}

}  // namespace

// One stored value and its text in the namespace file. A plain value is set
// at construction and never changes. A list holds its elements (each a node of
// its own) and makes its whole value from them on the first get_shared, under
// `whole_mutex`. `text` (a member's at two spaces, an element's at four)
// belongs to the file lock of the node's namespace: only a save fills it.
struct RuntimeStore::Node {
  SharedJson value;
  bool list = false;
  std::vector<NodePtr> elements;
  std::mutex whole_mutex;
  bool has_text = false;
  std::string text;
};

namespace {

using Node = RuntimeStore::Node;

std::shared_ptr<Node> element_node(RuntimeStore::SharedJson value) {
  auto node = std::make_shared<Node>();
  node->value = value ? std::move(value) : std::make_shared<const nlohmann::json>(nullptr);
  return node;
}

std::shared_ptr<Node> node_from_value(nlohmann::json&& value) {
  auto node = std::make_shared<Node>();
  node->value = std::make_shared<const nlohmann::json>(std::move(value));
  return node;
}

const std::string& node_text(Node& node, int indent) {
  if (!node.has_text) {
    // Written into a buffer the thread keeps, then copied once at its size:
    // cheaper than growing a fresh string step by step.
    thread_local std::string scratch;
    scratch.clear();
    core::append_pretty(scratch, *node.value, indent);
    node.text.assign(scratch);
    node.has_text = true;
    if (scratch.capacity() > (std::size_t{16} << 20)) std::string().swap(scratch);
  }
  return node.text;
}

// The text of a member as it stands in the namespace object, two spaces deep,
// as pieces; a list's elements are laid out as the array's items would be.
void add_member_pieces(std::vector<std::string_view>& pieces, Node& node) {
  if (!node.list) {
    pieces.push_back(node_text(node, 2));
    return;
  }
  if (node.elements.empty()) {
    pieces.push_back("[]");
    return;
  }
  pieces.push_back("[");
  for (std::size_t i = 0; i < node.elements.size(); ++i) {
    pieces.push_back(i == 0 ? "\n    " : ",\n    ");
    pieces.push_back(node_text(*node.elements[i], 4));
  }
  pieces.push_back("\n  ]");
}

}  // namespace

RuntimeStore::~RuntimeStore() = default;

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
    auto text = read_text_file(path, kMaxRuntimeFileBytes);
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
    for (auto& [k, v] : parsed->items()) ns[k] = node_from_value(std::move(v));
  }
  if (ec) return std::unexpected(StoreError::io(os_error_text(ec.value())));
  return store;
}

std::optional<nlohmann::json> RuntimeStore::get(const std::string& ns, const std::string& key) const {
  auto value = get_shared(ns, key);
  if (!value) return std::nullopt;
  return *value;
}

RuntimeStore::NodePtr RuntimeStore::find_node(const std::string& ns, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto n = namespaces_.find(ns);
  if (n == namespaces_.end()) return nullptr;
  auto k = n->second.find(key);
  if (k == n->second.end()) return nullptr;
  return k->second;
}

RuntimeStore::SharedJson RuntimeStore::get_shared(const std::string& ns, const std::string& key) const {
  auto node = find_node(ns, key);
  if (!node) return nullptr;
  if (!node->list) return node->value;
  std::lock_guard lock(node->whole_mutex);
  if (!node->value) {
    nlohmann::json whole = nlohmann::json::array();
    auto& items = whole.get_ref<nlohmann::json::array_t&>();
    items.reserve(node->elements.size());
    for (const auto& e : node->elements) items.push_back(*e->value);
    node->value = std::make_shared<const nlohmann::json>(std::move(whole));
  }
  return node->value;
}

RuntimeStore::List RuntimeStore::get_list(const std::string& ns, const std::string& key) const {
  List out;
  auto node = find_node(ns, key);
  if (!node) return out;
  out.present = true;
  if (!node->list) {
    if (!node->value->is_array()) return out;
    // Held as a list from now on, the whole value kept: the elements are
    // copied once instead of on every read.
    auto converted = std::make_shared<Node>();
    converted->list = true;
    converted->value = node->value;
    converted->elements.reserve(node->value->size());
    for (const auto& e : *node->value)
      converted->elements.push_back(element_node(std::make_shared<const nlohmann::json>(e)));
    {
      std::lock_guard lock(mutex_);
      auto n = namespaces_.find(ns);
      if (n != namespaces_.end()) {
        auto k = n->second.find(key);
        if (k != n->second.end() && k->second == node) k->second = converted;
      }
    }
    node = std::move(converted);
  }
  out.is_array = true;
  out.elements.reserve(node->elements.size());
  for (const auto& e : node->elements) out.elements.push_back(e->value);
  return out;
}

std::shared_ptr<std::mutex> RuntimeStore::file_lock(const std::string& file_name) {
  std::lock_guard lock(mutex_);
  auto& slot = file_locks_[file_name];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::expected<void, StoreError> RuntimeStore::set(const std::string& ns, const std::string& key, nlohmann::json value) {
  return store_node(ns, key, node_from_value(std::move(value)));
}

std::expected<void, StoreError> RuntimeStore::set_list(const std::string& ns, const std::string& key,
                                                       std::vector<SharedJson> elements) {
  auto node = std::make_shared<Node>();
  node->list = true;
  node->elements.reserve(elements.size());
  // Elements that are stored already bring their text along.
  std::unordered_map<const nlohmann::json*, NodePtr> stored;
  if (auto current = find_node(ns, key); current && current->list) {
    stored.reserve(current->elements.size());
    for (const auto& e : current->elements) stored.emplace(e->value.get(), e);
  }
  for (auto& e : elements) {
    auto it = stored.find(e.get());
    node->elements.push_back(it != stored.end() ? it->second : element_node(std::move(e)));
  }
  return store_node(ns, key, std::move(node));
}

std::expected<void, StoreError> RuntimeStore::store_node(const std::string& ns, const std::string& key, NodePtr node) {
  const std::string file_name = store_file_name(ns);
  auto write_lock = file_lock(file_name);
  std::lock_guard file_guard(*write_lock);
  std::vector<std::pair<std::string, NodePtr>> members;
  NodePtr replaced;
  bool skipped = false;
  {
    std::lock_guard lock(mutex_);
    auto& map = namespaces_[ns];
    replaced = std::exchange(map[key], std::move(node));
    members.reserve(map.size());
    for (const auto& [k, v] : map) members.emplace_back(k, v);
    skipped = skipped_files_.contains(file_name);
  }
  replaced.reset();
  if (skipped) {
    return std::unexpected(StoreError::io(
        fmt::format("{} could not be read at start and is kept unchanged", (dir_ / file_name).string())));
  }
  // The pretty text of the namespace object, from the members' kept texts
  // (only what changed since the last save is serialised), written piece by
  // piece.
  std::vector<std::string_view> pieces;
  std::deque<std::string> leads;  // '{\n  "key": ' and ',\n  "key": '
  try {
    if (members.empty()) pieces.push_back("{");
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::string& lead = leads.emplace_back(i == 0 ? "{\n  " : ",\n  ");
      core::append_json_string(lead, members[i].first);
      lead += ": ";
      pieces.push_back(lead);
      add_member_pieces(pieces, *members[i].second);
    }
    pieces.push_back("\n}");
  } catch (const std::exception& e) {
    return std::unexpected(StoreError::json(e.what()));
  }
  return replace_file(dir_ / file_name, dir_ / unique_tmp_name(file_name), pieces);
}

McpConfig RuntimeStore::mcp_config() const {
  if (auto stored = get("__app__", "mcp")) {
    if (auto config = mcp_config_from_json(*stored)) return *config;
  }
  return McpConfig{};
}

}  // namespace korvidane::host
