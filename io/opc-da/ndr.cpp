/*
 * Encodes and decodes NDR primitives and converts text between UTF-8 and UTF-16. Both directions
 * count alignment from the start of the stub, so a reader must ask for the same types in the same
 * order as they were written. The typed reads share one bounds check, which reports an underrun as
 * an error value, and the wide-string writer relies on the conversion from UTF-8 below.
 */
#include "io/opc-da/ndr.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "core/wire.hpp"

namespace korvidane::io::opcda {

// Pads with zeros: at size 5, align(4) appends three bytes and the next value starts at 8. n must
// not be zero.
void NdrWriter::align(std::size_t n) {
  while (buf_.size() % n != 0) buf_.push_back(0);
}

void NdrWriter::write_u16(std::uint16_t v) {
  align(2);
  core::WireWriter(buf_).u16le(v);
}

void NdrWriter::write_u32(std::uint32_t v) {
  align(4);
  core::WireWriter(buf_).u32le(v);
}

void NdrWriter::write_u64(std::uint64_t v) {
  align(8);
  core::WireWriter(buf_).u64le(v);
}

// A GUID aligns to 4, its widest field, not to its 16 bytes.
void NdrWriter::write_guid(const Guid& g) {
  align(4);
  append_guid(buf_, g);
}

void NdrWriter::write_ptr() {
  // The first pointer gets 0x00020000 and the second 0x00020004; zero stays reserved for null.
  write_u32(next_referent_);
  next_referent_ += 4;
}

void NdrWriter::write_conformant_wstring(std::string_view utf8) {
  const auto units = utf8_to_utf16(utf8);
  // The terminator counts: "AB" gives 3, 0, 3 and then three units.
  const auto n = static_cast<std::uint32_t>(units.size() + 1);
  write_u32(n);
  write_u32(0);
  write_u32(n);
  for (char16_t u : units) write_u16(static_cast<std::uint16_t>(u));
  write_u16(0);
}

// This may step past the end of the stub; take() catches that.
void NdrReader::align(std::size_t n) { pos_ = (pos_ + n - 1) / n * n; }

Result<std::span<const std::uint8_t>> NdrReader::take(std::size_t n) {
  // The first test keeps the unsigned subtraction from wrapping. A refused read does not advance
  // the position.
  if (pos_ > stub_.size() || stub_.size() - pos_ < n)
    return std::unexpected(OpcDaError::decode(fmt::format("NDR underrun: need {} at {} of {}", n, pos_, stub_.size())));
  auto out = stub_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::uint8_t> NdrReader::read_u8() {
  auto b = take(1);
  if (!b) return std::unexpected(b.error());
  return (*b)[0];
}

Result<std::uint16_t> NdrReader::read_u16() {
  align(2);
  auto b = take(2);
  if (!b) return std::unexpected(b.error());
  return core::WireReader(*b).u16le();
}

Result<std::uint32_t> NdrReader::read_u32() {
  align(4);
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  return core::WireReader(*b).u32le();
}

Result<std::uint64_t> NdrReader::read_u64() {
  align(8);
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  return core::WireReader(*b).u64le();
}

Result<Guid> NdrReader::read_guid() {
  align(4);
  auto b = take(16);
  if (!b) return std::unexpected(b.error());
  return Guid::read(*b);
}

Result<std::uint32_t> NdrReader::read_count(std::size_t unit) {
  auto n = read_u32();
  if (!n) return n;
  // Dividing avoids an overflow of count times unit. With 10 bytes left and a unit of 4, a count
  // of 3 is refused because 10 / 4 is 2.
  if (unit > 0 && *n > remaining() / unit)
    return std::unexpected(OpcDaError::decode(fmt::format("NDR count {} exceeds the {} bytes left", *n, remaining())));
  return n;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // An unknown lead byte, or a sequence cut short by the end of the input, consumes one byte and
    // becomes U+FFFD.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here and becomes D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

Result<std::string> utf16_to_utf8(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    std::uint32_t cp = u[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF)
        return std::unexpected(OpcDaError::decode("invalid utf-16: lone surrogate found"));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::unexpected(OpcDaError::decode("invalid utf-16: lone surrogate found"));
    }
    core::append_code_point(out, cp);
  }
  return out;
}

}  // namespace korvidane::io::opcda
