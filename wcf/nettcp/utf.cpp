#include "wcf/nettcp/utf.hpp"

#include <fmt/core.h>

#include "core/wire.hpp"

namespace korvidane::wcf {

namespace {

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at i, or 0 when it is not valid.
std::size_t valid_sequence(std::span<const std::uint8_t> s, std::size_t i) {
  const std::uint8_t b = s[i];
  if (b < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

std::string lenient_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] < 0x80) ++i;
  if (i == s.size()) return std::string(s.begin(), s.end());
  std::string out(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(i));
  while (i < s.size()) {
    if (const std::size_t n = valid_sequence(s, i)) {
      out.append(reinterpret_cast<const char*>(s.data() + i), n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::expected<std::string, std::string> strict_utf8(std::span<const std::uint8_t> s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = valid_sequence(s, i);
    if (n == 0) return std::unexpected(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
    i += n;
  }
  return std::string(s.begin(), s.end());
}

std::expected<std::string, std::string> utf16le_to_utf8(std::span<const std::uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  // A last odd byte is no unit and is passed over.
  core::WireReader in(s.first(s.size() / 2 * 2));
  while (!in.empty()) {
    std::uint32_t u = in.u16le();
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (in.empty()) return std::unexpected(fmt::format("unpaired surrogate found: {:x}", u));
      const std::uint32_t lo = in.u16le();
      if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(fmt::format("unpaired surrogate found: {:x}", u));
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::unexpected(fmt::format("unpaired surrogate found: {:x}", u));
    }
    put_utf8(out, u);
  }
  return out;
}

}  // namespace korvidane::wcf
