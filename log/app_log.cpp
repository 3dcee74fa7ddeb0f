/*
 * Keeps the newest log entries in a ring of at most limit_ slots. A pushed LogEntry is stored
 * whole in full_, while a value line keeps the variable's pointer and its values, and its text is
 * built when it is read. full_ and wide_ run parallel to ring_ by index, and a null variable
 * pointer in a slot means the entry is in full_. owners_ counts the slots using each shared name
 * so that the raw pointers stay valid. Both push methods call next_slot first, which releases a
 * reused slot, and then fill it.
 */
#include "log/app_log.hpp"

#include <algorithm>

#include "core/json.hpp"

// The steps of a value line, inlined into push_value: a large session pushes
// thousands a cycle.
#define KV_HOT __attribute__((always_inline)) inline

namespace korvidane::log {

// Grows the ring up to limit_, then reuses the oldest slot, at head_: with a limit of 3 the slots
// go 0, 1, 2, 0.
KV_HOT std::size_t AppLog::next_slot() {
  if (ring_.size() < limit_) {
    ring_.emplace_back();
    ++count_;
    return ring_.size() - 1;
  }
  const std::size_t at = head_;
  if (++head_ == ring_.size()) head_ = 0;
  // This also clears the slot's variable, which push relies on: it does not set the field, and a
  // leftover pointer would make its entry read as a value line.
  release_owner(ring_[at]);
  return at;
}

KV_HOT std::uint64_t AppLog::take_id() {
  // A block covers at most the entries still expected, so a run that logs
  // fewer lines than expected leaves at most one block's ids unused.
  constexpr std::size_t kBlock = 256;
  // With 300 lines expected, the first block has 256 ids and the next 44; once nothing is
  // expected, ids are fetched one at a time.
  if (ids_next_ == ids_end_) {
    const std::size_t n = std::clamp<std::size_t>(expected_, 1, kBlock);
    ids_next_ = next_entry_ids(n);
    ids_end_ = ids_next_ + n;
  }
  if (expected_ > 0) --expected_;
  return ids_next_++;
}

KV_HOT void AppLog::release_owner(Slot& slot) {
  if (slot.variable == nullptr) return;
  slot.variable = nullptr;
  Owner& owner = owners_[slot.owner];
  if (--owner.uses == 0) {
    owner.keep.reset();
    free_owners_.push_back(slot.owner);
  }
}

// Owners are compared by shared control block, not by pointer, so different strings kept alive by
// one allocation count as the same owner.
KV_HOT std::uint32_t AppLog::owner_of(const std::shared_ptr<const std::string>& variable) {
  // A session's names share one owner, so the one used last nearly always matches.
  const auto same = [&](const Owner& o) { return !o.keep.owner_before(variable) && !variable.owner_before(o.keep); };
  // last_owner_ may name an owner that has since been released and put on the free list, hence the
  // check of uses.
  if (last_owner_ < owners_.size() && owners_[last_owner_].uses > 0 && same(owners_[last_owner_])) {
    ++owners_[last_owner_].uses;
    return last_owner_;
  }
  std::uint32_t at;
  if (!free_owners_.empty()) {
    at = free_owners_.back();
    free_owners_.pop_back();
  } else {
    at = static_cast<std::uint32_t>(owners_.size());
    owners_.emplace_back();
  }
  owners_[at].keep = variable;
  owners_[at].uses = 1;
  last_owner_ = at;
  return at;
}

KV_HOT void AppLog::hold(std::size_t at, Held& held, Scalar& scalar, const nlohmann::json& value, bool after) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null: held = Held::Null; return;
    case value_t::boolean: held = Held::Bool, scalar.flag = *value.get_ptr<const bool*>(); return;
    case value_t::number_integer: held = Held::Int, scalar.i = *value.get_ptr<const std::int64_t*>(); return;
    case value_t::number_unsigned: held = Held::UInt, scalar.u = *value.get_ptr<const std::uint64_t*>(); return;
    case value_t::number_float: held = Held::Float, scalar.f = *value.get_ptr<const double*>(); return;
    default: break;
  }
  // wide_ gets its size only when a value that is no plain scalar arrives, such as a string or an
  // array.
  if (wide_.size() < ring_.size()) wide_.resize(ring_.size());
  held = Held::Wide;
  core::assign_json(after ? wide_[at].second : wide_[at].first, value);
}

// Absent and Null both read as null here, so a caller that must tell them apart tests for Absent
// first.
nlohmann::json AppLog::value_of(std::size_t at, Held held, const Scalar& scalar, bool after) const {
  switch (held) {
    case Held::Absent:
    case Held::Null: return nullptr;
    case Held::Bool: return scalar.flag;
    case Held::Int: return scalar.i;
    case Held::UInt: return scalar.u;
    case Held::Float: return scalar.f;
    case Held::Wide: return after ? wide_[at].second : wide_[at].first;
  }
  return nullptr;
}

// The remaining id range is not copied, as two logs drawing from it would hand out the same ids.
// The copied owners share the names, so the raw pointers in the copied slots stay valid.
AppLog::AppLog(const AppLog& o)
    : limit_(o.limit_),
      ring_(o.ring_),
      owners_(o.owners_),
      free_owners_(o.free_owners_),
      last_owner_(o.last_owner_),
      head_(o.head_),
      count_(o.count_) {
  // Only what the slots use now: a slot that took a value line keeps the room of the
  // entry it held before, which is not copied.
  if (!o.full_.empty()) {
    full_.resize(o.full_.size());
    for (std::size_t k = 0; k < o.full_.size(); ++k)
      if (ring_[k].variable == nullptr && o.full_[k]) full_[k] = std::make_unique<LogEntry>(*o.full_[k]);
  }
  if (!o.wide_.empty()) {
    wide_.resize(o.wide_.size());
    for (std::size_t k = 0; k < o.wide_.size(); ++k) {
      const Slot& s = ring_[k];
      if (s.variable == nullptr) continue;
      if (s.held_before == Held::Wide) wide_[k].first = o.wide_[k].first;
      if (s.held_after == Held::Wide) wide_[k].second = o.wide_[k].second;
    }
  }
}

void AppLog::push(LogEntry entry) {
  const std::size_t at = next_slot();
  Slot& slot = ring_[at];
  entry.id = take_id();
  entry.sourceId = kAppLogSourceId;
  slot.id = entry.id;
  slot.timestamp_ms = entry.timestampMs;
  slot.type = entry.entryType;
  slot.mark = entry.mark;
  if (full_.size() < ring_.size()) full_.resize(ring_.size());
  if (full_[at])
    *full_[at] = std::move(entry);
  else
    full_[at] = std::make_unique<LogEntry>(std::move(entry));
}

// A null before means there is no earlier value, unlike a JSON null, which is a value. variable
// must not be null, because a null pointer in the slot marks a full entry.
void AppLog::push_value(LogEntryType type, std::int64_t time_ms, const std::shared_ptr<const std::string>& variable,
                        const nlohmann::json* before, const nlohmann::json& after) {
  const std::size_t at = next_slot();
  Slot& slot = ring_[at];
  slot.id = take_id();
  slot.timestamp_ms = time_ms;
  slot.type = type;
  slot.mark = LogMark::None;
  slot.owner = owner_of(variable);
  slot.variable = variable.get();
  if (before != nullptr)
    hold(at, slot.held_before, slot.before, *before, false);
  else
    slot.held_before = Held::Absent;
  hold(at, slot.held_after, slot.after, after, true);
}

// The pointer leads into storage the log holds, so it must not be kept across a push, which may
// reuse the slot.
const std::string* AppLog::variable(std::size_t i) const {
  const Slot& s = at(i);
  if (s.variable != nullptr) return s.variable;
  const LogEntry& full = *full_[index(i)];
  return full.variable ? &*full.variable : nullptr;
}

void AppLog::raw_text(std::size_t i, std::string& out) const {
  const Slot& s = at(i);
  if (s.variable == nullptr) {
    out = full_[index(i)]->rawText;
    return;
  }
  out = format_time_of_day(s.timestamp_ms);
  out += s.type == LogEntryType::IoRead ? " IO-> " : " IO<- ";
  out += *s.variable;
  out += ": ";
  if (s.held_before != Held::Absent) {
    out += value_text(value_of(index(i), s.held_before, s.before, false));
    out += " -> ";
  }
  out += value_text(value_of(index(i), s.held_after, s.after, true));
}

std::optional<std::string> AppLog::after_value(std::size_t i) const {
  const Slot& s = at(i);
  if (s.variable == nullptr) return full_[index(i)]->afterValue;
  return value_text(value_of(index(i), s.held_after, s.after, true));
}

LogEntry AppLog::entry(std::size_t i) const {
  const Slot& s = at(i);
  if (s.variable == nullptr) {
    LogEntry e = *full_[index(i)];
    // set_mark changes only the slot, so the mark in the stored entry may be out of date.
    e.mark = s.mark;
    return e;
  }
  LogEntry e;
  e.id = s.id;
  e.timestampMs = s.timestamp_ms;
  raw_text(i, e.rawText);
  e.entryType = s.type;
  e.variable = *s.variable;
  if (s.held_before != Held::Absent) e.beforeValue = value_text(value_of(index(i), s.held_before, s.before, false));
  e.afterValue = value_text(value_of(index(i), s.held_after, s.after, true));
  e.mark = s.mark;
  e.sourceId = kAppLogSourceId;
  return e;
}

std::vector<LogEntry> AppLog::entries() const {
  std::vector<LogEntry> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(entry(i));
  return out;
}

// Searches the slots one by one and returns false for an id that is not in the ring, such as one
// already overwritten.
bool AppLog::set_mark(std::uint64_t id, LogMark mark) {
  for (std::size_t i = 0; i < count_; ++i) {
    Slot& s = ring_[index(i)];
    if (s.id == id) {
      s.mark = mark;
      return true;
    }
  }
  return false;
}

}  // namespace korvidane::log
