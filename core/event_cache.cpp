/*
 * Holds the latest value of each registered name: a vector keeps the registration order, a hash
 * map the values.
 */
#include "core/event_cache.hpp"

#include <memory>

namespace korvidane::core {

void EventCache::register_name(std::string_view name) {
  if (values_.find(name) != values_.end()) return;
  names_.push_back(std::make_shared<const std::string>(name));
  values_.emplace(std::string(name), JsonValue(nullptr));
}

void EventCache::set(std::string_view name, const JsonValue& value) {
  auto it = values_.find(name);
  if (it == values_.end()) return;
  if (!json_identical(it->second, value)) it->second = value;
}

std::vector<PollValue> EventCache::snapshot() const {
  std::vector<PollValue> out;
  out.reserve(names_.size());
  // The find needs no end check: register_name fills both containers together and nothing erases
  // from either.
  for (const SharedName& name : names_) out.push_back(PollValue::good(name, values_.find(*name)->second));
  return out;
}

}  // namespace korvidane::core
