/*
 * Walks topic filters and topic names one slash-separated level at a time, to check a filter's
 * wildcards or match it to a name. Both jobs use one cursor over string views, so the text is not
 * copied. Matching expects a valid filter, as it accepts at "#" without reading further.
 */
#include "io/mqtt/topic.hpp"

namespace korvidane::io::mqtt::topic {

namespace {

// Splits off the next level; `rest` becomes empty-and-done once the last level is taken.
struct Levels {
  std::string_view text;
  // Empty text is not the end: after "a/" yields "a", one empty level is still due.
  bool done = false;

  std::string_view next() {
    const auto slash = text.find('/');
    std::string_view level = text.substr(0, slash);
    if (slash == std::string_view::npos) {
      done = true;
      text = {};
    } else {
      text.remove_prefix(slash + 1);
    }
    return level;
  }
};

}  // namespace

bool valid_filter(std::string_view filter) {
  Levels levels{filter};
  while (!levels.done) {
    const auto level = levels.next();
    if (level.find('#') != std::string_view::npos && (level != "#" || !levels.done)) return false;
    if (level.find('+') != std::string_view::npos && level != "+") return false;
  }
  return true;
}

bool matches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#')) {
    // Only the first level counts: "+" or "#" followed by a separator or nothing.
    const auto first = filter.substr(0, filter.find('/'));
    if (first == "+" || first == "#") return false;
  }
  Levels f{filter};
  Levels t{topic};
  while (true) {
    if (f.done) return t.done;
    const auto level = f.next();
    // Tested before the topic's end, so "a/#" matches "a" though its levels are used up.
    if (level == "#") return true;
    if (t.done) return false;
    const auto name = t.next();
    if (level != "+" && level != name) return false;
  }
}

bool has_wildcard(std::string_view topic) { return topic.find_first_of("+#") != std::string_view::npos; }

}  // namespace korvidane::io::mqtt::topic
