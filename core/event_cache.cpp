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
  if (!json_strict_equal(it->second, value)) it->second = value;
}

std::vector<PollValue> EventCache::snapshot() const {
  std::vector<PollValue> out;
  out.reserve(names_.size());
  for (const SharedName& name : names_) out.push_back(PollValue::good(name, values_.find(*name)->second));
  return out;
}

bool json_strict_equal(const JsonValue& a, const JsonValue& b) {
  // nlohmann's == compares an integer and a float by value; here they differ.
  const bool a_float = a.is_number_float();
  const bool b_float = b.is_number_float();
  if (a.is_number() && b.is_number()) {
    if (a_float != b_float) return false;
    if (a_float) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // Signed against unsigned: equal only when both are the same non-negative value.
    const bool a_neg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg || b_neg) return a_neg && b_neg && a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_strict_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto jt = b.find(it.key());
      if (jt == b.end() || !json_strict_equal(it.value(), *jt)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace korvidane::core
