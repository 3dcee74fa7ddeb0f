#pragma once
// Text helpers of the log readers: Unicode white-space trimming, line splitting
// and case-insensitive search, each with an ASCII fast path.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace korvidane::log {

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Most texts start and end in a printable ASCII character, which is never white space:
// those are returned as they are without a look at the Unicode classes.
inline std::string_view trim(std::string_view s) {
  if (!s.empty()) {
    const auto first = static_cast<unsigned char>(s.front()), last = static_cast<unsigned char>(s.back());
    if (first > 0x20 && first < 0x80 && last > 0x20 && last < 0x80) return s;
  }
  return trim_end(trim_start(s));
}

// Calls fn(line, number) for every line: cut at '\n', one '\r' at the end removed,
// no further line after a final '\n'; numbers start at 1.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  std::size_t pos = 0;
  std::size_t number = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line, ++number);
    pos = next;
  }
}

// The number of '\n' in the text.
std::size_t count_line_feeds(std::string_view text);

// The full Unicode lower-case mapping of a UTF-8 text.
std::string to_lower(std::string_view s);

bool is_ascii(std::string_view s);

// Whether lower(haystack) contains `lowered_needle` (already lower-cased with to_lower).
bool contains_ignoring_case(std::string_view haystack, std::string_view lowered_needle);

// Whether the haystack contains `lowered_needle` with ASCII letters compared ignoring
// case and every other byte as it is: the whole answer for an ASCII haystack.
bool contains_ascii_ignoring_case(std::string_view haystack, std::string_view lowered_needle);

// Calls found(position) for every match of the same byte-wise comparison, in order,
// until it gives false; true when it was stopped so.
bool each_ascii_match(std::string_view haystack, std::string_view lowered_needle,
                      const std::function<bool(std::size_t)>& found);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace korvidane::log
