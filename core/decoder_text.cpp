/*
 * Reads UTF-8 one code point at a time, rebuilds byte runs as valid UTF-8 text and tells white
 * space apart. The reader moves the caller's position by at least one byte per call, so a loop
 * that runs until the position reaches the end finishes even on ill-formed input.
 */
#include "core/decoder_text.hpp"

namespace korvidane::core {

// The caller must keep pos below bytes.size(), since the lead byte is read unchecked. E2 82 41
// gives U+FFFD for the first two bytes, then 41 is read as "A".
char32_t next_code_point(std::span<const std::uint8_t> bytes, std::size_t& pos) noexcept {
  const std::uint8_t lead = bytes[pos++];
  if (lead < 0x80) return lead;
  std::size_t follow;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0xFFFD;
  }
  for (std::size_t k = 0; k < follow; ++k) {
    if (pos >= bytes.size()) return 0xFFFD;
    const std::uint8_t b = bytes[pos];
    if (b < low || b > high) return 0xFFFD;  // this byte starts the next read
    cp = (cp << 6) | (b & 0x3F);
    ++pos;
    // Only the second byte can have a narrowed range; later ones take 80 to BF.
    low = 0x80;
    high = 0xBF;
  }
  return cp;
}

void append_utf8_lossy(std::string& out, std::span<const std::uint8_t> bytes) {
  out.reserve(out.size() + bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes[pos] < 0x80) {
      out.push_back(static_cast<char>(bytes[pos++]));
      continue;
    }
    append_code_point(out, next_code_point(bytes, pos));
  }
}

bool is_unicode_space(char32_t cp) noexcept {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace korvidane::core
