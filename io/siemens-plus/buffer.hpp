#pragma once
// The byte cursor of the S7 Plus codec over core's wire reader: big-endian
// fixed-width integers and the variable-length integers (7 bits a byte, most
// significant group first, bit 7 set while more bytes follow).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/wire.hpp"
#include "io/siemens-plus/error.hpp"

namespace korvidane::io::siemens_plus {

using core::Bytes;

// A read cursor over borrowed bytes. Every read that finds too few bytes fails
// with ShortBuffer carrying the position where the read began (for a
// variable-length integer: the position of the missing byte) and leaves the
// cursor where it was.
class S7pBuffer {
 public:
  explicit S7pBuffer(std::span<const std::uint8_t> bytes, std::size_t position = 0)
      : in_(bytes, std::min(position, bytes.size())) {}

  std::size_t position() const { return in_.position(); }
  std::size_t remaining() const { return in_.remaining(); }
  std::span<const std::uint8_t> bytes() const { return in_.whole(); }

  std::expected<std::span<const std::uint8_t>, S7pError> take(std::size_t n);
  std::expected<void, S7pError> skip(std::size_t n);
  std::expected<std::uint8_t, S7pError> get_u8();
  std::expected<std::uint16_t, S7pError> get_u16_be();
  std::expected<std::uint32_t, S7pError> get_u32_be();
  std::expected<std::uint64_t, S7pError> get_u64_be();

  // At most 5 bytes; higher bits fall away; a fifth byte ends the number even
  // when its bit 7 is set.
  std::expected<std::uint32_t, S7pError> get_vlq_u32();
  // At most 8 bytes of 7-bit groups; when the eighth still continues, a ninth
  // byte follows and counts whole (8 bits).
  std::expected<std::uint64_t, S7pError> get_vlq_u64();
  // The signed forms: bit 6 of the first group is the sign, so the groups are
  // a two's complement number of their own width.
  std::expected<std::int32_t, S7pError> get_vlq_s32();
  std::expected<std::int64_t, S7pError> get_vlq_s64();

 private:
  // Reads are checked with has() first, so the reader itself never fails and
  // a failed read moves nothing.
  template <class T, T (core::WireReader::*Read)()>
  std::expected<T, S7pError> get() {
    if (!in_.has(sizeof(T))) return std::unexpected(S7pError::short_buffer(in_.position()));
    return (in_.*Read)();
  }

  core::WireReader in_;
};

// Appending writers of the variable-length integers (fixed-width fields are
// written with core::WireWriter).
// The shortest form, 1 to 5 bytes.
void put_vlq(Bytes& out, std::uint32_t v);
// 0..127 as 0x80 and the value; then the shortest form up to 8 bytes; from
// 2^56 on nine bytes, the last one whole.
void put_vlq_u64(Bytes& out, std::uint64_t v);
// Signed: the shortest form whose first group carries the sign in bit 6, so a
// non-negative value whose first group has bit 6 set gets a 0x80 group ahead.
void put_vlq_s32(Bytes& out, std::int32_t v);
// As put_vlq_s32 within 56 bits (0..127 as two bytes, like put_vlq_u64);
// beyond that the nine-byte form, whose first group starts with bit 63.
void put_vlq_s64(Bytes& out, std::int64_t v);

}  // namespace korvidane::io::siemens_plus
