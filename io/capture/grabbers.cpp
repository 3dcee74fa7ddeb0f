/*
 * Picks keys, values and parameters out of one message's cell table. Each grabber is stateless: it
 * finds its text by a cell selection or a pattern and writes it to the results or parameters of
 * the GrabContext it is given. Both replace an earlier entry of the same key, so the order in
 * which items run decides which value stays. Cells that were looked at are noted in marked, even
 * when their text is then turned down. The date and time grabbers try lists of formats through
 * parse_time_format.
 */
#include "io/capture/grabbers.hpp"

#include <ctime>

#include <fmt/format.h>

#include "io/capture/text.hpp"

namespace korvidane::io::capture {

// The first mapping entry with this exact key wins, and without one mappedKey stays empty. A
// repeated key keeps its place in the list but gets a new mappedKey as well, so adding it again
// without mapping clears the earlier mapping.
void GrabContext::add_result(std::string key, std::string value, bool use_mapping) {
  std::optional<std::string> mapped;
  if (use_mapping) {
    for (const auto& m : keyMapping) {
      if (m.key == key) {
        mapped = m.value;
        break;
      }
    }
  }
  for (auto& r : results) {
    if (r.key == key) {
      r.mappedKey = std::move(mapped);
      r.value = std::move(value);
      return;
    }
  }
  results.push_back({std::move(key), std::move(mapped), std::move(value)});
}

namespace {

// The first enabled selection of a part counts and later ones are ignored. The pointer leads into
// the item, so it is valid only as long as the item is.
const GrabberSelection* find_selection(const GrabberItem& item, SelectionPart part) {
  for (const auto& s : item.selections) {
    if (s.isEnabled && s.part == part) return &s;
  }
  return nullptr;
}

// Joins the cells from left to right, both included, without a separator, then trims the ends: 'a
// ' and 'b' give 'a b'. A missing cell adds no text but is still marked, and a row past the
// table's end gives an empty string.
std::string selection_text(GrabContext& c, const GrabberSelection& s, std::uint32_t row) {
  std::string text;
  if (s.left > s.right) return text;
  // Columns past the table's last hold no cell; a selection reaching far beyond it
  // must not cost a walk over every number up to its right edge.
  const std::uint32_t last = c.cells.col_count() == 0 ? s.left : std::min(s.right, c.cells.col_count() - 1);
  // With 3 columns, left 1 and right 9, last is 2 and the walk covers columns 1 and 2; with left 5
  // it covers none.
  for (std::uint32_t col = s.left; col <= last && col <= s.right; ++col) {
    c.marked.push_back({row, col, s.part});
    if (auto cell = c.cells.cell(row, col)) text.append(*cell);
  }
  return std::string(trim_space(text));
}

// Nullopt means that the item has no enabled selection of this part; an empty string means that
// the selection holds no text.
std::optional<std::string> selected(GrabContext& c, const GrabberItem& item, SelectionPart part) {
  const auto* s = find_selection(item, part);
  if (s == nullptr) return std::nullopt;
  return selection_text(c, *s, s->line);
}

// No separator is put between cells, so a pattern sees the neighbours 'T=' and '5' as 'T=5' and
// can match across them.
std::string row_text(const CellTable& cells, std::uint32_t row) {
  std::string text;
  for (std::uint32_t col = 0; col < cells.col_count(); ++col) {
    if (auto cell = cells.cell(row, col)) text.append(*cell);
  }
  return text;
}

// The first match over the rows: the VALUE group when it took part, else the whole
// match; none when the pattern does not compile or nothing matches.
std::optional<std::string> regex_value(GrabContext& c, const GrabberItem& item) {
  const auto* re = c.patterns.get(item.value, "grabber");
  if (re == nullptr) return std::nullopt;
  int value_group = 0;
  // RE2 group names are case-sensitive, so 'value' and 'Value' may both occur in one pattern. The
  // lowest index wins, whatever order the map lists them in.
  for (const auto& [name, index] : re->NamedCapturingGroups()) {
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "value" && (value_group == 0 || index < value_group)) value_group = index;
  }
  // Slot 0 is the whole match, so the array reaches just up to the value group, and RE2 fills no
  // more slots than it is given.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(value_group) + 1);
  for (std::uint32_t row = 0; row < c.cells.row_count(); ++row) {
    const auto text = row_text(c.cells, row);
    if (!re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size())))
      continue;
    auto value = groups[0];
    // A group that took no part has a null data pointer, while one that matched an empty text does
    // not. Testing the pointer rather than the size keeps an empty value as a real result.
    if (value_group > 0 && groups[static_cast<std::size_t>(value_group)].data() != nullptr)
      value = groups[static_cast<std::size_t>(value_group)];
    // value points into text, so the pointer difference is an offset in bytes, which utf8_count
    // turns into characters. For '5' in 'é=5' the offset is 3 and start is 2.
    const auto start =
        static_cast<std::uint32_t>(utf8_count(std::string_view(text).substr(0, value.data() - text.data())));
    const auto length = static_cast<std::uint32_t>(utf8_count(std::string_view(value.data(), value.size())));
    for (std::uint32_t k = 0; k < length; ++k) c.marked.push_back({row, start + k, SelectionPart::Value});
    return std::string(value.data(), value.size());
  }
  return std::nullopt;
}

// Field readers of the date formats: 1 to `max` digits.
bool read_number(std::string_view& s, int max_digits, int& out) {
  std::size_t n = 0;
  int v = 0;
  // The digit limit keeps v well inside int, as callers pass 2 or 4, and lets two number fields
  // stand side by side without a mark between them.
  while (n < s.size() && n < static_cast<std::size_t>(max_digits) && s[n] >= '0' && s[n] <= '9') {
    v = v * 10 + (s[n] - '0');
    ++n;
  }
  if (n == 0) return false;
  s.remove_prefix(n);
  out = v;
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table and must be 1 to 12; parse_time_format tests the month before it calls this.
// February has 29 days in 2024 and 2000 but 28 in 1900, which divides by 100 and not by 400.
int days_in(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Fields that were not read are 0, so a date alone is written with the time 00:00:00.
std::string write_date_time(const DateTimeParts& p) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

// The order settles texts that fit two formats: '03/04/2024' is read month first as 4 March, while
// '25/04/2024' fails there on month 25 and is taken day first by the last format.
constexpr std::string_view kDateFormats[] = {"%Y-%m-%d", "%m/%d/%Y", "%d.%m.%Y", "%d/%m/%Y"};

std::optional<DateTimeParts> read_date(std::string_view text) {
  for (auto f : kDateFormats) {
    DateTimeParts p;
    if (parse_time_format(text, f, p, true, false)) return p;
  }
  return std::nullopt;
}

// The key comes from the item and is not mapped. Blank text adds nothing, so an earlier result of
// that key stays.
class SingleValue final : public Grabber {
 public:
  std::string_view id() const override { return "GrabSingleValue"; }
  std::string_view label() const override { return "Single value"; }
  void grab(GrabContext& c, const GrabberItem& item) const override {
    auto v = selected(c, item, SelectionPart::Value);
    if (v && !v->empty()) c.add_result(item.key, std::move(*v), false);
  }
};

// Both parts are read before either is tested, so the cells of both are marked even when one is
// blank and the pair is dropped.
class SingleKeyValue final : public Grabber {
 public:
  std::string_view id() const override { return "GrabSingleKeyValue"; }
  std::string_view label() const override { return "Single key and value"; }
  void grab(GrabContext& c, const GrabberItem& item) const override {
    auto k = selected(c, item, SelectionPart::Key);
    auto v = selected(c, item, SelectionPart::Value);
    if (k && v && !k->empty() && !v->empty()) c.add_result(std::move(*k), std::move(*v), item.useMapping);
  }
};

// The mapping applies to the value here, not to the key: with the prefix 'm.' and the value 'b' it
// looks up 'm.b' and stores that entry's value. When no entry fits, the text is stored as read,
// without the prefix.
class SingleParameter final : public Grabber {
 public:
  std::string_view id() const override { return "GrabSingleParameter"; }
  std::string_view label() const override { return "Single parameter"; }
  void grab(GrabContext& c, const GrabberItem& item) const override {
    auto v = selected(c, item, SelectionPart::Value);
    if (!v || v->empty()) return;
    std::string text = *v;
    if (item.useMapping) {
      const auto lookup = item.mapPrefix + *v;
      for (const auto& m : c.keyMapping) {
        if (m.key == lookup) {
          text = m.value;
          break;
        }
      }
    }
    c.parameters[item.key] = std::move(text);
  }
};

// Applies one key and one value selection to many rows. The row comes from the loop, so the line
// set in the selections has no effect here, and a row lacking either text is skipped.
class MultipleKeyValues final : public Grabber {
 public:
  std::string_view id() const override { return "GrabMultipleKeyValues"; }
  std::string_view label() const override { return "Multiple keys and values"; }
  void grab(GrabContext& c, const GrabberItem& item) const override {
    const auto* ks = find_selection(item, SelectionPart::Key);
    const auto* vs = find_selection(item, SelectionPart::Value);
    if (ks == nullptr || vs == nullptr) return;
    const std::uint64_t rows = c.cells.row_count();
    // Counted in 64 bits so that large skip, take and step settings do not wrap round at the end
    // of a 32-bit row number.
    std::uint64_t first = item.linesSkip;
    std::uint64_t end = rows;
    // A take of 0 means no limit. It spans rows before the step thins them out: skip 1, take 5 and
    // nth 2 end before row 6 and read rows 1, 3 and 5.
    if (item.linesTake != 0) end = std::min<std::uint64_t>(end, first + item.linesTake);
    // 0 and 1 both mean each row; a step of 0 would keep the loop from ending.
    const std::uint64_t step = item.linesNth >= 2 ? item.linesNth : 1;
    for (std::uint64_t r = first; r < end; r += step) {
      const auto row = static_cast<std::uint32_t>(r);
      auto k = selection_text(c, *ks, row);
      auto v = selection_text(c, *vs, row);
      if (!k.empty() && !v.empty()) c.add_result(std::move(k), std::move(v), item.useMapping);
    }
  }
};

class DateTime final : public Grabber {
 public:
  std::string_view id() const override { return "GrabDateTime"; }
  std::string_view label() const override { return "Date & time"; }
  void grab(GrabContext& c, const GrabberItem& item) const override {
    auto v = selected(c, item, SelectionPart::Value);
    if (!v) return;
    static constexpr std::string_view formats[] = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M",
                                                   "%m/%d/%Y %H:%M:%S", "%d.%m.%Y %H:%M:%S", "%d.%m.%Y %H:%M"};
    for (auto f : formats) {
      DateTimeParts p;
      if (parse_time_format(*v, f, p, true, true)) {
        c.parameters[item.key] = write_date_time(p);
        return;
      }
    }
    // A date alone is accepted as midnight: '31.01.2024' fails the dotted formats above because %H
    // finds no digit, and is stored as 2024-01-31 00:00:00. If this fails too, the parameter is
    // left as it was.
    if (auto d = read_date(*v)) c.parameters[item.key] = write_date_time(*d);
  }
};

class Time final : public Grabber {
 public:
  std::string_view id() const override { return "GrabTime"; }
  std::string_view label() const override { return "Time"; }
  void grab(GrabContext& c, const GrabberItem& item) const override {
    auto v = selected(c, item, SelectionPart::Value);
    if (!v) return;
    // A format has to take the whole text, so '9:05 pm' fails the 24-hour ones and the last one
    // reads it as 21:05.
    static constexpr std::string_view formats[] = {"%H:%M:%S", "%H:%M", "%I:%M:%S %p", "%I:%M %p"};
    for (auto f : formats) {
      DateTimeParts p;
      if (!parse_time_format(*v, f, p, false, true)) continue;
      // Parameters are written as date and time together, so a time alone gets today's date in the
      // machine's local time zone.
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      p.year = local.tm_year + 1900;
      p.month = local.tm_mon + 1;
      p.day = local.tm_mday;
      c.parameters[item.key] = write_date_time(p);
      return;
    }
  }
};

// Text that also carries a time is turned down, because the date formats must use it up
// completely.
class Date final : public Grabber {
 public:
  std::string_view id() const override { return "GrabDate"; }
  std::string_view label() const override { return "Date"; }
  void grab(GrabContext& c, const GrabberItem& item) const override {
    auto v = selected(c, item, SelectionPart::Value);
    if (!v) return;
    if (auto d = read_date(*v)) c.parameters[item.key] = write_date_time(*d);
  }
};

// The item's value field holds the pattern, and its selections are not used. Unlike the selection
// grabbers, this one stores the match untrimmed and even when it is empty.
class SingleRegEx final : public Grabber {
 public:
  std::string_view id() const override { return "GrabSingleRegEx"; }
  std::string_view label() const override { return "Value RegEx"; }
  void grab(GrabContext& c, const GrabberItem& item) const override {
    if (auto v = regex_value(c, item)) c.add_result(item.key, std::move(*v), false);
  }
};

class ParamRegEx final : public Grabber {
 public:
  std::string_view id() const override { return "GrabParamRegEx"; }
  std::string_view label() const override { return "Parameter RegEx"; }
  void grab(GrabContext& c, const GrabberItem& item) const override {
    if (auto v = regex_value(c, item)) c.parameters[item.key] = std::move(*v);
  }
};

}  // namespace

// Fills a local copy and assigns it only on success, so a failed try leaves out untouched, while a
// successful one resets fields the format does not name to 0. want_date and want_time switch on
// the range checks and must fit the format: want_date without %d fails on day 0.
bool parse_time_format(std::string_view text, std::string_view format, DateTimeParts& out, bool want_date,
                       bool want_time) {
  DateTimeParts p;
  // Minus one means not read; 0 could not say so, since pm is 0 for AM.
  int hour12 = -1;
  int pm = -1;
  std::string_view s = text;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char f = format[i];
    if (f != '%') {
      if (f == ' ') {
        // A blank in the format takes any run of white space, none included.
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        continue;
      }
      if (s.empty() || s.front() != f) return false;
      s.remove_prefix(1);
      continue;
    }
    if (++i >= format.size()) return false;
    switch (format[i]) {
      case 'Y':
        if (!read_number(s, 4, p.year)) return false;
        break;
      case 'm':
        if (!read_number(s, 2, p.month)) return false;
        break;
      case 'd':
        if (!read_number(s, 2, p.day)) return false;
        break;
      case 'H':
        if (!read_number(s, 2, p.hour)) return false;
        break;
      case 'I':
        if (!read_number(s, 2, hour12)) return false;
        break;
      case 'M':
        if (!read_number(s, 2, p.minute)) return false;
        break;
      case 'S':
        if (!read_number(s, 2, p.second)) return false;
        break;
      case 'p': {
        if (s.size() < 2) return false;
        const auto a = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
        const auto b = static_cast<char>(std::toupper(static_cast<unsigned char>(s[1])));
        if (b != 'M' || (a != 'A' && a != 'P')) return false;
        pm = a == 'P';
        s.remove_prefix(2);
        break;
      }
      default: return false;
    }
  }
  // Left-over text is a failure. This keeps '%H:%M' from taking '10:20:30' and losing the seconds.
  if (!s.empty()) return false;
  if (hour12 >= 0) {
    if (hour12 < 1 || hour12 > 12 || pm < 0) return false;
    // The remainder turns 12 into 0 first, so 12 AM becomes 0, 12 PM becomes 12 and 3 PM becomes
    // 15.
    p.hour = hour12 % 12 + (pm ? 12 : 0);
  }
  if (want_date && (p.month < 1 || p.month > 12 || p.day < 1 || p.day > days_in(p.year, p.month))) return false;
  if (want_time && (p.hour > 23 || p.minute > 59 || p.second > 59)) return false;
  out = p;
  return true;
}

// Built once on the first call, which C++ guards against several threads, and kept until the
// program ends, so pointers from find_grabber stay valid. A new grabber has to be added here to be
// found by its id.
const std::vector<std::unique_ptr<Grabber>>& grabbers() {
  static const auto all = [] {
    std::vector<std::unique_ptr<Grabber>> g;
    g.push_back(std::make_unique<SingleValue>());
    g.push_back(std::make_unique<SingleKeyValue>());
    g.push_back(std::make_unique<SingleParameter>());
    g.push_back(std::make_unique<MultipleKeyValues>());
    g.push_back(std::make_unique<DateTime>());
    g.push_back(std::make_unique<Time>());
    g.push_back(std::make_unique<Date>());
    g.push_back(std::make_unique<SingleRegEx>());
    g.push_back(std::make_unique<ParamRegEx>());
    return g;
  }();
  return all;
}

const Grabber* find_grabber(std::string_view id) {
  for (const auto& g : grabbers()) {
    if (g->id() == id) return g.get();
  }
  return nullptr;
}

}  // namespace korvidane::io::capture
