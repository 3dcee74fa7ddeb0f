#pragma once
// The latest-value store of sessions that deliver events instead of polling:
// messages update it as they arrive, each cycle reads every variable from it.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/io_types.hpp"
#include "core/json.hpp"

namespace korvidane::core {

class EventCache {
 public:
  // Adds a name with the value null; a name already known changes nothing.
  void register_name(std::string_view name);

  // Stores the value of a registered name unless it equals the stored one
  // (JSON equality, where 1 and 1.0 differ); other names are ignored.
  void set(std::string_view name, const JsonValue& value);

  // One good result per registered name, in registration order.
  std::vector<PollValue> snapshot() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<SharedName> names_;
  std::unordered_map<std::string, JsonValue, Hash, std::equal_to<>> values_;
};

}  // namespace korvidane::core
