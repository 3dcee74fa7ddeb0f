#include "log/app_log.hpp"

#include "core/json.hpp"

namespace korvidane::log {

AppLog::Slot& AppLog::next_slot() {
  if (ring_.size() < limit_) {
    ring_.emplace_back();
    ++count_;
    return ring_.back();
  }
  Slot& slot = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  return slot;
}

void AppLog::push(LogEntry entry) {
  Slot& slot = next_slot();
  entry.id = next_entry_id();
  entry.sourceId = kAppLogSourceId;
  slot.id = entry.id;
  slot.timestamp_ms = entry.timestampMs;
  slot.type = entry.entryType;
  slot.mark = entry.mark;
  slot.has_before = false;
  slot.variable.reset();
  slot.before = nullptr;
  slot.after = nullptr;
  if (slot.full)
    *slot.full = std::move(entry);
  else
    slot.full = std::make_unique<LogEntry>(std::move(entry));
}

void AppLog::push_value(LogEntryType type, std::int64_t time_ms, std::shared_ptr<const std::string> variable,
                        const nlohmann::json* before, const nlohmann::json& after) {
  Slot& slot = next_slot();
  slot.id = next_entry_id();
  slot.timestamp_ms = time_ms;
  slot.type = type;
  slot.mark = LogMark::None;
  slot.full.reset();
  slot.variable = std::move(variable);
  slot.has_before = before != nullptr;
  if (before != nullptr)
    core::assign_json(slot.before, *before);
  else
    slot.before = nullptr;
  core::assign_json(slot.after, after);
}

const std::string* AppLog::variable(std::size_t i) const {
  const Slot& s = at(i);
  if (s.full) return s.full->variable ? &*s.full->variable : nullptr;
  return s.variable.get();
}

void AppLog::raw_text(std::size_t i, std::string& out) const {
  const Slot& s = at(i);
  if (s.full) {
    out = s.full->rawText;
    return;
  }
  out = format_time_of_day(s.timestamp_ms);
  out += s.type == LogEntryType::IoRead ? " IO-> " : " IO<- ";
  out += *s.variable;
  out += ": ";
  if (s.has_before) {
    out += value_text(s.before);
    out += " -> ";
  }
  out += value_text(s.after);
}

std::optional<std::string> AppLog::after_value(std::size_t i) const {
  const Slot& s = at(i);
  if (s.full) return s.full->afterValue;
  return value_text(s.after);
}

LogEntry AppLog::entry(std::size_t i) const {
  const Slot& s = at(i);
  if (s.full) {
    LogEntry e = *s.full;
    e.mark = s.mark;
    return e;
  }
  LogEntry e;
  e.id = s.id;
  e.timestampMs = s.timestamp_ms;
  raw_text(i, e.rawText);
  e.entryType = s.type;
  e.variable = *s.variable;
  if (s.has_before) e.beforeValue = value_text(s.before);
  e.afterValue = value_text(s.after);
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

bool AppLog::set_mark(std::uint64_t id, LogMark mark) {
  for (std::size_t i = 0; i < count_; ++i) {
    Slot& s = ring_[(head_ + i) % ring_.size()];
    if (s.id == id) {
      s.mark = mark;
      return true;
    }
  }
  return false;
}

}  // namespace korvidane::log
