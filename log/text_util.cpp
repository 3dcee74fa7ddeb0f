#include "log/text_util.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace korvidane::log {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length in bytes of a white-space character starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return is_unicode_space(b) ? 1 : 0;
  if (b == 0xC2 && i + 1 < s.size()) {
    auto c = static_cast<unsigned char>(s[i + 1]);
    return (c == 0x85 || c == 0xA0) ? 2 : 0;
  }
  if ((b == 0xE1 || b == 0xE2 || b == 0xE3) && i + 2 < s.size()) {
    char32_t c = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    return is_unicode_space(c) ? 3 : 0;
  }
  return 0;
}

// Length of a white-space character that ends just before s[end], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  auto b = static_cast<unsigned char>(s[end - 1]);
  if (b < 0x80) return is_unicode_space(b) ? 1 : 0;
  if (end >= 2 && static_cast<unsigned char>(s[end - 2]) == 0xC2) return space_at(s, end - 2);
  if (end >= 3) return space_at(s, end - 3) == 3 ? 3 : 0;
  return 0;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

std::size_t count_line_feeds(std::string_view text) {
  std::size_t n = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (hit == nullptr) break;
    ++n;
    p = static_cast<const char*>(hit) + 1;
  }
  return n;
}

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  std::uint64_t seen = 0;   // the words read while searching, OR-ed
  std::size_t checked = 0;  // how many leading bytes `seen` covers
  // ASCII letters lower-case byte by byte whatever surrounds them, so a byte-wise match
  // is a match; only a text with other characters needs the full mapping on a miss.
  if (needle.size() <= haystack.size()) {
    const std::size_t n = needle.size();
    auto rest_matches = [&](const char* p) {
      for (std::size_t k = 1; k < n; ++k)
        if (ascii_lower(p[k]) != needle[k]) return false;
      return true;
    };
    const char first = needle[0];
    const char* p = haystack.data();
    const char* end = p + (haystack.size() - n) + 1;  // candidate starts lie before `end`
    if (first >= 'a' && first <= 'z') {
      // Eight candidates at a time: with bit 5 set, a byte equals `first` exactly when it
      // is the letter in either case.
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      const std::uint64_t pattern = kOnes * static_cast<unsigned char>(first);
      for (; end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        seen |= w;
        checked += 8;
        std::uint64_t x = (w | (kOnes * 0x20)) ^ pattern;
        std::uint64_t hits = (x - kOnes) & ~x & (kOnes * 0x80);
        while (hits != 0) {
          const char* c = p + (__builtin_ctzll(hits) >> 3);
          if ((*c | 0x20) == first && rest_matches(c)) return true;
          hits &= hits - 1;
        }
      }
      for (; p < end; ++p)
        if ((*p | 0x20) == first && rest_matches(p)) return true;
    } else {
      while (p < end) {
        const void* hit = std::memchr(p, first, static_cast<std::size_t>(end - p));
        if (hit == nullptr) break;
        p = static_cast<const char*>(hit);
        if (rest_matches(p)) return true;
        ++p;
      }
    }
  }
  if ((seen & 0x8080808080808080ULL) == 0 && is_ascii(haystack.substr(checked))) return false;
  return to_lower(haystack).find(needle) != std::string::npos;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    char32_t c;
    if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80, c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800, c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, c = b & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace korvidane::log
