#pragma once
// A loaded log file (or pasted log text): its entries in the order the reading
// delivered them. The texts of all entries live in one buffer per source (the file
// text itself plus the texts the readings composed), so a source of a few hundred
// megabytes stays within a small multiple of its file size; entries are handed out
// as views into that buffer or as owned copies.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/entry_table.hpp"
#include "log/log_entry.hpp"

namespace korvidane::log {

// One entry seen through its source: the texts are views that live as long as the
// source (or the App Log entry) they come from.
struct LogEntryView {
  std::uint64_t id = 0;
  std::int64_t timestampMs = 0;
  std::string_view rawText;
  LogEntryType entryType = LogEntryType::System;
  std::optional<std::string_view> variable;
  std::optional<std::string_view> beforeValue;
  std::optional<std::string_view> afterValue;
  LogMark mark = LogMark::None;
  std::uint32_t sourceId = 0;
  std::optional<std::uint32_t> sourceLine;

  static LogEntryView of(const LogEntry& e);
  LogEntry to_entry() const;
};

class LogSource;

// The marks set on a source's entries: (position, mark), sorted by position, none
// unmarked. Marks are few and set one at a time: setting one replaces the whole list,
// so a reader that took the list keeps the marks of that moment.
using LogMarks = std::vector<std::pair<std::uint32_t, LogMark>>;
inline LogMark mark_at(const LogMarks& marks, std::size_t position) {
  if (marks.empty()) return LogMark::None;
  auto it = std::lower_bound(marks.begin(), marks.end(), position,
                             [](const std::pair<std::uint32_t, LogMark>& m, std::size_t p) { return m.first < p; });
  return it != marks.end() && it->first == position ? it->second : LogMark::None;
}

// The reason a load gives when a stop ended it.
inline constexpr std::string_view kLoadStopped = "the load was stopped";

// What a reading writes its entries into: texts are either views into the text
// being read (kept as offsets) or composed texts that are copied into the source.
class EntrySink {
 public:
  explicit EntrySink(LogSource& source) : source_(source) {}

  // A view that lies inside the source text.
  TextRef view(std::string_view inside_text) const;
  // A text composed by the reading, or one from a buffer other than the source text.
  TextRef copy(std::string_view text);
  // The texts copied one after the other as one composed text.
  TextRef copy_joined(std::string_view a, std::string_view b, std::string_view c);
  // The part of a text at `offset`, `length` bytes long (both within the text).
  static TextRef part(TextRef whole, std::size_t offset, std::size_t length) {
    if (!whole.present() || offset + length > whole.length()) return whole;
    return TextRef{whole.offset + static_cast<std::uint32_t>(offset),
                   static_cast<std::uint32_t>(length) | (whole.size & TextRef::kComposed)};
  }
  TextRef ref(std::optional<std::string_view> inside_text) const {
    return inside_text ? view(*inside_text) : TextRef{};
  }
  void push(const StoredEntry& entry);
  // A reading that delivers its entries out of time order stages them: from stage()
  // on they are held back, and push_staged_by_time() pushes them in stable time order.
  void stage();
  void push_staged_by_time();
  // Room for about this many more entries, and for this many more bytes of composed texts.
  void reserve(std::size_t entries);
  void reserve_text(std::size_t bytes);
  std::uint32_t source_id() const;

 private:
  LogSource& source_;
  std::vector<StoredEntry> staged_;
  bool staging_ = false;
};

class LogSource {
 public:
  std::string name;
  std::string path;
  std::uint32_t id = 0;

  LogSource();
  LogSource(LogSource&&) noexcept;
  LogSource& operator=(LogSource&&) noexcept;
  ~LogSource();

  // Reads `text` with the reading that `name` chooses; `name` and `path` become the name.
  // Fails only for a trend XML document that is not well-formed, saying where it broke.
  static std::expected<LogSource, std::string> parse(std::string text, std::string_view name, std::uint32_t id);
  // Reads a trend XML text in place (changing it; text[size] must be a NUL). The source
  // keeps copies of the texts it needs, none of the text itself.
  static std::expected<LogSource, std::string> parse_trend_xml(char* text, std::size_t size, std::string_view name,
                                                               std::uint32_t id);
  // Reads a driver-traffic file of `size` bytes (fewer when it shrank) from `fd` in one
  // pass: a stretch at a time into the source's text, each parsed while it is in the
  // cache and checked for UTF-8 as it is parsed. The error is the reason alone; a stop
  // asked for through `stop` ends the reading at the next stretch with kLoadStopped.
  static std::expected<LogSource, std::string> parse_file(int fd, std::size_t size, std::string_view name,
                                                          std::uint32_t id, std::stop_token stop = {});

  // Once a source is in the store, nothing of it changes but its marks, and those only
  // by replacing the list under the store's lock: its entries and texts can be read
  // from any thread without a lock, with a list of marks taken under the lock.
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  LogEntryView view(std::size_t i, const LogMarks& marks) const;
  LogEntry entry(std::size_t i, const LogMarks& marks) const { return view(i, marks).to_entry(); }
  // With the marks as they are now: under the store's lock (or before the source is in it).
  LogEntryView view(std::size_t i) const { return view(i, *marks_); }
  LogEntry entry(std::size_t i) const { return view(i).to_entry(); }
  // Owned copies of every entry, in the source's order (under the store's lock).
  std::vector<LogEntry> entries() const;
  // The marks as they are now; under the store's lock.
  std::shared_ptr<const LogMarks> marks() const noexcept { return marks_; }
  // The distinct variables of the entries, sorted byte-wise.
  const std::vector<std::string>& variable_names() const noexcept { return variables_; }

  // The entries as stored, and the text of one of their texts (valid while the source lives).
  const EntryTable& stored() const noexcept { return entries_; }
  std::string_view text(const TextRef& r) const {
    std::string_view buffer = r.composed() ? std::string_view(extra_) : std::string_view(text_);
    return buffer.substr(r.offset, r.length());
  }

  // Entry positions in stable time order; empty when the entries already are in time order.
  const std::vector<std::uint32_t>& time_index() const noexcept { return time_index_; }

  // Whether every text of the source is ASCII, so that a case-insensitive search needs
  // no Unicode case mapping.
  bool ascii() const noexcept { return ascii_; }

  // Where the lower-cased needle starts in the two buffers (ASCII letters compared ignoring
  // case), sorted; none when there are more than `max_hits`. A text holds the needle when
  // one of these lies in it, the needle's length before its end.
  struct Hits {
    std::vector<std::uint32_t> read;      // in the text that was read
    std::vector<std::uint32_t> composed;  // in the composed texts
    std::uint32_t needle_size = 0;
    bool within(const TextRef& r) const;
  };
  std::optional<Hits> find_hits(std::string_view lowered_needle, std::size_t max_hits) const;

  // Marks the first entry with this id (replacing the list of marks); false when there
  // is none. Under the store's lock.
  bool set_mark(std::uint64_t entry_id, LogMark mark);

  // Bytes held for texts and entries.
  std::size_t memory_bytes() const noexcept;

 private:
  // An empty source with the name (as its path too) and the id.
  static LogSource named(std::string_view name, std::uint32_t id);

  friend class EntrySink;
  class NameNotes;
  // The variable names and whether the times ascend are noted as entries are pushed,
  // while they are in the cache, instead of in a second pass by finish().
  void note_while_reading();
  void note(const StoredEntry& e);
  void finish();

  std::string text_;   // the text that was read (empty for readings that copy all their texts)
  std::string extra_;  // texts composed by the reading
  EntryTable entries_;  // their marks stay unset: a source's marks are in marks_
  std::shared_ptr<const LogMarks> marks_ = std::make_shared<const LogMarks>();
  std::vector<std::string> variables_;
  std::vector<std::uint32_t> time_index_;
  bool ascii_ = true;
  bool ascii_known_ = false;  // ascii_ was found while reading
  std::unique_ptr<NameNotes> notes_;
  std::int64_t last_time_ = 0;
  bool ordered_ = true;
};

}  // namespace korvidane::log
