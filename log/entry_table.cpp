/*
 * Packs entries as they are pushed and falls back to keeping them whole where that fails.
 * push_back opens a group at every 32nd entry and tries pack against it; an entry that fails goes
 * to apart_, and once mostly_apart holds, keep_whole rebuilds the table for good. append foresees
 * that outcome for an empty table. Entries must come in order, since each group takes its bases
 * from those before it.
 */
#include "log/entry_table.hpp"

#include <limits>

#include "core/regular_file.hpp"

namespace korvidane::log {

namespace {

template <class T>
void reserve_advised(std::vector<T>& v, std::size_t more) {
  if (v.capacity() >= v.size() + more) return;
  v.reserve(v.size() + more);
  core::advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

template <class T>
void shrink_slack(std::vector<T>& v) {
  if (v.capacity() > v.size() + v.size() / 4 + 64) v.shrink_to_fit();
}

}  // namespace

bool EntryTable::pack(const StoredEntry& e, const Group& g, Packed& out) const {
  const TextRef& raw = e.rawText;
  if (!raw.present() || raw.length() > std::numeric_limits<std::uint16_t>::max()) return false;
  const bool composed = raw.composed();
  const std::uint32_t base = composed ? g.composed : g.text;
  if (raw.offset < base) return false;
  if (e.id < g.id || e.id - g.id > std::numeric_limits<std::uint16_t>::max()) return false;
  std::int64_t dt = 0;
  // The difference is signed, so times may run backwards within a group; about 24.8 days either
  // way fit. The subtraction itself could overflow for two far-apart times.
  if (__builtin_sub_overflow(e.timestampMs, g.time, &dt) || dt < std::numeric_limits<std::int32_t>::min() ||
      dt > std::numeric_limits<std::int32_t>::max())
    return false;
  if (e.sourceLine < g.line || e.sourceLine - g.line > std::numeric_limits<std::uint8_t>::max()) return false;
  const auto type = static_cast<std::uint8_t>(e.entryType);
  const auto mark = static_cast<std::uint8_t>(e.mark);
  if (type > kTypeBits || mark > (kMarkBits >> kMarkShift)) return false;

  // A text inside the line: its offset there and its length, a byte each.
  auto inside = [&](const TextRef& t, std::uint64_t& off) {
    if (t.composed() != composed || t.offset < raw.offset) return false;
    off = t.offset - raw.offset;
    return off + t.length() <= raw.length() && off <= std::numeric_limits<std::uint8_t>::max();
  };
  auto place = [&](const TextRef& t, std::uint8_t* at) {
    if (!t.present()) {
      at[0] = 0;
      at[1] = kNoText;
      return true;
    }
    std::uint64_t off = 0;
    // Length 255 means absent, so 254 is the longest text kept this way; length 0 stays a present,
    // empty text.
    if (!inside(t, off) || t.length() >= kNoText) return false;
    at[0] = static_cast<std::uint8_t>(off);
    at[1] = static_cast<std::uint8_t>(t.length());
    return true;
  };

  out = Packed{};
  out.flags = static_cast<std::uint8_t>(type | (mark << kMarkShift) | (composed ? kRawComposed : 0));
  if (!place(e.variable, out.text) || !place(e.beforeValue, out.text + 2)) return false;
  std::uint64_t after = 0;
  // Such a value needs only its offset and may be longer than 254: in a line of 400 with the value
  // at 60, unpack gets 400 - 60 = 340.
  if (e.afterValue.present() && inside(e.afterValue, after) && after + e.afterValue.length() == raw.length()) {
    out.text[4] = static_cast<std::uint8_t>(after);
    out.flags |= kAfterToEnd;
  } else if (!place(e.afterValue, out.text + 4)) {
    return false;
  }
  out.time = static_cast<std::int32_t>(dt);
  out.raw = raw.offset - base;
  out.raw_size = static_cast<std::uint16_t>(raw.length());
  out.id = static_cast<std::uint16_t>(e.id - g.id);
  out.line = static_cast<std::uint8_t>(e.sourceLine - g.line);
  return true;
}

void EntryTable::push_back(const StoredEntry& e) {
  if (whole_mode_) {
    whole_.push_back(e);
    return;
  }
  // The group is added even if its first entry then fails to pack, because read looks for entry
  // i's group at i / kGroup.
  if (packed_.size() % kGroup == 0) groups_.push_back(group_of(e, last_text_, last_composed_));
  Packed p;
  if (pack(e, groups_.back(), p)) {
    (e.rawText.composed() ? last_composed_ : last_text_) = e.rawText.offset;
  } else {
    // A failed pack may have left part of the entry in p. The slot is still used up, so later
    // entries keep their index.
    p = Packed{};
    p.flags = kWhole;
    p.raw = static_cast<std::uint32_t>(apart_.size());
    apart_.push_back(e);
  }
  packed_.push_back(p);
  // Entries kept apart cost their packed slot too: past half of them, whole entries are smaller.
  if (mostly_apart(apart_.size(), packed_.size())) keep_whole();
}

EntryTable::Group EntryTable::group_of(const StoredEntry& e, std::uint32_t last_text, std::uint32_t last_composed) {
  Group g{e.id, e.timestampMs, last_text, last_composed, e.sourceLine};
  if (e.rawText.present()) (e.rawText.composed() ? g.composed : g.text) = e.rawText.offset;
  return g;
}

void EntryTable::append(std::vector<StoredEntry>&& more) {
  if (!whole_mode_ && empty()) {
    // Counted as push_back would pack them, without keeping anything.
    std::size_t apart = 0;
    // Copies, so that the trial run leaves the table's own bases untouched for the real pushes
    // below.
    std::uint32_t last_text = last_text_, last_composed = last_composed_;
    Group g;
    Packed p;
    for (std::size_t i = 0; i < more.size(); ++i) {
      const StoredEntry& e = more[i];
      if (i % kGroup == 0) g = group_of(e, last_text, last_composed);
      if (pack(e, g, p)) {
        (e.rawText.composed() ? last_composed : last_text) = e.rawText.offset;
      } else {
        ++apart;
      }
    }
    if (mostly_apart(apart, more.size())) {
      whole_ = std::move(more);
      whole_mode_ = true;
      return;
    }
  }
  reserve_more(more.size());
  for (const auto& e : more) push_back(e);
}

// operator[] still reads the packed vectors during the rebuild, so whole_mode_ may change only
// after it.
void EntryTable::keep_whole() {
  std::vector<StoredEntry> all;
  reserve_advised(all, packed_.capacity());
  for (std::size_t i = 0; i < packed_.size(); ++i) all.push_back((*this)[i]);
  whole_ = std::move(all);
  std::vector<Packed>().swap(packed_);
  std::vector<Group>().swap(groups_);
  std::vector<StoredEntry>().swap(apart_);
  whole_mode_ = true;
}

void EntryTable::reserve_more(std::size_t more) {
  if (whole_mode_) {
    reserve_advised(whole_, more);
    return;
  }
  reserve_advised(packed_, more);
  // Groups needed less groups present: 40 entries in 2 groups and 100 more give 140 / 32 + 1 = 5,
  // so 3 more. There are at most size / 32 + 1 groups, so this does not go below zero.
  reserve_advised(groups_, (packed_.size() + more) / kGroup + 1 - groups_.size());
}

void EntryTable::shrink_if_slack() {
  shrink_slack(packed_);
  shrink_slack(groups_);
  shrink_slack(apart_);
  shrink_slack(whole_);
}

std::size_t EntryTable::memory_bytes() const noexcept {
  return packed_.capacity() * sizeof(Packed) + groups_.capacity() * sizeof(Group) +
         (apart_.capacity() + whole_.capacity()) * sizeof(StoredEntry);
}

}  // namespace korvidane::log
