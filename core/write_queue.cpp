/*
 * Drops writes that would change nothing and decides when the rest are due. Values are merged per
 * name until take_delta empties the queue; commit alone moves the baseline that later values are
 * compared with, so call it only for writes that succeeded. The scheduler holds times, not values,
 * so its caller must report both sets and flushes to it.
 */
#include "core/write_queue.hpp"

#include <cstdint>

namespace korvidane::core {

// Integers compare exactly (above 2^53 two different integers can share a
// double); only a float on either side makes the comparison numeric.
bool values_equal(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() && b.is_number() && (a.is_number_float() || b.is_number_float()))
    return a.get<double>() == b.get<double>();
  return json_identical(a, b);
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
    // Not recorded as written here: an entry taken but never committed has left the queue, and
    // goes out again only if it is set again.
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
  // Later sets leave this time alone: with quiet 50 and maximum 200, sets every 20 ms from 0 still
  // come due at 200.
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
