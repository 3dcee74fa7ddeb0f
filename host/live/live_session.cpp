/*
 * Keeps the last published result per variable in a vector of records, with an index from name to
 * position, and appends outgoing writes to the session's queue. Readers look a name up under the
 * mutex and get copies. The publisher turns a name into a position once and then works by
 * position, which holds until the table is cleared.
 */
#include "host/live/live_session.hpp"

#include <algorithm>
#include <memory>

#include "core/json.hpp"

namespace korvidane::host {

bool Published::same_as(const core::PollValue& v) const {
  return ok == v.ok && error == v.error && core::json_identical(value, v.value);
}

std::optional<ValueUpdate> LiveValues::latest_locked(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  const LiveVariable& slot = slots_[it->second];
  // A record can exist before its first result, for instance when only a write named the variable.
  if (!slot.latest) return std::nullopt;
  return ValueUpdate{*slot.name, slot.latest->value, slot.latest->ok, slot.latest->error};
}

std::optional<ValueUpdate> LiveValues::latest(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return latest_locked(name);
}

std::vector<std::optional<ValueUpdate>> LiveValues::latest_of(std::span<const std::string> names) const {
  std::vector<std::optional<ValueUpdate>> out;
  out.reserve(names.size());
  std::lock_guard lock(mutex_);
  for (const auto& name : names) out.push_back(latest_locked(name));
  return out;
}

std::size_t LiveValues::latest_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const LiveVariable& s) { return s.latest.has_value(); }));
}

void LiveValues::put_latest(const ValueUpdate& update) {
  // Must come before the lock: adding a record takes the same mutex, which is not recursive.
  const std::size_t at = slot_named(std::make_shared<const std::string>(update.name));
  std::lock_guard lock(mutex_);
  slots_[at].latest = Published{update.value, update.ok, update.error};
}

void LiveValues::clear() {
  std::lock_guard lock(mutex_);
  slots_.clear();
  index_.clear();
}

void LiveValues::begin_run() {
  // Readers never look at these slots; the lock orders this run's start after
  // whatever the run before wrote.
  std::lock_guard lock(mutex_);
  for (auto& slot : slots_) {
    slot.logged.reset();
    slot.emitted = false;
    slot.place = LiveVariable::kNoPlace;
  }
}

std::size_t LiveValues::slot_named(const core::SharedName& name) {
  // Only the publisher adds records, so a name found without the lock stays.
  if (auto it = index_.find(std::string_view(*name)); it != index_.end()) return it->second;
  // Growing the vector may move every record, so readers are kept out, and a reference from slot()
  // must not be used after this call; the position stays good.
  std::lock_guard lock(mutex_);
  const std::size_t at = slots_.size();
  index_.emplace(*name, at);
  slots_.push_back(LiveVariable{name, std::nullopt, std::nullopt, false});
  return at;
}

void LiveSession::queue_writes(std::vector<PendingWrite> writes) {
  pending_writes.with([&](auto& queue) {
    for (auto& w : writes) queue.push_back(std::move(w));
  });
}

std::size_t LiveSession::queue_writes_capped(const std::vector<PendingWrite>& writes, std::size_t cap) {
  const bool session_runs = running();
  return pending_writes.with([&](auto& queue) -> std::size_t {
    std::size_t room = writes.size();
    // With cap 100, 98 queued and 5 writes, 2 fit and 3 is returned. The queue may already exceed
    // the cap, where the unsigned subtraction would wrap.
    if (!session_runs) room = queue.size() >= cap ? 0 : std::min(room, cap - queue.size());
    queue.insert(queue.end(), writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(room));
    return writes.size() - room;
  });
}

}  // namespace korvidane::host
