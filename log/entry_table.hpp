#pragma once
// The entries of a loaded log, packed.
//
// A log of a few hundred megabytes holds millions of entries, most of them one line
// each whose texts (variable, values) lie inside the line. Such an entry is kept in
// 20 bytes: its id, time, line number and text offset as small differences from the
// first entry of its group of 32 (whose full values the group keeps), and its texts
// as places inside its line. An entry that does not fit (a long line, a text outside
// its line, an id or time far from its group's) is kept whole beside the packed ones;
// when most entries do not fit, the table keeps every entry whole instead.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <vector>

#include "log/log_entry.hpp"

namespace korvidane::log {

// A text of a source: an offset into one of the source's two buffers (the text that
// was read, or the texts composed while reading it) and a length. Eight bytes, so
// that an entry of a large file stays small; the largest length means "absent".
struct TextRef {
  static constexpr std::uint32_t kComposed = 0x8000'0000U;  // in `size`: the composed buffer
  static constexpr std::uint32_t kAbsent = 0xFFFF'FFFFU;
  std::uint32_t offset = 0;
  std::uint32_t size = kAbsent;
  bool present() const { return size != kAbsent; }
  bool composed() const { return (size & kComposed) != 0; }
  std::uint32_t length() const { return size & ~kComposed; }
  bool operator==(const TextRef&) const = default;
};

// An entry as a reading makes it and as the table hands it out.
struct StoredEntry {
  std::uint64_t id = 0;
  std::int64_t timestampMs = 0;
  TextRef rawText;
  TextRef variable;
  TextRef beforeValue;
  TextRef afterValue;
  std::uint32_t sourceLine = 0;  // 0: none
  LogEntryType entryType = LogEntryType::System;
  LogMark mark = LogMark::None;
  bool operator==(const StoredEntry&) const = default;
};

class EntryTable {
 public:
  std::size_t size() const noexcept { return whole_mode_ ? whole_.size() : packed_.size(); }
  bool empty() const noexcept { return size() == 0; }

  StoredEntry operator[](std::size_t i) const {
    return read(
        i, [](const StoredEntry& e) { return e; }, [](const Packed& p, const Group& g) { return unpack(p, g); });
  }
  std::int64_t time(std::size_t i) const {
    return read(
        i, [](const StoredEntry& e) { return e.timestampMs; },
        [](const Packed& p, const Group& g) { return g.time + p.time; });
  }
  std::uint64_t id(std::size_t i) const {
    return read(
        i, [](const StoredEntry& e) { return e.id; }, [](const Packed& p, const Group& g) { return g.id + p.id; });
  }
  // The entry's text and its variable's.
  TextRef raw(std::size_t i) const {
    return read(
        i, [](const StoredEntry& e) { return e.rawText; },
        [](const Packed& p, const Group& g) {
          return TextRef{line_at(p, g), p.raw_size | buffer_of(p)};
        });
  }
  TextRef variable(std::size_t i) const {
    return read(
        i, [](const StoredEntry& e) { return e.variable; },
        [](const Packed& p, const Group& g) { return text_at(p, g, p.text); });
  }
  LogEntryType type(std::size_t i) const {
    return read(
        i, [](const StoredEntry& e) { return e.entryType; },
        [](const Packed& p, const Group&) { return static_cast<LogEntryType>(p.flags & kTypeBits); });
  }
  LogMark mark(std::size_t i) const {
    return read(
        i, [](const StoredEntry& e) { return e.mark; },
        [](const Packed& p, const Group&) { return static_cast<LogMark>((p.flags & kMarkBits) >> kMarkShift); });
  }

  void push_back(const StoredEntry& e);
  // Pushes every entry of `more`, in order; an empty table that would keep most of them
  // apart takes them whole as they are, without packing them first.
  void append(std::vector<StoredEntry>&& more);
  // Room for `more` entries past the present ones.
  void reserve_more(std::size_t more);
  // Gives back room only when much is unused (shrinking copies the whole table).
  void shrink_if_slack();
  std::size_t memory_bytes() const noexcept;
  // Whether the entries are packed (false once the table keeps them whole).
  bool packed() const noexcept { return !whole_mode_; }

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = StoredEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = StoredEntry;
    const_iterator(const EntryTable* table, std::size_t i) : table_(table), i_(i) {}
    StoredEntry operator*() const { return (*table_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const EntryTable* table_;
    std::size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  static constexpr std::size_t kGroup = 32;
  // The full values of a group's first entry; `text` and `composed` are offsets in the
  // two buffers that the group's texts lie at or after.
  struct Group {
    std::uint64_t id = 0;
    std::int64_t time = 0;
    std::uint32_t text = 0;
    std::uint32_t composed = 0;
    std::uint32_t line = 0;
  };
  // Flags: the entry type (3 bits), the mark (2), the line in the composed buffer, the
  // value after running to the line's end, the entry kept whole (`raw` its index).
  static constexpr std::uint8_t kTypeBits = 0x07;
  static constexpr int kMarkShift = 3;
  static constexpr std::uint8_t kMarkBits = 0x18;
  static constexpr std::uint8_t kRawComposed = 0x20;
  static constexpr std::uint8_t kAfterToEnd = 0x40;
  static constexpr std::uint8_t kWhole = 0x80;
  static constexpr std::uint8_t kNoText = 0xFF;  // a text's length: absent
  struct Packed {
    std::int32_t time = 0;  // from the group's
    std::uint32_t raw = 0;  // the line's offset from the group's, or the index of a whole entry
    std::uint16_t raw_size = 0;
    std::uint16_t id = 0;   // from the group's
    std::uint8_t line = 0;  // from the group's
    std::uint8_t flags = 0;
    std::uint8_t text[6] = {};  // variable, before, after: offset in the line and length
  };
  static_assert(sizeof(Packed) == 20);

  bool pack(const StoredEntry& e, const Group& g, Packed& out) const;
  // The group that `e` starts, its bases taken from `e` and from the latest offsets seen.
  static Group group_of(const StoredEntry& e, std::uint32_t last_text, std::uint32_t last_composed);
  // Whether so many of `all` entries are kept apart that keeping every entry whole takes less room.
  static bool mostly_apart(std::size_t apart, std::size_t all) { return apart > 1024 && apart * 2 > all; }
  static std::uint32_t buffer_of(const Packed& p) { return (p.flags & kRawComposed) != 0 ? TextRef::kComposed : 0; }
  static std::uint32_t line_at(const Packed& p, const Group& g) {
    return ((p.flags & kRawComposed) != 0 ? g.composed : g.text) + p.raw;
  }
  // A text inside the line: absent, or its offset there and its length.
  static TextRef text_at(const Packed& p, const Group& g, const std::uint8_t* t) {
    return t[1] == kNoText ? TextRef{} : TextRef{line_at(p, g) + t[0], t[1] | buffer_of(p)};
  }
  static StoredEntry unpack(const Packed& p, const Group& g) {
    StoredEntry e;
    e.id = g.id + p.id;
    e.timestampMs = g.time + p.time;
    e.rawText = TextRef{line_at(p, g), p.raw_size | buffer_of(p)};
    e.variable = text_at(p, g, p.text);
    e.beforeValue = text_at(p, g, p.text + 2);
    e.afterValue =
        (p.flags & kAfterToEnd) != 0
            ? TextRef{e.rawText.offset + p.text[4], static_cast<std::uint32_t>(p.raw_size - p.text[4]) | buffer_of(p)}
            : text_at(p, g, p.text + 4);
    e.sourceLine = g.line + p.line;
    e.entryType = static_cast<LogEntryType>(p.flags & kTypeBits);
    e.mark = static_cast<LogMark>((p.flags & kMarkBits) >> kMarkShift);
    return e;
  }
  // `whole(entry)` of an entry kept whole, else `packed(slot, its group)`.
  template <class Whole, class Part>
  std::invoke_result_t<Whole, const StoredEntry&> read(std::size_t i, Whole whole, Part packed) const {
    if (whole_mode_) return whole(whole_[i]);
    const Packed& p = packed_[i];
    if ((p.flags & kWhole) != 0) return whole(apart_[p.raw]);
    return packed(p, groups_[i / kGroup]);
  }
  void keep_whole();

  std::vector<Packed> packed_;
  std::vector<Group> groups_;
  std::vector<StoredEntry> apart_;  // the entries that did not pack
  std::vector<StoredEntry> whole_;  // every entry, once most do not pack
  bool whole_mode_ = false;
  std::uint32_t last_text_ = 0;  // the latest offsets seen in each buffer
  std::uint32_t last_composed_ = 0;
};

}  // namespace korvidane::log
