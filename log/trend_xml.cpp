// The trend XML reading: a pull reader over the file text that keeps no tree. It walks
// the markup once with a stack of the open elements, decodes character data in place
// (the decoded text is never longer than the markup it came from) and keeps only the
// texts of the elements it needs. The grammar it accepts and what it takes as an
// element's text are those of a DOM reading of the same document (pugixml's, which the
// tests hold it against). A document it finds malformed anywhere gives no entries at
// all but an error that says where it broke.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "log/file_parser.hpp"
#include "log/text_util.hpp"

namespace korvidane::log {

namespace {

enum : std::uint8_t { kSpace = 1, kNameStart = 2, kNameChar = 4 };

constexpr std::array<std::uint8_t, 256> kXmlClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c : {' ', '\t', '\n', '\r'}) t[static_cast<std::size_t>(c)] = kSpace;
  for (int c = 0; c < 256; ++c) {
    bool start = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    bool name = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (start) t[static_cast<std::size_t>(c)] |= kNameStart;
    if (name) t[static_cast<std::size_t>(c)] |= kNameChar;
  }
  return t;
}();

inline bool xml_is(char c, std::uint8_t cls) { return (kXmlClass[static_cast<unsigned char>(c)] & cls) != 0; }

// The first occurrence of the two- or three-byte marker at or after s, or nullptr.
// The text ends in a NUL, so reading one byte past a candidate is safe.
char* find_marker(char* s, char* end, std::string_view marker) {
  while (s < end) {
    auto* hit = static_cast<char*>(std::memchr(s, marker[0], static_cast<std::size_t>(end - s)));
    if (hit == nullptr) return nullptr;
    if (hit[1] == marker[1] && (marker.size() < 3 || hit[2] == marker[2])) return hit;
    s = hit + 1;
  }
  return nullptr;
}

// Writes the code point as UTF-8 in place, unchecked: four bytes for any value from
// 0x10000 up, one past U+10FFFF too.
char* put_code_point(char* w, std::uint32_t c) {
  auto put = [&](std::uint32_t b) { *w++ = static_cast<char>(static_cast<std::uint8_t>(b)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
  return w;
}

// Decodes the reference at p ('&') into w and returns where reading goes on. A reference
// that is not one of the five named ones or a complete numeric one is kept as written,
// up to the byte where it stopped matching (which is then read as ordinary text).
char* decode_reference(char* p, char*& w, bool& nul) {
  char* stre = p + 1;
  auto literal = [&] {
    std::memmove(w, p, static_cast<std::size_t>(stre - p));
    w += stre - p;
    return stre;
  };
  auto named = [&](char c) {
    *w++ = c;
    return stre + 1;
  };
  switch (*stre) {
    case '#': {
      std::uint32_t code = 0;
      if (stre[1] == 'x') {
        stre += 2;
        char ch = *stre;
        if (ch == ';') return literal();
        for (;;) {
          if (static_cast<unsigned>(ch - '0') <= 9)
            code = 16 * code + static_cast<std::uint32_t>(ch - '0');
          else if (static_cast<unsigned>((ch | ' ') - 'a') <= 5)
            code = 16 * code + static_cast<std::uint32_t>((ch | ' ') - 'a' + 10);
          else if (ch == ';')
            break;
          else
            return literal();
          ch = *++stre;
        }
      } else {
        char ch = *++stre;
        if (ch == ';') return literal();
        for (;;) {
          if (static_cast<unsigned>(ch - '0') <= 9)
            code = 10 * code + static_cast<std::uint32_t>(ch - '0');
          else if (ch == ';')
            break;
          else
            return literal();
          ch = *++stre;
        }
      }
      if (code == 0) nul = true;
      w = put_code_point(w, code);
      return stre + 1;
    }
    case 'a':
      ++stre;
      if (*stre == 'm') {
        if (*++stre == 'p' && *++stre == ';') return named('&');
      } else if (*stre == 'p') {
        if (*++stre == 'o' && *++stre == 's' && *++stre == ';') return named('\'');
      }
      break;
    case 'g':
      if (*++stre == 't' && *++stre == ';') return named('>');
      break;
    case 'l':
      if (*++stre == 't' && *++stre == ';') return named('<');
      break;
    case 'q':
      if (*++stre == 'u' && *++stre == 'o' && *++stre == 't' && *++stre == ';') return named('"');
      break;
    default: break;
  }
  return literal();
}

// Character data between s and end (a '<' or the final NUL), decoded in place: line
// ends become '\n' and references are replaced. A text holding a NUL ends there.
std::string_view decode_text(char* s, char* end) {
  char* p = s;
  while (p < end && *p != '&' && *p != '\r') ++p;
  if (p == end) return {s, static_cast<std::size_t>(end - s)};
  char* w = p;
  bool nul = false;
  while (p < end) {
    char c = *p;
    if (c == '\r') {
      *w++ = '\n';
      if (*++p == '\n') ++p;
    } else if (c == '&') {
      p = decode_reference(p, w, nul);
    } else {
      *w++ = *p++;
    }
  }
  std::string_view out(s, static_cast<std::size_t>(w - s));
  return nul ? out.substr(0, out.find('\0')) : out;
}

// CDATA content: line ends become '\n', nothing else changes.
std::string_view decode_cdata(char* s, char* end) {
  auto* cr = static_cast<char*>(std::memchr(s, '\r', static_cast<std::size_t>(end - s)));
  if (cr == nullptr) return {s, static_cast<std::size_t>(end - s)};
  char* w = cr;
  for (char* p = cr; p < end;) {
    if (*p == '\r') {
      *w++ = '\n';
      if (++p < end && *p == '\n') ++p;
    } else {
      *w++ = *p++;
    }
  }
  return {s, static_cast<std::size_t>(w - s)};
}

std::string_view local_part(std::string_view qualified) {
  auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

struct TrendValue {
  std::int64_t time;
  std::uint32_t tag;  // the TagData's number in document order
  std::uint32_t seq;  // the value's number in document order
  std::string_view value;
};

class TrendXmlReader {
 public:
  // Reads the text (changing it in place); false for a malformed or refused document,
  // with error() saying where it broke.
  bool read(char* text, std::size_t size);
  std::string error() const;

  std::vector<TrendValue> values;
  std::vector<std::string_view> designations;  // per TagData, untrimmed; empty when it has none

 private:
  enum class Role : std::uint8_t { Other, TagData, ValueEntries, ValueEntry };
  enum class Target : std::uint8_t { None, Designation, Time, Value };

  struct Frame {
    std::string_view name;
    Role role = Role::Other;
    Target target = Target::None;
    std::uint32_t tag = 0;    // TagData, valueEntries and ValueEntry: the TagData's number
    std::uint32_t entry = 0;  // ValueEntry, Time and Value: the ValueEntry's slot in `entries_`
  };
  // The text of an element being read: one run kept as a view, more runs joined.
  struct Capture {
    std::string_view first;
    std::string joined;
    bool any = false;
    bool multi = false;
  };
  struct Entry {
    bool has_time = false;
    bool has_value = false;
    std::string_view time;
    std::string_view value;
  };

  bool markup(char*& s);
  bool start_tag(char*& s);
  bool end_tag(char*& s);
  bool doctype(char*& s);
  void open(std::string_view name);
  void close();
  void add_text(std::string_view run);
  std::string_view keep(Capture& c);
  // Records where and why the document broke (the first failure counts); false.
  bool fail(const char* at, std::string why);

  char* begin_ = nullptr;
  char* end_ = nullptr;
  const char* failed_at_ = nullptr;
  std::string why_;
  std::string inside_;  // the innermost open element when it broke
  bool any_root_ = false;
  std::vector<Frame> frames_;
  std::vector<Capture> captures_;  // one per open element whose text is read
  std::vector<Entry> entries_;     // one per open ValueEntry
  std::vector<bool> tag_has_designation_;
  std::deque<std::string> joined_;  // texts joined from several runs
};

bool TrendXmlReader::read(char* text, std::size_t size) {
  // Room for as many values as the text could hold, each at least
  // "<ValueEntry><Time>YYYY-MM-DD HH:MM:SS</Time></ValueEntry>": pages never written
  // cost nothing, and the list is never copied to grow.
  values.reserve(size / 57 + 1);
  char* s = text;
  begin_ = text;
  // The document ends at its first NUL; the NUL after the text ends it otherwise.
  end_ = s + size;
  if (auto* nul = static_cast<char*>(std::memchr(s, '\0', size))) end_ = nul;
  if (end_ - s >= 3 && std::memcmp(s, "\xEF\xBB\xBF", 3) == 0) s += 3;
  while (s < end_) {
    if (*s == '<') {
      char* tag = s;
      ++s;
      if (!markup(s)) return fail(tag, "the markup is not well-formed");
      continue;
    }
    char* mark = s;
    while (xml_is(*s, kSpace)) ++s;
    if (*s == '<' || s == end_) continue;  // white space alone between markup is no text
    s = mark;
    auto* lt = static_cast<char*>(std::memchr(s, '<', static_cast<std::size_t>(end_ - s)));
    if (lt == nullptr) lt = end_;
    if (!frames_.empty() && !captures_.empty()) add_text(decode_text(s, lt));
    s = lt;
  }
  if (!frames_.empty()) return fail(end_, "the document ends before this element is closed");
  if (!any_root_) return fail(end_, "the document has no root element");
  return true;
}

bool TrendXmlReader::fail(const char* at, std::string why) {
  if (failed_at_ != nullptr) return false;
  failed_at_ = at;
  why_ = std::move(why);
  if (!frames_.empty()) inside_ = std::string(frames_.back().name);
  return false;
}

std::string TrendXmlReader::error() const {
  const auto offset = static_cast<std::size_t>(failed_at_ - begin_);
  if (inside_.empty()) return fmt::format("malformed XML at byte {}: {}", offset, why_);
  return fmt::format("malformed XML at byte {}, inside <{}>: {}", offset, inside_, why_);
}

bool TrendXmlReader::markup(char*& s) {
  if (xml_is(*s, kNameStart)) return start_tag(s);
  if (*s == '/') return end_tag(s);
  if (*s == '?') {
    ++s;
    if (!xml_is(*s, kNameStart)) return false;
    while (xml_is(*s, kNameChar)) ++s;
    if (s == end_) return false;
    char* q = find_marker(s, end_, "?>");
    if (q == nullptr) return false;
    s = q + 2;
    return true;
  }
  if (*s != '!') return false;
  ++s;
  if (*s == '-') {
    if (*++s != '-') return false;
    char* q = find_marker(s + 1, end_, "-->");
    if (q == nullptr) return false;
    s = q + 3;
    return true;
  }
  if (*s == '[') {
    if (!(*++s == 'C' && *++s == 'D' && *++s == 'A' && *++s == 'T' && *++s == 'A' && *++s == '[')) return false;
    ++s;
    char* q = find_marker(s, end_, "]]>");
    if (q == nullptr) return false;
    if (!captures_.empty()) add_text(decode_cdata(s, q));
    s = q + 3;
    return true;
  }
  if (std::string_view(s, static_cast<std::size_t>(end_ - s)).starts_with("DOCTYPE")) return doctype(s);
  return false;
}

bool TrendXmlReader::start_tag(char*& s) {
  char* name = s;
  while (xml_is(*s, kNameChar)) ++s;
  open(std::string_view(name, static_cast<std::size_t>(s - name)));
  char ch = *s;
  if (s == end_) return false;
  ++s;
  if (ch == '>') return true;
  if (ch == '/') {
    if (*s != '>') return false;
    ++s;
    close();
    return true;
  }
  if (!xml_is(ch, kSpace)) return false;
  for (;;) {
    while (xml_is(*s, kSpace)) ++s;
    if (xml_is(*s, kNameStart)) {
      while (xml_is(*s, kNameChar)) ++s;
      if (s == end_) return false;
      char after = *s++;
      if (xml_is(after, kSpace)) {
        while (xml_is(*s, kSpace)) ++s;
        if (s == end_) return false;
        after = *s++;
      }
      if (after != '=') return false;
      while (xml_is(*s, kSpace)) ++s;
      char quote = *s;
      if (quote != '"' && quote != '\'') return false;
      ++s;
      auto* close_quote = static_cast<char*>(std::memchr(s, quote, static_cast<std::size_t>(end_ - s)));
      if (close_quote == nullptr) return false;
      s = close_quote + 1;
      if (xml_is(*s, kNameStart)) return false;
    } else if (*s == '/') {
      if (*++s != '>') return false;
      ++s;
      close();
      return true;
    } else if (*s == '>') {
      ++s;
      return true;
    } else {
      return false;
    }
  }
}

bool TrendXmlReader::end_tag(char*& s) {
  char* const tag = s - 1;
  ++s;
  char* name = s;
  while (xml_is(*s, kNameChar)) ++s;
  const std::string_view closing(name, static_cast<std::size_t>(s - name));
  if (frames_.empty()) return fail(tag, fmt::format("the end tag </{}> closes no open element", closing));
  if (closing != frames_.back().name)
    return fail(tag, fmt::format("the end tag </{}> does not close <{}>", closing, frames_.back().name));
  while (xml_is(*s, kSpace)) ++s;
  if (*s != '>') return false;
  ++s;
  close();
  return true;
}

// "<!DOCTYPE" up to its closing '>', through nested declarations, quoted texts,
// comments, processing instructions and ignored sections. Allowed outside the root
// element only; a document that declares entities is refused. Nothing is loaded.
bool TrendXmlReader::doctype(char*& s) {
  if (!frames_.empty()) return false;
  char* const mark = s + 7;  // past "DOCTYPE"
  auto primitive = [&](char* p) -> char* {
    if (*p == '"' || *p == '\'') {
      auto* q = static_cast<char*>(std::memchr(p + 1, *p, static_cast<std::size_t>(end_ - p - 1)));
      return q == nullptr ? nullptr : q + 1;
    }
    if (p[0] == '<' && p[1] == '?') {
      char* q = find_marker(p + 2, end_, "?>");
      return q == nullptr ? nullptr : q + 2;
    }
    if (p[0] == '<' && p[1] == '!' && p[2] == '-' && p[3] == '-') {
      char* q = find_marker(p + 4, end_, "-->");
      return q == nullptr ? nullptr : q + 3;
    }
    return nullptr;
  };
  auto ignored = [&](char* p) -> char* {
    std::size_t depth = 0;
    p += 3;
    while (p < end_) {
      if (p[0] == '<' && p[1] == '!' && p[2] == '[') {
        p += 3;
        ++depth;
      } else if (p[0] == ']' && p[1] == ']' && p[2] == '>') {
        p += 3;
        if (depth == 0) return p;
        --depth;
      } else {
        ++p;
      }
    }
    return nullptr;
  };
  std::size_t depth = 0;
  char* p = s;
  while (p < end_) {
    if (p[0] == '<' && p[1] == '!' && p[2] != '-') {
      if (p[2] == '[') {
        if ((p = ignored(p)) == nullptr) return false;
      } else {
        p += 2;
        ++depth;
      }
    } else if (p[0] == '<' || p[0] == '"' || p[0] == '\'') {
      if ((p = primitive(p)) == nullptr) return false;
    } else if (*p == '>') {
      if (depth == 0) break;
      --depth;
      ++p;
    } else {
      ++p;
    }
  }
  if (p >= end_) return false;
  char* v = mark;
  while (xml_is(*v, kSpace)) ++v;
  if (std::string_view(v, static_cast<std::size_t>(p - v)).find("ENTITY") != std::string_view::npos)
    return fail(s - 2, "a DOCTYPE that declares entities is refused");
  s = p + 1;
  return true;
}

void TrendXmlReader::open(std::string_view name) {
  any_root_ = true;
  Frame f;
  f.name = name;
  const std::string_view local = local_part(name);
  const Frame* parent = frames_.empty() ? nullptr : &frames_.back();
  if (local == "TagData") {
    f.role = Role::TagData;
    f.tag = static_cast<std::uint32_t>(designations.size());
    designations.emplace_back();
    tag_has_designation_.push_back(false);
  } else if (parent != nullptr && parent->role == Role::TagData) {
    f.tag = parent->tag;
    if (local == "valueEntries") {
      f.role = Role::ValueEntries;
    } else if (local == "Designation" && !tag_has_designation_[parent->tag]) {
      tag_has_designation_[parent->tag] = true;
      f.target = Target::Designation;
    }
  } else if (parent != nullptr && parent->role == Role::ValueEntries && local == "ValueEntry") {
    f.role = Role::ValueEntry;
    f.tag = parent->tag;
    f.entry = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  } else if (parent != nullptr && parent->role == Role::ValueEntry) {
    Entry& e = entries_[parent->entry];
    f.entry = parent->entry;
    if (local == "Time" && !e.has_time) {
      e.has_time = true;
      f.target = Target::Time;
    } else if (local == "Value" && !e.has_value) {
      e.has_value = true;
      f.target = Target::Value;
    }
  }
  if (f.target != Target::None) captures_.emplace_back();
  frames_.push_back(f);
}

void TrendXmlReader::close() {
  const Frame f = frames_.back();
  frames_.pop_back();
  if (f.target != Target::None) {
    std::string_view t = keep(captures_.back());
    captures_.pop_back();
    switch (f.target) {
      case Target::Designation: designations[f.tag] = t; break;
      case Target::Time: entries_[f.entry].time = t; break;
      case Target::Value: entries_[f.entry].value = t; break;
      case Target::None: break;
    }
  }
  if (f.role == Role::ValueEntry) {
    const Entry& e = entries_.back();
    if (auto time = parse_iso_timestamp_ms(e.time))
      values.push_back(TrendValue{*time, f.tag, static_cast<std::uint32_t>(values.size()), trim(e.value)});
    entries_.pop_back();
  }
}

void TrendXmlReader::add_text(std::string_view run) {
  for (auto& c : captures_) {
    if (!c.any) {
      c.first = run;
      c.any = true;
    } else {
      if (!c.multi) {
        c.joined.assign(c.first);
        c.multi = true;
      }
      c.joined.append(run);
    }
  }
}

std::string_view TrendXmlReader::keep(Capture& c) {
  if (!c.multi) return c.first;
  return joined_.emplace_back(std::move(c.joined));
}

}  // namespace

std::expected<void, std::string> read_trend_xml(EntrySink& sink, char* text, std::size_t size) {
  TrendXmlReader reader;
  if (!reader.read(text, size)) return std::unexpected(reader.error());

  // Names by TagData, one stored copy and one chain of previous values per distinct name.
  std::vector<std::int32_t> name_of(reader.designations.size(), -1);
  std::vector<std::string_view> names;
  {
    std::unordered_map<std::string_view, std::int32_t> ids;
    for (std::size_t i = 0; i < reader.designations.size(); ++i) {
      std::string_view n = trim(reader.designations[i]);
      if (n.empty()) continue;
      auto [it, fresh] = ids.try_emplace(n, static_cast<std::int32_t>(names.size()));
      if (fresh) names.push_back(n);
      name_of[i] = it->second;
    }
  }
  auto& values = reader.values;
  std::erase_if(values, [&](const TrendValue& v) { return name_of[v.tag] < 0; });
  // By time; equal times in the order of their TagData, then of the document. Values
  // arrive in that order unless TagData nest, and a stable sort of small keys by time
  // then puts them in place.
  auto by_tag = [](const TrendValue& a, const TrendValue& b) {
    return a.tag < b.tag || (a.tag == b.tag && a.seq < b.seq);
  };
  if (!std::is_sorted(values.begin(), values.end(), by_tag)) std::sort(values.begin(), values.end(), by_tag);
  // The texts go into the source's buffer, sized once: the names, then per value its
  // "name: value", whose end is the value. They are written in document order, which
  // reads the values where they lie one after the other.
  std::size_t bytes = 0;
  for (auto n : names) bytes += n.size();
  for (const auto& v : values) bytes += v.value.size() + names[static_cast<std::size_t>(name_of[v.tag])].size() + 2;
  sink.reserve_text(bytes);
  std::vector<TextRef> name_refs;
  name_refs.reserve(names.size());
  for (auto n : names) name_refs.push_back(sink.copy(n));
  // What an entry needs of its value, in one record, so that putting the records in time
  // order moves them whole and the entries are then made reading them one after the other.
  struct Placed {
    std::int64_t time;
    TextRef raw;
    std::uint32_t name;
    std::uint32_t value_size;
  };
  std::vector<Placed> placed;
  placed.reserve(values.size());
  bool ordered = true;
  std::int64_t first = values.empty() ? 0 : values[0].time, last = first;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const TrendValue& v = values[i];
    const auto name = static_cast<std::uint32_t>(name_of[v.tag]);
    placed.push_back(
        Placed{v.time, sink.copy_joined(names[name], ": ", v.value), name, static_cast<std::uint32_t>(v.value.size())});
    ordered = ordered && (i == 0 || values[i - 1].time <= v.time);
    first = std::min(first, v.time);
    last = std::max(last, v.time);
  }
  std::vector<TrendValue>().swap(values);
  if (!ordered) {
    // By time, equal times in document order: stable passes of eleven bits over the
    // time since the first, lowest first.
    const auto span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    auto key = [&](const Placed& p) { return static_cast<std::uint64_t>(p.time) - static_cast<std::uint64_t>(first); };
    std::vector<Placed> other(placed.size());
    std::vector<std::size_t> start(2049);
    const int bits = std::bit_width(span);
    for (int shift = 0; shift < bits; shift += 11) {
      std::fill(start.begin(), start.end(), 0);
      for (const auto& p : placed) ++start[((key(p) >> shift) & 2047) + 1];
      for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
      for (const auto& p : placed) other[start[(key(p) >> shift) & 2047]++] = p;
      placed.swap(other);
    }
  }

  std::vector<TextRef> previous(names.size());
  sink.reserve(placed.size());
  const std::uint64_t first_id = next_entry_ids(placed.size());
  for (std::size_t k = 0; k < placed.size(); ++k) {
    const Placed& p = placed[k];
    StoredEntry e;
    e.id = first_id + k;
    e.timestampMs = p.time;
    e.entryType = LogEntryType::IoRead;
    e.variable = name_refs[p.name];
    e.rawText = p.raw;
    e.afterValue = EntrySink::part(e.rawText, names[p.name].size() + 2, p.value_size);
    e.beforeValue = previous[p.name];
    previous[p.name] = e.afterValue;
    sink.push(e);
  }
  return {};
}

}  // namespace korvidane::log
