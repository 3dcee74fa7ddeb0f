/*
 * Converts byte spans to UTF-8 text, either replacing bad sequences or stopping at the first with
 * an error message. The strict and UTF-16 paths return no partial text on failure.
 */
#include "wcf/nettcp/utf.hpp"

#include <fmt/core.h>

#include "core/utf8.hpp"
#include "core/wire.hpp"

namespace korvidane::wcf {

std::string lenient_utf8(std::span<const std::uint8_t> s) { return core::lossy_utf8(core::as_chars(s)); }

std::expected<std::string, std::string> strict_utf8(std::span<const std::uint8_t> s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = core::utf8_sequence_at(core::as_chars(s), i);
    // Zero marks an invalid sequence; the length in the message is fixed at 1, whatever the bytes.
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
      // A high surrogate as the last unit has no partner to read.
      if (in.empty()) return std::unexpected(fmt::format("unpaired surrogate found: {:x}", u));
      const std::uint32_t lo = in.u16le();
      if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(fmt::format("unpaired surrogate found: {:x}", u));
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::unexpected(fmt::format("unpaired surrogate found: {:x}", u));
    }
    core::append_code_point(out, u);
  }
  return out;
}

}  // namespace korvidane::wcf
