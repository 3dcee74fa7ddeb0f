#include "log/text_util.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

#include <emmintrin.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/utf8.hpp"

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

namespace {

// The length of the run of ASCII bytes at the start of s, counted 64 bytes at a time
// and then exactly within the block that holds the first other byte.
std::size_t ascii_prefix(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    auto load = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k)); };
    const __m128i any = _mm_or_si128(_mm_or_si128(load(0), load(16)), _mm_or_si128(load(32), load(48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return i;
  return n;
}

}  // namespace

bool is_ascii(std::string_view s) {
  if (s.size() >= 64) return ascii_prefix(s) == s.size();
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

namespace {

// The matches of the needle, in order, each handed to found(position) until it gives
// false; true when it was stopped so.
template <class Found>
bool scan_ascii_matches(std::string_view haystack, std::string_view needle, Found&& found) {
  const std::size_t m = needle.size();
  if (m == 0) return !found(0);
  if (m > haystack.size()) return false;
  const char* h = haystack.data();
  const std::size_t last = haystack.size() - m;  // the last candidate start
  // A byte matches a needle byte when (byte | fold) == needle byte: fold is bit 5 for a
  // letter (both cases then compare equal) and nothing for any other byte.
  auto fold_of = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); };
  const char f0 = fold_of(needle[0]), f1 = fold_of(needle[m - 1]);
  auto middle_matches = [&](const char* p) {
    for (std::size_t k = 1; k + 1 < m; ++k)
      if (ascii_lower(p[k]) != needle[k]) return false;
    return true;
  };
  std::size_t i = 0;
  // Sixteen candidates at a time, filtered by the needle's first and last bytes.
  const __m128i c0 = _mm_set1_epi8(needle[0]), c1 = _mm_set1_epi8(needle[m - 1]);
  const __m128i m0 = _mm_set1_epi8(f0), m1 = _mm_set1_epi8(f1);
  for (; i + 16 <= last + 1; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
    auto hits = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, m0), c0), _mm_cmpeq_epi8(_mm_or_si128(b, m1), c1))));
    while (hits != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(hits));
      if (middle_matches(h + at) && !found(at)) return true;
      hits &= hits - 1;
    }
  }
  for (; i <= last; ++i)
    if ((h[i] | f0) == needle[0] && (h[i + m - 1] | f1) == needle[m - 1] && middle_matches(h + i) && !found(i))
      return true;
  return false;
}

}  // namespace

bool each_ascii_match(std::string_view haystack, std::string_view needle,
                      const std::function<bool(std::size_t)>& found) {
  return scan_ascii_matches(haystack, needle, found);
}

bool contains_ascii_ignoring_case(std::string_view haystack, std::string_view needle) {
  return scan_ascii_matches(haystack, needle, [](std::size_t) { return false; });
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
  // ASCII letters lower-case byte by byte whatever surrounds them, so a byte-wise match
  // is a match; only a text with other characters needs the full mapping on a miss.
  if (contains_ascii_ignoring_case(haystack, needle)) return true;
  if (is_ascii(haystack)) return false;
  return to_lower(haystack).find(needle) != std::string::npos;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Long ASCII runs 64 bytes at a time, short ones eight at a time.
    if (i + 64 <= n) {
      i += ascii_prefix(s.substr(i, std::min<std::size_t>(n - i, 4096)));
      if (i >= n) break;
    }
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
    const std::size_t len = core::utf8_sequence_at(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace korvidane::log
