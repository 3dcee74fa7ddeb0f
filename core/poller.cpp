/*
 * Moves single values between JSON and the raw bytes of a block, counting bits from the least
 * significant bit of each byte. For a read, decode_var_into checks that the variable lies within
 * the bytes returned, brings it down to bit 0 and lets its decoder write the value into a reused
 * result. For a write, set_var encodes the value and places it into an image the caller has filled
 * beforehand, keeping the neighbouring bits. None of these functions holds state between calls.
 */
#include "core/poller.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/json.hpp"

namespace korvidane::core {
namespace {

constexpr std::string_view kOutOfSpan = "value out of read span";

}  // namespace

std::string too_large_text(std::uint64_t bytes) {
  return fmt::format("value needs {} bytes, more than the {} bytes a block may hold", bytes, kMaxBlockBytes);
}

void shift_right_into(std::span<std::uint8_t> out, std::span<const std::uint8_t> in, std::uint8_t shift,
                      std::uint32_t bits) {
  const std::size_t n = (static_cast<std::size_t>(bits) + 7) / 8;
  for (std::size_t i = 0; i < n && i < out.size(); ++i) {
    const unsigned lo = i < in.size() ? in[i] : 0;
    const unsigned hi = i + 1 < in.size() ? in[i + 1] : 0;
    // Joins the upper bits of one byte with the lower bits of the next: shift 3 over 0xF8, 0x07
    // gives 0x1F | 0xE0 = 0xFF. The shift is a bit position within a byte, 0 to 7.
    out[i] = static_cast<std::uint8_t>(shift == 0 ? lo : (lo >> shift) | (hi << (8 - shift)));
  }
  // Clears what the last byte took from the variable behind this one: for 12 bits it keeps the low
  // 4 (mask 0x0F). If out is too short to hold that byte, there is nothing to clear.
  if (bits % 8 != 0 && n > 0 && n <= out.size()) out[n - 1] &= static_cast<std::uint8_t>((1u << (bits % 8)) - 1);
}

std::vector<std::uint8_t> shift_right_bits(std::span<const std::uint8_t> in, std::uint8_t shift, std::uint32_t bits) {
  std::vector<std::uint8_t> out((static_cast<std::size_t>(bits) + 7) / 8, 0);
  shift_right_into(out, in, shift, bits);
  return out;
}

void insert_bits(std::span<std::uint8_t> buffer, std::uint64_t start_bit, std::uint64_t count,
                 std::span<const std::uint8_t> source) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t p = start_bit + i;
    if (p / 8 >= buffer.size()) continue;
    const bool on = i / 8 < source.size() && ((source[i / 8] >> (i % 8)) & 1u) != 0;
    const auto mask = static_cast<std::uint8_t>(1u << (p % 8));
    if (on) {
      buffer[p / 8] |= mask;
    } else {
      // Zeros must be written too, or a 1 already in the buffer would survive.
      buffer[p / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
}

namespace {

void set_good(PollValue& out, const SharedName& name, const JsonValue& value) {
  // Compares the shared pointers, not the texts; a result reused for the same variable skips the
  // assignment and its reference counting.
  if (out.name != name) out.name = name;
  assign_json(out.value, value);
  out.ok = true;
  out.error.clear();
  // apply_raw may have marked this entry as repeated in the cycle before.
  out.repeated = false;
}

void set_bad(PollValue& out, const SharedName& name, std::string_view error) {
  if (out.name != name) out.name = name;
  // Drops the value of an earlier cycle, so a failed read cannot show it as current.
  out.value = nullptr;
  out.ok = false;
  out.error.assign(error);
  out.repeated = false;
}

}  // namespace

PollValue decode_var(const SharedName& name, std::uint32_t size_in_bits, std::string_view type_name,
                     const MemDecoder* decoder, const VarKey& key, std::uint64_t block_start,
                     std::span<const std::uint8_t> data) {
  PollValue out;
  decode_var_into(out, name, size_in_bits, type_name, decoder, key, block_start, data);
  return out;
}

void decode_var_into(PollValue& out, const SharedName& name, std::uint32_t size_in_bits, std::string_view type_name,
                     const MemDecoder* decoder, const VarKey& key, std::uint64_t block_start,
                     std::span<const std::uint8_t> data) {
  // Without this test the unsigned subtraction below would wrap to a huge offset.
  if (key.offset < block_start) return set_bad(out, name, kOutOfSpan);
  const std::uint64_t rel = key.offset - block_start;
  if (size_in_bits == 1) {
    // A bit past the returned bytes was not read: it is no more "false" than
    // any other value there.
    if (rel >= data.size()) return set_bad(out, name, kOutOfSpan);
    // rel is already bounded by the data, so the product stays in range. The second test is for a
    // bit number beyond 7: rel 0 with bit 9 means bit 1 of byte 1.
    const std::uint64_t p = rel * 8 + key.bit;
    if (p / 8 >= data.size()) return set_bad(out, name, kOutOfSpan);
    return set_good(out, name, JsonValue(((data[p / 8] >> (p % 8)) & 1u) != 0));
  }
  if (decoder == nullptr) return set_bad(out, name, fmt::format("unknown type '{}'", type_name));

  const std::uint64_t need = var_span_bytes(key.bit, size_in_bits);
  // Subtracts instead of adding, because rel + need could wrap for an offset near the 64-bit
  // limit.
  if (rel > data.size() || need > data.size() - rel) return set_bad(out, name, kOutOfSpan);
  const std::size_t var_bytes = (static_cast<std::size_t>(size_in_bits) + 7) / 8;
  const std::size_t dec_bytes = (static_cast<std::size_t>(decoder->size_in_bits()) + 7) / 8;
  // The decoder may want more bytes than the variable has: 12 bits (2 bytes) under a 32-bit
  // decoder get a buffer of 4, the upper two staying zero.
  const std::size_t m = std::max(var_bytes, dec_bytes);
  // Does what set_good does except for the value, which decode_json has already put into out.
  auto good = [&] {
    if (out.name != name) out.name = name;
    out.ok = true;
    out.error.clear();
    out.repeated = false;
  };
  if (key.bit == 0 && size_in_bits % 8 == 0 && dec_bytes <= var_bytes) {
    // Whole bytes, as many as the decoder reads or more: decoded where they lie.
    if (!decoder->decode_json(data.subspan(rel, var_bytes), out.value)) return set_bad(out, name, "decode failed");
    return good();
  }

  // Values up to 16 bytes are built on the stack; both paths zero-extend.
  std::array<std::uint8_t, 16> scratch{};
  std::vector<std::uint8_t> heap;
  std::span<std::uint8_t> buf;
  if (m <= scratch.size() && key.bit + static_cast<std::uint64_t>(size_in_bits) <= 128) {
    buf = std::span<std::uint8_t>(scratch.data(), m);
  } else {
    heap.assign(m, 0);
    buf = heap;
  }
  const std::span<const std::uint8_t> src = data.subspan(rel, need);
  if (key.bit != 0) {
    // The source can be a byte longer than the result: 16 bits from bit 3 on end in a third byte,
    // which supplies the top of the second output byte.
    shift_right_into(buf.first(var_bytes), src, key.bit, size_in_bits);
  } else {
    std::memcpy(buf.data(), src.data(), var_bytes);
    // The copy took whole bytes, so the bits above the value are cleared here.
    if (size_in_bits % 8 != 0) buf[var_bytes - 1] &= static_cast<std::uint8_t>((1u << (size_in_bits % 8)) - 1);
  }
  if (!decoder->decode_json(buf, out.value)) return set_bad(out, name, "decode failed");
  good();
}

namespace {

// The flag a 1-bit variable takes from a written value: booleans as they are,
// integers within the signed 64-bit range when not 0, everything else false.
bool bit_flag(const JsonValue& value) {
  if (value.is_boolean()) return value.get<bool>();
  // is_number_integer also holds for unsigned numbers, which are left to the range test below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) && u != 0;
  }
  return false;
}

}  // namespace

std::expected<void, EncodeError> set_var(std::uint32_t size_in_bits, std::string_view type_name, std::uint64_t offset,
                                         std::uint8_t bit, std::uint64_t block_start, const JsonValue& value,
                                         std::span<std::uint8_t> image, Endian endian) {
  // Precondition: offset is not below block_start, as the subtraction is unsigned.
  const std::uint64_t rel = offset - block_start;
  if (size_in_bits == 1) {
    const std::uint64_t p = rel * 8 + bit;
    // rel is tested as well as p because rel * 8 can wrap: a rel of 2^61 would give bit 0 of the
    // image. A bit outside the image is dropped without an error.
    if (rel < image.size() && p / 8 < image.size()) {
      const auto mask = static_cast<std::uint8_t>(1u << (p % 8));
      if (bit_flag(value)) {
        image[p / 8] |= mask;
      } else {
        image[p / 8] &= static_cast<std::uint8_t>(~mask);
      }
    }
    return {};
  }
  const MemDecoder* decoder = decoder_by_id_cached_endian(type_name, endian);
  if (decoder == nullptr) return std::unexpected(EncodeError{fmt::format("unknown type '{}'", type_name)});
  std::expected<DecodedValue, std::string> decoded = json_to_decoded(value);
  if (!decoded) return std::unexpected(EncodeError{std::move(decoded.error())});
  std::optional<std::vector<std::uint8_t>> bytes = decoder->encode(*decoded);
  // Up to here the image is untouched, so a value that cannot be encoded leaves it as it was.
  if (!bytes) return std::unexpected(EncodeError{"encode failed"});
  // An encoding wider than the variable is cut to its first bytes: 4 bytes for a 16-bit variable
  // give 2.
  const std::size_t n = std::min<std::size_t>((static_cast<std::size_t>(size_in_bits) + 7) / 8, bytes->size());
  const std::span<const std::uint8_t> enc(bytes->data(), n);
  if (size_in_bits % 8 != 0 || bit != 0) {
    // Goes bit by bit because the first and last byte may be shared with other variables: 12 bits
    // at rel 2, bit 4 change only bits 20 to 31.
    insert_bits(image, rel * 8 + bit, size_in_bits, enc);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      // Bytes beyond the image are skipped, and the call still succeeds.
      if (rel + i < image.size()) image[rel + i] = enc[i];
    }
  }
  return {};
}

}  // namespace korvidane::core
