#include "io/capture/patterns.hpp"

#include <fmt/format.h>

#include "core/stderr_line.hpp"

namespace korvidane::io::capture {

const re2::RE2* PatternCache::get(const std::string& pattern, std::string_view use) {
  auto it = compiled_.find(pattern);
  if (it == compiled_.end()) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(pattern, options);
    if (!re->ok()) {
      core::stderr_line("[capture] ", fmt::format("{} pattern '{}' is not a valid pattern ({}); it is not used", use,
                                                 pattern, re->error()));
      re.reset();
    }
    it = compiled_.emplace(pattern, std::move(re)).first;
  }
  return it->second.get();
}

std::vector<std::string_view> split_at_matches(const re2::RE2& re, std::string_view text, std::string_view& rest,
                                               bool& matched) {
  std::vector<std::string_view> pieces;
  matched = false;
  std::size_t piece_start = 0;
  std::size_t pos = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    const auto start = static_cast<std::size_t>(m.data() - text.data());
    const auto end = start + m.size();
    if (m.empty()) {
      // An empty match right after the previous match separates nothing.
      if (start == piece_start && matched) {
        pos = start + 1;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        continue;
      }
      if (start == 0 && !matched && text.empty()) break;
    }
    matched = true;
    pieces.push_back(text.substr(piece_start, start - piece_start));
    piece_start = end;
    pos = m.empty() ? end + 1 : end;
    while (m.empty() && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  rest = text.substr(std::min(piece_start, text.size()));
  return pieces;
}

}  // namespace korvidane::io::capture
