/*
 * Converts between bytes and readable hex text, so that tests can write and compare frames as
 * strings.
 */
#pragma once
// Test helper: bytes from hex text ("02 F0 80") and back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvidane::io::siemens::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    // Other characters are skipped, even inside a byte: "0 2" gives 02.
    if (v < 0) continue;
    if (hi < 0)
      hi = v;
    else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  // A single digit left at the end is dropped: "02 F" gives just 02.
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

}  // namespace korvidane::io::siemens::test
