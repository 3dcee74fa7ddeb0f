/*
 * Stores a log's entries as offsets into two buffers, the text that was read and the texts
 * composed along the way, and resolves them to views on demand. A reading makes its references and
 * pushes its entries through an EntrySink; finish() then derives the sorted variable names, the
 * time index and the ASCII flag. If noting was switched on before the first push, names and order
 * are collected on the way and finish() only takes them over. Later marks go into a separate list
 * that is replaced whole, and views join an entry with such a list.
 */
#include "log/log_source.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

#include "core/regular_file.hpp"
#include "log/text_util.hpp"

namespace korvidane::log {

namespace {

// A short text's length and its first and last eight bytes (zeros past a text of
// fewer than eight): together they are the whole of a text of at most 16 bytes.
struct TextKey {
  std::uint64_t head = 0, tail = 0;
  std::size_t size = 0;
  // From 8 to 16 bytes the two halves meet or overlap: a text of 10 gives bytes 0-7 and 2-9. The
  // size is kept because zero padding alone could not tell a short text from the same text
  // followed by NULs.
  explicit TextKey(std::string_view v) : size(v.size()) {
    if (v.size() >= 8) {
      std::memcpy(&head, v.data(), 8);
      std::memcpy(&tail, v.data() + v.size() - 8, 8);
    } else if (!v.empty()) {
      std::memcpy(&head, v.data(), v.size());
    }
  }
  TextKey() = default;
  // The high bits are folded down because the table of recent names picks its slot by the low bits
  // alone.
  std::size_t hash() const {
    std::uint64_t h = (head * 0x9E3779B97F4A7C15ULL) ^ (tail + size) * 0xC2B2AE3D27D4EB4FULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  bool operator==(const TextKey&) const = default;
};

std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}
// Taken by reference, since the view returned points into the caller's string; a by-value
// parameter would leave it dangling.
std::optional<std::string_view> viewed(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}
}  // namespace

LogEntryView LogEntryView::of(const LogEntry& e) {
  return LogEntryView{
      e.id,   e.timestampMs, e.rawText,   e.entryType, viewed(e.variable), viewed(e.beforeValue), viewed(e.afterValue),
      e.mark, e.sourceId,    e.sourceLine};
}

LogEntry LogEntryView::to_entry() const {
  return LogEntry{id,
                  timestampMs,
                  std::string(rawText),
                  entryType,
                  owned(variable),
                  owned(beforeValue),
                  owned(afterValue),
                  mark,
                  sourceId,
                  sourceLine};
}

// The source text is at most 2 GiB (the loader's cap), so its offsets and lengths fit.
TextRef EntrySink::view(std::string_view inside) const {
  // The offset is a pointer difference, so `inside` must point into text_ itself, not into a copy
  // of it. The length is capped one below kComposed to keep clear of the bit that tells the two
  // buffers apart.
  return TextRef{static_cast<std::uint32_t>(inside.data() - source_.text_.data()),
                 static_cast<std::uint32_t>(std::min<std::size_t>(inside.size(), TextRef::kComposed - 1))};
}

TextRef EntrySink::copy(std::string_view text) {
  // Composed texts past what an offset can reach are kept empty rather than wrapped.
  if (text.size() >= TextRef::kComposed || source_.extra_.size() + text.size() > 0xFFFF'FFFEULL)
    return TextRef{0, TextRef::kComposed};
  // Made before the append, while the size of extra_ is still the offset at which the text will
  // start.
  TextRef r{static_cast<std::uint32_t>(source_.extra_.size()),
            static_cast<std::uint32_t>(text.size()) | TextRef::kComposed};
  source_.extra_.append(text);
  return r;
}

// The joint size is checked before the first append, so the three texts go in whole or not at all,
// and one reference spans them.
TextRef EntrySink::copy_joined(std::string_view a, std::string_view b, std::string_view c) {
  const std::size_t size = a.size() + b.size() + c.size();
  if (size >= TextRef::kComposed || source_.extra_.size() + size > 0xFFFF'FFFEULL)
    return TextRef{0, TextRef::kComposed};
  TextRef r{static_cast<std::uint32_t>(source_.extra_.size()), static_cast<std::uint32_t>(size) | TextRef::kComposed};
  source_.extra_.append(a).append(b).append(c);
  return r;
}

void EntrySink::reserve(std::size_t entries) { source_.entries_.reserve_more(entries); }
// Capped at the reach of a 32-bit offset, since copy() stores nothing beyond it.
void EntrySink::reserve_text(std::size_t bytes) {
  source_.extra_.reserve(std::min<std::size_t>(source_.extra_.size() + bytes, 0xFFFF'FFFFULL));
}

void EntrySink::push(const StoredEntry& entry) {
  // Staged entries are not noted yet: noted on arrival, their times would clear ordered_ although
  // the sorted list ascends.
  if (staging_) {
    staged_.push_back(entry);
    return;
  }
  if (source_.notes_) source_.note(entry);
  source_.entries_.push_back(entry);
}
void EntrySink::stage() { staging_ = true; }
void EntrySink::push_staged_by_time() {
  staging_ = false;
  // Entries with equal times keep their reading order: times 5, 3, 5 become 3, the first 5, the
  // second 5.
  std::stable_sort(staged_.begin(), staged_.end(),
                   [](const StoredEntry& a, const StoredEntry& b) { return a.timestampMs < b.timestampMs; });
  if (source_.notes_)
    for (const auto& e : staged_) source_.note(e);
  source_.entries_.append(std::move(staged_));
  // A moved-from vector may still hold storage; the swap gives it back while the sink lives on.
  std::vector<StoredEntry>().swap(staged_);
}
std::uint32_t EntrySink::source_id() const { return source_.id; }

LogEntryView LogSource::view(std::size_t i, const LogMarks& marks) const {
  const StoredEntry s = entries_[i];
  auto opt = [&](const TextRef& r) { return r.present() ? std::optional<std::string_view>(text(r)) : std::nullopt; };
  // The bare `id` is the source's and fills sourceId; the entry's own is s.id. A stored line of 0
  // stands for no line.
  return LogEntryView{s.id,
                      s.timestampMs,
                      text(s.rawText),
                      s.entryType,
                      opt(s.variable),
                      opt(s.beforeValue),
                      opt(s.afterValue),
                      mark_at(marks, i),
                      id,
                      s.sourceLine ? std::optional<std::uint32_t>(s.sourceLine) : std::nullopt};
}

std::vector<LogEntry> LogSource::entries() const {
  std::vector<LogEntry> out;
  out.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) out.push_back(entry(i));
  return out;
}

bool LogSource::set_mark(std::uint64_t entry_id, LogMark mark) {
  // Ids are searched one by one, because the marks are keyed by position and the table is not
  // indexed by id.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_.id(i) != entry_id) continue;
    // A new list: readers holding the old one keep seeing it whole.
    auto marks = std::make_shared<LogMarks>(*marks_);
    const auto position = static_cast<std::uint32_t>(i);
    // Finds either the mark to change or the place that keeps the list sorted, as mark_at() needs:
    // with marks at 2 and 7, position 5 goes in before 7.
    auto it = std::lower_bound(marks->begin(), marks->end(), position,
                               [](const std::pair<std::uint32_t, LogMark>& m, std::uint32_t p) { return m.first < p; });
    const bool there = it != marks->end() && it->first == position;
    // Unmarking removes the pair rather than storing None; for an entry that had no mark it
    // changes nothing and still returns true.
    if (mark == LogMark::None) {
      if (there) marks->erase(it);
    } else if (there) {
      it->second = mark;
    } else {
      marks->insert(it, {position, mark});
    }
    marks_ = std::move(marks);
    return true;
  }
  return false;
}

std::optional<LogSource::Hits> LogSource::find_hits(std::string_view lowered_needle, std::size_t max_hits) const {
  Hits hits;
  hits.needle_size = static_cast<std::uint32_t>(lowered_needle.size());
  bool too_many = false;
  // The buffers are searched apart because a reference's offset counts from the start of its own
  // buffer. The limit holds for both together.
  for (auto [buffer, out] :
       {std::pair{std::string_view(text_), &hits.read}, {std::string_view(extra_), &hits.composed}}) {
    each_ascii_match(buffer, lowered_needle, [&](std::size_t at) {
      // Tested before storing, so exactly `max_hits` hits are still a result and one more gives
      // none.
      if (hits.read.size() + hits.composed.size() >= max_hits) {
        too_many = true;
        return false;
      }
      out->push_back(static_cast<std::uint32_t>(at));
      return true;
    });
    if (too_many) return std::nullopt;
  }
  return hits;
}

bool LogSource::Hits::within(const TextRef& r) const {
  if (!r.present() || r.length() < needle_size) return false;
  const auto& at = r.composed() ? composed : read;
  // Only the first hit at or after the text's start matters, as later ones end later still. For
  // offset 100, length 20 and a needle of 5, a hit at 115 just fits, while 118 would end at 123,
  // past 120. The sums are 64-bit so that they cannot wrap.
  auto it = std::lower_bound(at.begin(), at.end(), r.offset);
  return it != at.end() && static_cast<std::uint64_t>(*it) + needle_size <= std::uint64_t{r.offset} + r.length();
}

// Capacities are counted, not sizes, since reserved room is held too. The list of marks is not
// included.
std::size_t LogSource::memory_bytes() const noexcept {
  std::size_t n = text_.capacity() + extra_.capacity() + entries_.memory_bytes() +
                  time_index_.capacity() * sizeof(std::uint32_t);
  for (const auto& v : variables_) n += v.capacity() + sizeof(std::string);
  return n;
}

// Most entries name a variable met shortly before: a table of the names met recently,
// placed by a cheap hash of their bytes, spares the set most look-ups; a name of at
// most 16 bytes is told from its key alone.
class LogSource::NameNotes {
 public:
  void add(std::string_view v) {
    const TextKey key(v);
    // The table has 4096 slots, a power of two, so the mask keeps the hash's low 12 bits.
    Recent& slot = recent_[key.hash() & (recent_.size() - 1)];
    // Names over 16 bytes may share a key and differ in the middle, so they are compared in full.
    if (slot.key == key && (key.size <= 16 || std::string_view(slot.data, key.size) == v)) return;
    // A name pushed out of its slot by another comes here again later; the set still keeps it
    // once.
    names_.insert(v);
    slot = Recent{key, v.data()};
  }
  const std::unordered_set<std::string_view>& names() const { return names_; }

 private:
  struct Recent {
    TextKey key;
    const char* data = nullptr;
  };
  // Views, not copies; finish() makes the owned strings.
  std::unordered_set<std::string_view> names_;
  std::array<Recent, 4096> recent_{};
};

// Defaulted here, below NameNotes, because destroying the unique_ptr in notes_ needs the complete
// type.
LogSource::LogSource() = default;
LogSource::LogSource(LogSource&&) noexcept = default;
LogSource& LogSource::operator=(LogSource&&) noexcept = default;
LogSource::~LogSource() = default;

void LogSource::note_while_reading() {
  notes_ = std::make_unique<NameNotes>();
  // The lowest value, so that the first entry cannot count as a step back.
  last_time_ = std::numeric_limits<std::int64_t>::min();
  ordered_ = true;
}

void LogSource::note(const StoredEntry& e) {
  if (e.variable.present()) notes_->add(text(e.variable));
  // One step back clears the flag for good; equal times count as ordered.
  if (e.timestampMs < last_time_) ordered_ = false;
  last_time_ = e.timestampMs;
}

// With 100,000 bytes of composed text, the room is given back only when the capacity is above
// 129,096 (a quarter more plus 4096).
void LogSource::finish() {
  // Give back room only when much is unused: shrinking copies the whole list.
  if (extra_.capacity() > extra_.size() + extra_.size() / 4 + 4096) extra_.shrink_to_fit();
  entries_.shrink_if_slack();
  // A flag found while reading covers text_ alone, so extra_ is checked here in either case.
  ascii_ = (ascii_known_ ? ascii_ : is_ascii(text_)) && is_ascii(extra_);
  // The names and the order were noted as the entries came, when the reading asked for it.
  std::unique_ptr<NameNotes> notes = std::move(notes_);
  bool ordered = ordered_;
  // Without notes, both facts come from the finished table. Comparing neighbours is enough to
  // prove the order, and a list of no or one entry counts as ordered.
  if (!notes) {
    notes = std::make_unique<NameNotes>();
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (const TextRef variable = entries_.variable(i); variable.present()) notes->add(text(variable));
    ordered = true;
    for (std::size_t i = 1; i < entries_.size() && ordered; ++i) ordered = entries_.time(i - 1) <= entries_.time(i);
  }
  variables_.assign(notes->names().begin(), notes->names().end());
  std::sort(variables_.begin(), variables_.end());
  time_index_.clear();
  // Times 30, 10, 20 give the index 1, 2, 0. For ordered entries it stays empty, which spares four
  // bytes an entry; readers must then take the stored order.
  if (!ordered) {
    time_index_.resize(entries_.size());
    for (std::uint32_t i = 0; i < time_index_.size(); ++i) time_index_[i] = i;
    std::stable_sort(time_index_.begin(), time_index_.end(), [&](std::uint32_t a, std::uint32_t b) {
      return entries_.time(a) < entries_.time(b);
    });
  }
}

}  // namespace korvidane::log
