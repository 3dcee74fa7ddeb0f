#pragma once
// The App Log: the host's own log source, a ring of at most kLimit entries. The
// value lines the live session writes every cycle ("IO->" reads, "IO<-" writes)
// are kept as their variable's shared name and the two values; their texts are
// written only when the entry is read, so a cycle that logs thousands of changes
// formats nothing and, once the ring is full, allocates nothing for a number.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log_entry.hpp"

namespace korvidane::log {

class AppLog {
 public:
  static constexpr std::size_t kLimit = 50'000;

  explicit AppLog(std::size_t limit = kLimit) : limit_(limit == 0 ? 1 : limit) {}

  // Gives the entry the next entry id and source id 1; drops the oldest entry when full.
  void push(LogEntry entry);
  // A value read (IoRead, "IO->") or written (IoWrite, "IO<-") at `time_ms`:
  // "HH:MM:SS.mmm IO-> name: before -> after" when read, or "… name: after"
  // without a value before. Same ids and ring as push.
  void push_value(LogEntryType type, std::int64_t time_ms, std::shared_ptr<const std::string> variable,
                  const nlohmann::json* before, const nlohmann::json& after);

  std::size_t size() const noexcept { return count_; }
  std::size_t limit() const noexcept { return limit_; }
  std::uint32_t source_id() const noexcept { return kAppLogSourceId; }

  // The i-th entry, oldest first, with its texts.
  LogEntry entry(std::size_t i) const;
  // Every entry, oldest first.
  std::vector<LogEntry> entries() const;

  // What a query looks at, without writing any text.
  std::uint64_t id(std::size_t i) const { return at(i).id; }
  std::int64_t timestamp_ms(std::size_t i) const { return at(i).timestamp_ms; }
  LogEntryType type(std::size_t i) const { return at(i).type; }
  LogMark mark(std::size_t i) const { return at(i).mark; }
  // The entry's variable; null when it has none.
  const std::string* variable(std::size_t i) const;
  // The entry's text, written into `out` (which it replaces).
  void raw_text(std::size_t i, std::string& out) const;
  std::optional<std::string> after_value(std::size_t i) const;

  // Marks the entry with this id; false when the ring holds none.
  bool set_mark(std::uint64_t id, LogMark mark);

 private:
  struct Slot {
    std::uint64_t id = 0;
    std::int64_t timestamp_ms = 0;
    LogEntryType type = LogEntryType::System;
    LogMark mark = LogMark::None;
    bool has_before = false;
    // A value line: its variable and values. Any other entry: kept whole in `full`.
    std::shared_ptr<const std::string> variable;
    nlohmann::json before;
    nlohmann::json after;
    std::unique_ptr<LogEntry> full;
  };
  // The slot the next entry goes to: a new one until the ring is full, then the oldest.
  Slot& next_slot();
  const Slot& at(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }

  std::size_t limit_;
  std::vector<Slot> ring_;
  std::size_t head_ = 0;  // the oldest entry's slot once the ring is full
  std::size_t count_ = 0;
};

}  // namespace korvidane::log
