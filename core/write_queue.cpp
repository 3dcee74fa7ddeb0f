#include "core/write_queue.hpp"

#include <cstdint>

namespace korvidane::core {

namespace {

bool is_integer(const JsonValue& v) { return v.is_number_integer(); }  // signed or unsigned

// Two JSON integers by their mathematical value, whichever of signed and
// unsigned each is held as.
bool integers_equal(const JsonValue& a, const JsonValue& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const JsonValue& u = a_unsigned ? a : b;
  const JsonValue& s = a_unsigned ? b : a;
  const auto signed_value = s.get<std::int64_t>();
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

}  // namespace

// JSON equality where numbers keep their kind: an integer never equals a float.
bool json_equal(const JsonValue& a, const JsonValue& b) {
  if (is_integer(a) && is_integer(b)) return integers_equal(a, b);
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  if (a.is_number() || b.is_number()) return false;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;  // null, boolean, string, binary
}


bool values_equal(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() && b.is_number()) {
    // Integers exactly: above 2^53 two different integers can share a double.
    if (is_integer(a) && is_integer(b)) return integers_equal(a, b);
    return a.get<double>() == b.get<double>();
  }
  return json_equal(a, b);
}

void WriteQueue::set(const std::string& name, JsonValue value) { pending_[name] = std::move(value); }

void WriteQueue::set_all(std::vector<WriteItem> writes) {
  for (auto& w : writes) set(w.name, std::move(w.value));
}

std::vector<WriteItem> WriteQueue::take_delta() {
  std::vector<WriteItem> delta;
  auto pending = std::move(pending_);
  pending_.clear();
  delta.reserve(pending.size());
  for (auto& [name, value] : pending) {
    auto last = last_written_.find(name);
    if (last != last_written_.end() && values_equal(last->second, value)) continue;
    delta.push_back(WriteItem{name, std::move(value)});
  }
  return delta;
}

void WriteQueue::commit(const std::vector<WriteItem>& writes) {
  for (const auto& w : writes) last_written_[w.name] = w.value;
}

const JsonValue* WriteQueue::last_written(const std::string& name) const {
  auto it = last_written_.find(name);
  return it == last_written_.end() ? nullptr : &it->second;
}

WriteScheduler WriteScheduler::every_cycle() { return WriteScheduler{}; }

WriteScheduler WriteScheduler::debounced(double quiet_ms, double max_wait_ms) {
  WriteScheduler s;
  s.debounced_ = true;
  s.quiet_ms_ = quiet_ms;
  s.max_wait_ms_ = max_wait_ms;
  return s;
}

void WriteScheduler::on_set(double now_ms) {
  last_set_ = now_ms;
  if (!first_pending_) first_pending_ = now_ms;
}

bool WriteScheduler::should_flush(double now_ms) const {
  if (!debounced_) return true;
  if (last_set_ && now_ms - *last_set_ >= quiet_ms_) return true;
  if (first_pending_ && now_ms - *first_pending_ >= max_wait_ms_) return true;
  return false;
}

void WriteScheduler::on_flushed() {
  last_set_.reset();
  first_pending_.reset();
}

}  // namespace korvidane::core
