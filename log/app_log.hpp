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
  // A copy of the entries as they are, for reading while the original goes on. It
  // shares the names of the value lines (they never change) and copies the rest.
  AppLog(const AppLog& other);
  AppLog& operator=(const AppLog&) = delete;
  AppLog(AppLog&&) noexcept = default;
  AppLog& operator=(AppLog&&) noexcept = default;

  // Gives the entry the next entry id and source id 1; drops the oldest entry when full.
  void push(LogEntry entry);
  // A value read (IoRead, "IO->") or written (IoWrite, "IO<-") at `time_ms`:
  // "HH:MM:SS.mmm IO-> name: before -> after" when read, or "… name: after"
  // without a value before. Same ids and ring as push.
  void push_value(LogEntryType type, std::int64_t time_ms, const std::shared_ptr<const std::string>& variable,
                  const nlohmann::json* before, const nlohmann::json& after);

  // The caller is about to push up to `n` entries in a row (a cycle's value
  // lines): their ids are taken from the shared counter in blocks instead of
  // one locked add each, which waits for every store before it. expect(0) ends
  // the run and lets go of the ids it did not use, so an entry pushed later
  // never takes an id older than one handed out elsewhere meanwhile.
  void expect(std::size_t n) {
    expected_ = n;
    ids_next_ = ids_end_ = 0;
  }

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
  // How a value line keeps a value: a scalar in the record itself, anything
  // else beside it in wide_.
  enum class Held : std::uint8_t { Absent, Null, Bool, Int, UInt, Float, Wide };
  union Scalar {
    bool flag;
    std::int64_t i;
    std::uint64_t u;
    double f;
  };
  // One entry, of fixed size. A value line is kept in full here: its
  // variable's name (kept alive by owners_[owner]) and two values. Any other
  // entry is kept whole in full_ at the same index.
  struct Slot {
    std::uint64_t id = 0;
    std::int64_t timestamp_ms = 0;
    const std::string* variable = nullptr;  // null: a whole entry in full_
    Scalar before{};
    Scalar after{};
    std::uint32_t owner = 0;
    LogEntryType type = LogEntryType::System;
    LogMark mark = LogMark::None;
    Held held_before = Held::Absent;
    Held held_after = Held::Null;
  };
  // What keeps the names of value lines alive: a name's owner (the one
  // shared by all names of a session) is held once, with the count of the
  // lines that use it, so a line costs no reference count of its own.
  struct Owner {
    std::shared_ptr<const void> keep;
    std::size_t uses = 0;
  };

  // The slot the next entry goes to: a new one until the ring is full, then
  // the oldest, whose name it lets go.
  std::size_t next_slot();
  std::uint64_t take_id();
  void release_owner(Slot& slot);
  std::uint32_t owner_of(const std::shared_ptr<const std::string>& variable);
  void hold(std::size_t at, Held& held, Scalar& scalar, const nlohmann::json& value, bool after);
  nlohmann::json value_of(std::size_t at, Held held, const Scalar& scalar, bool after) const;
  std::size_t index(std::size_t i) const {
    const std::size_t at = head_ + i;
    return at < ring_.size() ? at : at - ring_.size();
  }
  const Slot& at(std::size_t i) const { return ring_[index(i)]; }

  std::size_t limit_;
  std::vector<Slot> ring_;
  // Beside the ring, grown to its size only once a slot needs them.
  std::vector<std::unique_ptr<LogEntry>> full_;
  std::vector<std::pair<nlohmann::json, nlohmann::json>> wide_;  // (before, after)
  std::vector<Owner> owners_;
  std::vector<std::uint32_t> free_owners_;
  std::uint32_t last_owner_ = 0;
  std::size_t head_ = 0;  // the oldest entry's slot once the ring is full
  // Ids taken ahead for the entries expected (see expect): [ids_next_, ids_end_).
  std::size_t expected_ = 0;
  std::uint64_t ids_next_ = 0;
  std::uint64_t ids_end_ = 0;
  std::size_t count_ = 0;
};

}  // namespace korvidane::log
