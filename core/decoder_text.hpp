#pragma once
// UTF-8 reading and writing for the text decoders. Small enough to own, and
// the replacement of ill-formed bytes must follow one exact rule that the
// golden table pins down.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "core/wire.hpp"

namespace korvidane::core {

// Reads the code point at `pos` and moves past it. An ill-formed sequence
// gives U+FFFD and is passed over one maximal subpart at a time (a lead byte
// with the continuation bytes that could still have completed it), as the
// Unicode Standard recommends.
char32_t next_code_point(std::span<const std::uint8_t> bytes, std::size_t& pos) noexcept;

// `bytes` as UTF-8, every ill-formed subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::span<const std::uint8_t> bytes);

// The White_Space characters of Unicode.
bool is_unicode_space(char32_t cp) noexcept;

template <typename F>
void for_each_code_point(std::string_view text, F&& f) {
  const auto bytes = as_bytes(text);
  std::size_t pos = 0;
  while (pos < bytes.size()) f(next_code_point(bytes, pos));
}

// Calls `f` with each run of text between white space, empty runs skipped;
// stops and returns false as soon as `f` does.
template <typename F>
bool for_each_word(std::string_view text, F&& f) {
  const auto bytes = as_bytes(text);
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < bytes.size()) {
    const std::size_t at = pos;
    const bool space = is_unicode_space(next_code_point(bytes, pos));
    if (space && in_word) {
      if (!f(text.substr(start, at - start))) return false;
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  }
  return !in_word || f(text.substr(start));
}

}  // namespace korvidane::core
