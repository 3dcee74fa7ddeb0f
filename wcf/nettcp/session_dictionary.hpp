#pragma once
// The strings a server announces on one connection for binary XML names and
// texts; string i is referred to by the odd id 2i+1. Grows for the life of the
// connection and is never cleared.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace korvidane::wcf {

class SessionDictionary {
 public:
  // Caps what a peer can make us keep for one connection.
  static constexpr std::size_t kMaxStrings = 1u << 20;
  static constexpr std::size_t kMaxBytes = 64u << 20;

  // Adds the string unless an equal one is known; false when the caps are reached.
  bool add(std::string text);
  std::optional<std::string_view> at(std::size_t index) const;
  std::size_t size() const { return strings_.size(); }
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::vector<std::string> strings_;
  std::unordered_set<std::string> known_;
  std::size_t bytes_ = 0;
};

}  // namespace korvidane::wcf
