/*
 * Decodes and encodes the integers of S7 Plus messages. The readers go through get_u8 or the
 * checked get(), so a short message comes back as an error value. The writers first work out how
 * many 7-bit groups a value needs and let put_groups emit them; the 64-bit forms switch to a
 * ninth, whole byte where 56 bits are not enough. Readers and writers have to agree on that
 * switch, so change them together.
 */
#include "io/siemens-plus/buffer.hpp"

namespace korvidane::io::siemens_plus {

std::expected<std::span<const std::uint8_t>, S7pError> S7pBuffer::take(std::size_t n) {
  if (!in_.has(n)) return std::unexpected(S7pError::short_buffer(in_.position()));
  return in_.bytes(n);
}

std::expected<void, S7pError> S7pBuffer::skip(std::size_t n) {
  if (!in_.has(n)) return std::unexpected(S7pError::short_buffer(in_.position()));
  in_.skip(n);
  return {};
}

std::expected<std::uint8_t, S7pError> S7pBuffer::get_u8() { return get<std::uint8_t, &core::WireReader::u8>(); }

std::expected<std::uint16_t, S7pError> S7pBuffer::get_u16_be() {
  return get<std::uint16_t, &core::WireReader::u16be>();
}

std::expected<std::uint32_t, S7pError> S7pBuffer::get_u32_be() {
  return get<std::uint32_t, &core::WireReader::u32be>();
}

std::expected<std::uint64_t, S7pError> S7pBuffer::get_u64_be() {
  return get<std::uint64_t, &core::WireReader::u64be>();
}

std::expected<std::uint32_t, S7pError> S7pBuffer::get_vlq_u32() {
  std::uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = get_u8();
    if (!b) return std::unexpected(b.error());
    // For example 0x81 0x00 gives 1, then 1 << 7 | 0 = 128.
    v = v << 7 | (*b & 0x7F);
    if ((*b & 0x80) == 0) break;
  }
  return v;
}

std::expected<std::uint64_t, S7pError> S7pBuffer::get_vlq_u64() {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    auto b = get_u8();
    if (!b) return std::unexpected(b.error());
    v = v << 7 | (*b & 0x7F);
    if ((*b & 0x80) == 0) return v;
  }
  // Eight groups hold 56 bits, and the 8 bits of this byte complete the 64.
  auto last = get_u8();
  if (!last) return std::unexpected(last.error());
  return v << 8 | *last;
}

std::expected<std::int32_t, S7pError> S7pBuffer::get_vlq_s32() {
  std::uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = get_u8();
    if (!b) return std::unexpected(b.error());
    // A negative number starts as all ones, so that shifting the groups in
    // sign-extends the first one.
    if (i == 0 && (*b & 0x40) != 0) v = ~std::uint32_t{0};
    // For example the single byte 0x7F has bit 6 set, so all ones shifted by 7 and filled with
    // 0x7F stay all ones: -1.
    v = v << 7 | (*b & 0x7F);
    if ((*b & 0x80) == 0) break;
  }
  return static_cast<std::int32_t>(v);
}

std::expected<std::int64_t, S7pError> S7pBuffer::get_vlq_s64() {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    auto b = get_u8();
    if (!b) return std::unexpected(b.error());
    if (i == 0 && (*b & 0x40) != 0) v = ~std::uint64_t{0};
    v = v << 7 | (*b & 0x7F);
    if ((*b & 0x80) == 0) return static_cast<std::int64_t>(v);
  }
  auto last = get_u8();
  if (!last) return std::unexpected(last.error());
  return static_cast<std::int64_t>(v << 8 | *last);
}

namespace {

// `groups` 7-bit groups of `v`, most significant first, bit 7 on all but the last.
void put_groups(Bytes& out, std::uint64_t v, int groups) {
  for (int g = groups - 1; g >= 0; --g) {
    // Bits above the requested groups are masked off, so a sign-extended negative value can be
    // passed as it is: -1 in one group is 0x7F.
    auto byte = static_cast<std::uint8_t>((v >> (7 * g)) & 0x7F);
    if (g != 0) byte |= 0x80;
    out.push_back(byte);
  }
}

int unsigned_groups(std::uint64_t v) {
  // Zero still takes one group. The limit of 10 keeps the shift at 63 or less.
  int n = 1;
  while (n < 10 && (v >> (7 * n)) != 0) ++n;
  return n;
}

// The fewest groups whose two's complement width holds `v`.
int signed_groups(std::int64_t v, int max_groups) {
  // One group holds -64 to 63, so 64 needs two and becomes 0x80 0x40. The last width is returned
  // unchecked: five groups hold any 32-bit value, and put_vlq_s64 passes only values that fit
  // eight.
  for (int n = 1; n < max_groups; ++n) {
    const int bits = 7 * n;
    const std::int64_t lo = -(std::int64_t{1} << (bits - 1));
    const std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1;
    if (v >= lo && v <= hi) return n;
  }
  return max_groups;
}

}  // namespace

void put_vlq(Bytes& out, std::uint32_t v) { put_groups(out, v, unsigned_groups(v)); }

void put_vlq_u64(Bytes& out, std::uint64_t v) {
  if (v < 128) {
    out.push_back(0x80);
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < (std::uint64_t{1} << 56)) {
    put_groups(out, v, unsigned_groups(v));
  } else {
    // Dropping the low byte leaves 56 bits, exactly eight groups. put_groups clears bit 7 on its
    // last group, but the reader needs it there to expect the ninth byte.
    put_groups(out, v >> 8, 8);
    out.back() |= 0x80;
    out.push_back(static_cast<std::uint8_t>(v));
  }
}

void put_vlq_s32(Bytes& out, std::int32_t v) {
  put_groups(out, static_cast<std::uint64_t>(std::int64_t{v}), signed_groups(v, 5));
}

void put_vlq_s64(Bytes& out, std::int64_t v) {
  // One of the 56 bits is the sign, which leaves 55 for the magnitude.
  constexpr std::int64_t kLimit = std::int64_t{1} << 55;
  if (v >= 0 && v < 128) {
    out.push_back(0x80);
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v >= -kLimit && v < kLimit) {
    put_groups(out, static_cast<std::uint64_t>(v), signed_groups(v, 8));
  } else {
    put_groups(out, static_cast<std::uint64_t>(v) >> 8, 8);
    out.back() |= 0x80;
    out.push_back(static_cast<std::uint8_t>(v));
  }
}

}  // namespace korvidane::io::siemens_plus
