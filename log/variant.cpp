/*
 * Turns two kinds of module log text into entries for a sink. The state-change reader takes one
 * timestamped line at a time, matches its message against a table of regular expressions and
 * pushes a StateChange or, when nothing usable matched, a plain Event. The properties reader
 * instead follows blocks divided by "----" lines, gathers a time and a title, and pushes a
 * StateChange for the message and for the extended properties. The pattern table is built on first
 * use and only read afterwards.
 */
#include "log/variant.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "log/text_util.hpp"

namespace korvidane::log {

namespace {

// `S` and `D` stand for any Unicode white space and any Unicode decimal digit; RE2's
// own \s and \d cover ASCII only.
constexpr std::array<const char*, 36> kPatterns{
    R"((?P<after>Allocate):S*:?(?P<item>.*?::.*?):Ok)",
    R"((?P<after>Allocated):S*:?(?P<item>.*))",
    R"((?P<after>Allocating):S*:?(?P<item>.*))",
    R"(Allocation:(?P<after>Error)::S*:?(?P<item>.*?)::)",
    R"((?P<after>Already moving):S*:?(?P<item>.*))",
    R"((?P<after>Bypassing Results event):S*:?(?P<item>.*))",
    R"((?P<after>Bypassing Validated event):S*:?(?P<item>.*))",
    R"(Cell Mode:S*(?P<item>.*?):(?P<after>.*?):)",
    R"((?P<after>Creating Dispose):S*:?(?P<item>.*))",
    R"((?P<after>Creating Supply):S*:?(?P<item>.*))",
    R"((?P<after>Deallocate):S*:?(?P<item>.*:.*?):)",
    R"((?P<after>Execute):S*:?(?P<item>.*):)",
    R"((?P<after>Executed):S*:?(?P<item>.*))",
    R"((?P<after>Executing):S*:?(?P<item>.*))",
    R"((?P<after>Function(Not)?Ready):S*:?(?P<item>.*))",
    R"((?P<after>Load):S*:?(?P<item>.*?:.*):)",
    R"((?P<after>LoadStarted):S*:?(?P<item>.*?:.*):)",
    R"((?P<after>LoadStartedBusy):S*:?(?P<item>.*?):Sequence)",
    R"((?P<after>Lock):S*:?(?P<item>.*))",
    R"((?P<after>LockLoad):S*:?(?P<item>.*):)",
    R"((?P<after>LockLoadBusy):S*:?(?P<item>.*?):Sequence)",
    R"((?P<after>LockPos):S*:?(?P<item>.*))",
    R"((?P<after>LockUnload):S*:?(?P<item>.*):)",
    R"((?P<after>LockUnloadBusy):S*:?(?P<item>.*?):Sequence)",
    R"(NewContainerType:S*(?P<item>.*?):(?P<before>.*)->(?P<after>.*))",
    R"((?P<after>PositionCommand):S*:?(?P<item>.*?)::)",
    R"((?P<after>PositionReady):S*:?(?P<item>.*))",
    R"((?P<after>Remove):S*:?(?P<item>.*))",
    R"((?P<after>Removing Recipe)S*\(D+\):?S*(?P<item>.*))",
    R"(RequestReady:S*(?P<item>.*):(?P<after>.*))",
    R"((?P<after>Restart):S*(?P<item>.*))",
    R"((?P<after>ResumePrep):S*(?P<item>.*)S+:)",
    R"((?P<after>Unlock):S*\(D+\)S*(?P<item>.*))",
    R"((?P<after>Unload):S*:?(?P<item>.*):)",
    R"((?P<after>UnLoadStarted):S*:?(?P<item>.*?:.*?):)",
    R"((?P<after>UnLoadStartedBusy):S*:?(?P<item>.*?):Sequence)",
};

// A single bracket class, so the `*` or `+` that follows `S` in a pattern applies to the whole
// set.
constexpr const char* kSpaceClass =
    R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";
constexpr const char* kDigitClass = R"(\p{Nd})";

// Replaces `S` only before `*` or `+`, and `D` only before `+`, leaving the quantifier for the
// next round to copy. So `S*\(D+\)` gets both classes, while the letters in "Sequence" or
// "Dispose" stay literal. A new pattern cannot have a literal S directly before `*` or `+`, and
// `D*` would not be expanded.
std::string expand(const char* pattern) {
  std::string out;
  for (const char* p = pattern; *p; ++p) {
    if (*p == 'S' && (p[1] == '*' || p[1] == '+')) {
      out += kSpaceClass;
    } else if (*p == 'D' && p[1] == '+') {
      out += kDigitClass;
    } else {
      out += *p;
    }
  }
  return out;
}

struct CompiledPattern {
  std::unique_ptr<RE2> re;
  // Capture group numbers within this expression; -1 when the pattern has no group of that name.
  int item = -1, before = -1, after = -1;
  // Counts unnamed groups too, such as `(Not)?`, because it sizes the match array.
  int groups = 0;
};

struct PatternTable {
  std::vector<CompiledPattern> patterns;
  // Finds which patterns match in one pass; only those are run for their groups.
  std::unique_ptr<RE2::Set> set;
  // Indexed by the number the set gives a pattern, holding its position in `patterns`. The two can
  // differ, since a pattern the set does not accept still goes into `patterns`.
  std::vector<int> set_to_pattern;

  PatternTable() {
    RE2::Options options;
    options.set_log_errors(false);
    // Unanchored like the match in apply(), so that a hit in the set and a match of the single
    // expression mean the same.
    set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    for (const char* raw : kPatterns) {
      std::string text = expand(raw);
      auto re = std::make_unique<RE2>(text, options);
      if (!re->ok()) continue;
      CompiledPattern c;
      const auto& names = re->NamedCapturingGroups();
      auto find = [&](const char* n) {
        auto it = names.find(n);
        return it == names.end() ? -1 : it->second;
      };
      c.item = find("item");
      c.before = find("before");
      c.after = find("after");
      c.groups = re->NumberOfCapturingGroups();
      c.re = std::move(re);
      // Must run before the push_back below: patterns.size() is still the position this pattern is
      // about to get.
      if (set->Add(text, nullptr) >= 0) set_to_pattern.push_back(static_cast<int>(patterns.size()));
      patterns.push_back(std::move(c));
    }
    // Without a set, match_state_change tries the patterns one by one, with the same result.
    if (!set->Compile()) set.reset();
  }
};

const PatternTable& pattern_table() {
  // Built once, thread-safe, and never destroyed: a load that a stop abandoned may
  // still be reading on its own thread while the program ends.
  static const PatternTable& table = *new PatternTable;
  return table;
}

// A group the pattern lacks, or one that took no part in the match, gives nullopt; a group that
// matched no characters gives an empty view. The view points into the message.
std::optional<std::string_view> group(const std::vector<re2::StringPiece>& m, int index) {
  if (index < 0 || m[static_cast<std::size_t>(index)].data() == nullptr) return std::nullopt;
  const auto& g = m[static_cast<std::size_t>(index)];
  return trim(std::string_view(g.data(), g.size()));
}

// A match overwrites all three fields, even with nullopt, so results of different patterns never
// mix. Without a match `out` stays as it was.
void apply(const CompiledPattern& p, std::string_view message, StateChangeMatch& out) {
  // One slot more than the groups, as slot 0 holds the whole match.
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(p.groups) + 1);
  if (!p.re->Match(re2::StringPiece(message.data(), message.size()), 0, message.size(), RE2::UNANCHORED, m.data(),
                   static_cast<int>(m.size())))
    return;
  out.item = group(m, p.item);
  out.before = group(m, p.before);
  out.after = group(m, p.after);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Leaves beforeValue unset. The raw text is composed here, for example "Door: State -> Open", and
// is a temporary, hence the copy.
void push_state_change(EntrySink& sink, std::int64_t time, TextRef variable, std::string_view variable_text,
                       std::string_view value, std::size_t line) {
  StoredEntry e;
  e.id = next_entry_id();
  e.timestampMs = time;
  e.entryType = LogEntryType::StateChange;
  e.variable = variable;
  e.afterValue = sink.view(value);
  e.rawText = sink.copy(fmt::format("{} -> {}", variable_text, value));
  e.sourceLine = static_cast<std::uint32_t>(line);
  sink.push(e);
}

}  // namespace

// Counts the patterns that compiled, which may be fewer than those listed.
std::size_t state_change_pattern_count() { return pattern_table().patterns.size(); }

StateChangeMatch match_state_change(std::string_view message) {
  const auto& table = pattern_table();
  StateChangeMatch out;
  if (table.set) {
    std::vector<int> hits;
    if (!table.set->Match(re2::StringPiece(message.data(), message.size()), &hits)) return out;
    std::vector<int> order;
    for (int h : hits) order.push_back(table.set_to_pattern[static_cast<std::size_t>(h)]);
    // Table order decides which pattern wins, as the last one applied stays. "LockLoad: P1:X:"
    // matches both the `Load` and the `LockLoad` pattern; the latter stands further down, so
    // `after` becomes "LockLoad".
    std::sort(order.begin(), order.end());
    for (int i : order) apply(table.patterns[static_cast<std::size_t>(i)], message, out);
  } else {
    for (const auto& p : table.patterns) apply(p, message, out);
  }
  return out;
}

void read_module_state_changes(EntrySink& sink, std::string_view text, Date base) {
  // An upper bound: a line gives at most one entry, and the last line may lack its '\n'.
  sink.reserve(count_line_feeds(text) + 1);
  std::int64_t previous = 0;
  for_each_line(text, [&](std::string_view line, std::size_t number) {
    std::string_view t = trim(line);
    if (t.empty()) return;
    auto lt = parse_line_timestamp(t, base, previous);
    // A line without a timestamp gives no entry and uses up no id, but still counts in the line
    // numbers.
    if (!lt) return;
    std::string_view m = trim(lt->message);
    StoredEntry e;
    e.id = next_entry_id();
    e.timestampMs = lt->timestampMs;
    e.rawText = sink.view(t);
    e.sourceLine = static_cast<std::uint32_t>(number);
    auto match = match_state_change(m);
    // The item must have text, but `after` may be empty: "RequestReady:X:" is a state change of X
    // to an empty value.
    if (match.item && !match.item->empty() && match.after) {
      e.entryType = LogEntryType::StateChange;
      std::string_view item = *match.item;
      if (item.find("::") == std::string_view::npos) {
        e.variable = sink.view(item);
      } else {
        std::string joined;
        for (std::size_t i = 0; i < item.size(); ++i) {
          joined += item[i];
          // Skips the second colon of a pair, so "A::B" becomes "A:B" and ":::" becomes "::".
          if (item[i] == ':' && i + 1 < item.size() && item[i + 1] == ':') ++i;
        }
        e.variable = sink.copy(joined);
      }
      // Set only by the pattern with a `before` group: "NewContainerType: P1:Full->Empty" gives
      // P1, Full and Empty.
      e.beforeValue = sink.ref(match.before);
      e.afterValue = sink.view(*match.after);
    } else {
      e.entryType = LogEntryType::Event;
    }
    sink.push(e);
  });
}

// Runs as a small state machine over the lines. Time and title have to come before the lines that
// use them, because entries are made at once and not at the end of the block. They are staged, and
// the closing call hands them on by time.
void read_module_properties(EntrySink& sink, std::string_view text) {
  sink.stage();
  std::string_view title;
  // The block's time; has_time is false while none was read or it did not parse.
  std::int64_t time = 0;
  bool has_time = false;
  bool properties = false;
  for_each_line(text, [&](std::string_view line, std::size_t number) {
    std::string_view s = trim_start(line);
    // Tested before the property lines, since this is the only way out of the properties state.
    if (starts_with(s, "----")) {
      title = {};
      has_time = false;
      properties = false;
      return;
    }
    if (properties) {
      // Splits at the first separator, so "Speed - 10 - 20" gives the key "Speed" and the value
      // "10 - 20".
      auto sep = line.find(" - ");
      if (sep == std::string_view::npos) return;
      std::string_view key = trim(line.substr(0, sep));
      std::string_view value = trim(line.substr(sep + 3));
      if (key.empty() || !has_time) return;
      std::string variable = fmt::format("{}: {}", title, key);
      push_state_change(sink, time, sink.copy(variable), variable, value, number);
      return;
    }
    if (starts_with(s, "Timestamp:")) {
      // The offsets 10, 6 and 8 in these branches are the lengths of the prefixes just tested.
      auto t = parse_iso_timestamp_ms(s.substr(10));
      has_time = t.has_value();
      time = t.value_or(0);
    } else if (starts_with(s, "Title:")) {
      title = trim(s.substr(6));
    } else if (starts_with(s, "Message:")) {
      if (!title.empty() && has_time) push_state_change(sink, time, sink.view(title), title, trim(s.substr(8)), number);
    } else {
      // From the next line on, everything up to the next "----" is read as properties, even a line
      // that starts with "Title:".
      properties = starts_with(s, "Extended Properties:");
    }
  });
  sink.push_staged_by_time();
}

}  // namespace korvidane::log
