#include "io/mqtt/subscriptions.hpp"

#include <algorithm>

namespace korvidane::io::mqtt {

namespace {

// The levels of a topic or filter, one at a time; an empty text is one empty level.
class Levels {
 public:
  explicit Levels(std::string_view text) : text_(text) {}
  bool done() const { return done_; }
  std::string_view next() {
    const auto slash = text_.find('/');
    const std::string_view level = text_.substr(0, slash);
    if (slash == std::string_view::npos) {
      done_ = true;
      text_ = {};
    } else {
      text_.remove_prefix(slash + 1);
    }
    return level;
  }

 private:
  std::string_view text_;
  bool done_ = false;
};

constexpr std::uint32_t kNone = 0;  // the root is never anyone's child

}  // namespace

Subscriptions::Subscriptions() : nodes_(1) {}

std::uint32_t Subscriptions::child(std::uint32_t node, std::string_view level) const {
  const auto it = edges_.find(EdgeView{node, level});
  return it == edges_.end() ? kNone : it->second;
}

std::uint32_t Subscriptions::find(std::string_view filter) const {
  std::uint32_t node = kRoot;
  for (Levels levels(filter); !levels.done();) {
    node = child(node, levels.next());
    if (node == kNone) return kNone;
  }
  return node;
}

bool Subscriptions::contains(std::string_view filter) const {
  const auto node = find(filter);
  return node != kNone && nodes_[node].qos >= 0;
}

std::uint32_t Subscriptions::make_child(std::uint32_t node, std::string_view level) {
  if (const auto found = child(node, level); found != kNone) return found;
  std::uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    id = static_cast<std::uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  nodes_[id] = Node{node, 0, 0, 0, -1, std::string(level)};
  ++nodes_[node].children;
  if (level == "+") nodes_[node].plus = id;
  if (level == "#") nodes_[node].hash = id;
  edges_.emplace(Edge{node, std::string(level)}, id);
  return id;
}

void Subscriptions::set(std::string_view filter, std::uint8_t qos) {
  std::uint32_t node = kRoot;
  for (Levels levels(filter); !levels.done();) node = make_child(node, levels.next());
  if (nodes_[node].qos < 0) ++size_;
  nodes_[node].qos = qos;
}

bool Subscriptions::remove(std::string_view filter) {
  std::uint32_t node = find(filter);
  if (node == kNone || nodes_[node].qos < 0) return false;
  nodes_[node].qos = -1;
  --size_;
  // Nodes left with neither a filter nor children go, up towards the root.
  while (node != kRoot && nodes_[node].qos < 0 && nodes_[node].children == 0) {
    Node& gone = nodes_[node];
    edges_.erase(edges_.find(EdgeView{gone.parent, gone.level}));
    const std::uint32_t parent = gone.parent;
    --nodes_[parent].children;
    if (nodes_[parent].plus == node) nodes_[parent].plus = kNone;
    if (nodes_[parent].hash == node) nodes_[parent].hash = kNone;
    gone.level.clear();
    gone.level.shrink_to_fit();
    free_.push_back(node);
    node = parent;
  }
  return true;
}

int Subscriptions::best_grant(std::string_view topic) const {
  if (size_ == 0) return -1;
  int best = -1;
  const bool system = !topic.empty() && topic.front() == '$';
  // The nodes the levels read so far lead to; "+" branches make it more than one.
  // Kept for the thread's next call, so that matching allocates nothing.
  thread_local std::vector<std::uint32_t> here;
  thread_local std::vector<std::uint32_t> next;
  here.assign(1, kRoot);
  bool first = true;
  for (Levels levels(topic); !levels.done() && !here.empty(); first = false) {
    const std::string_view level = levels.next();
    next.clear();
    const bool wildcards = !(first && system);
    for (const auto node : here) {
      if (wildcards) {
        if (const auto hash = nodes_[node].hash; hash != kNone) best = std::max(best, nodes_[hash].qos);
        if (const auto plus = nodes_[node].plus; plus != kNone) next.push_back(plus);
      }
      // A topic's level spelled "+" or "#" is no wildcard; the wildcard branches were taken above.
      if (wildcards && (level == "+" || level == "#")) continue;
      if (const auto exact = child(node, level); exact != kNone) next.push_back(exact);
    }
    here.swap(next);
  }
  for (const auto node : here) {
    best = std::max(best, nodes_[node].qos);
    // "a/#" matches "a" itself.
    if (const auto hash = nodes_[node].hash; hash != kNone) best = std::max(best, nodes_[hash].qos);
  }
  return best;
}

}  // namespace korvidane::io::mqtt
