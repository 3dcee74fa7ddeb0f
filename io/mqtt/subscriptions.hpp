#pragma once
// One client's subscriptions: topic filters with their granted QoS, kept as a tree
// of topic levels. Finding the best grant for a topic walks the topic's levels and
// the "+" and "#" branches met on the way, and adding or removing a filter walks the
// filter's levels: neither looks at the other filters. The tree's nodes sit in one
// table and its edges in one ordered map, so that no operation recurses, however
// many levels a filter has.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvidane::io::mqtt {

class Subscriptions {
 public:
  Subscriptions();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contains(std::string_view filter) const;
  /// Adds `filter` or sets the QoS it already has.
  void set(std::string_view filter, std::uint8_t qos);
  /// False when `filter` was not there.
  bool remove(std::string_view filter);
  /// The highest QoS granted by a filter matching `topic`, or -1 when none matches.
  /// Wildcards at the first level never match a topic starting with "$"; "a/#"
  /// matches "a".
  int best_grant(std::string_view topic) const;

 private:
  static constexpr std::uint32_t kRoot = 0;
  struct Node {
    std::uint32_t parent = 0;
    std::uint32_t children = 0;
    std::uint32_t plus = 0;  // the "+" and "#" children, found without a look-up
    std::uint32_t hash = 0;
    int qos = -1;  // a filter ends here with this grant
    std::string level;
  };
  struct Edge {
    std::uint32_t parent;
    std::string level;
  };
  struct EdgeView {
    std::uint32_t parent;
    std::string_view level;
  };
  struct EdgeLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.parent != b.parent) return a.parent < b.parent;
      return std::string_view(a.level) < std::string_view(b.level);
    }
  };

  std::uint32_t child(std::uint32_t node, std::string_view level) const;
  std::uint32_t find(std::string_view filter) const;  // 0 (the root) when absent
  std::uint32_t make_child(std::uint32_t node, std::string_view level);

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> free_;
  std::map<Edge, std::uint32_t, EdgeLess> edges_;
  std::size_t size_ = 0;
};

}  // namespace korvidane::io::mqtt
