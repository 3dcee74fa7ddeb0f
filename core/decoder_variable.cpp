// The variable-length and text decoders: GUID, UTF-8, UTF-16LE, Logix STRING,
// the two VLQ forms, DEC, HEX and Decimal.

#include <algorithm>

#include "core/decoder.hpp"
#include "core/decoder_kinds.hpp"
#include "core/decoder_rules.hpp"
#include "core/decoder_text.hpp"

// g++ 12 wrongly sees a free of a non-heap object when a moved-from
// DecodedValue that might hold a byte list is destroyed after make_str.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace korvidane::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Input = std::span<const std::uint8_t>;

using detail::NamedDecoder;

constexpr char kLowerHex[] = "0123456789abcdef";

// Gives -1 for a character that is not a hexadecimal digit, which callers must test before using
// the result as a nibble.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- GUID ---------------------------------------------------------------------

class GuidDecoder final : public NamedDecoder {
 public:
  constexpr GuidDecoder() noexcept : NamedDecoder("GUID", 128) {}

  // Needs 16 bytes and ignores the ones after them. Input starting 33 22 11 00 gives text starting
  // "00112233-".
  std::optional<DecodedValue> decode(Input bytes) const override {
    if (bytes.size() < 16) return std::nullopt;
    // Text position of each byte: the first three fields are stored little-endian.
    static constexpr std::uint8_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
      // The index counts bytes in text order, so the hyphens fall after 8, 12, 16 and 20 digits
      // whatever the storage order is.
      if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
      const std::uint8_t b = bytes[kOrder[i]];
      text.push_back(kLowerHex[b >> 4]);
      text.push_back(kLowerHex[b & 0xF]);
    }
    return DecodedValue::make_str(std::move(text));
  }

  // Collects exactly 32 digits in text order into raw, then puts the first three fields back into
  // stored order. Fewer or more digits give no result.
  std::optional<Bytes> encode(const DecodedValue& value) const override {
    const auto* s = value.if_str();
    if (s == nullptr) return std::nullopt;
    std::uint8_t raw[16];
    std::size_t digits = 0;
    for (char c : *s) {
      const int d = hex_digit(c);
      if (d < 0) continue;  // hyphens, braces and any other character are dropped
      // This test also keeps the writes below within the 16 bytes of raw.
      if (digits == 32) return std::nullopt;
      // The even digit assigns the whole byte and the odd one adds the low half, so raw needs no
      // initial value.
      if (digits % 2 == 0)
        raw[digits / 2] = static_cast<std::uint8_t>(d << 4);
      else
        raw[digits / 2] |= static_cast<std::uint8_t>(d);
      ++digits;
    }
    if (digits != 32) return std::nullopt;
    // The same order as kOrder in decode: it only reverses bytes within a field, so applying it
    // twice restores the input.
    return Bytes{raw[3], raw[2], raw[1],  raw[0],  raw[5],  raw[4],  raw[7],  raw[6],
                 raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
  }
};

// ---- UTF-8 and UTF-16LE ----------------------------------------------------------

class Utf8Decoder final : public NamedDecoder {
 public:
  constexpr Utf8Decoder() noexcept : NamedDecoder("UTF-8", 0) {}

  // The text ends before the first zero byte, or at the end of the input when there is none. Empty
  // input gives an empty string.
  std::optional<DecodedValue> decode(Input bytes) const override {
    const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    bytes = bytes.first(static_cast<std::size_t>(zero - bytes.begin()));
    std::string text;
    append_utf8_lossy(text, bytes);
    return DecodedValue::make_str(std::move(text));
  }

  std::optional<Bytes> encode(const DecodedValue& value) const override {
    const auto* s = value.if_str();
    if (s == nullptr) return std::nullopt;
    Bytes out(s->begin(), s->end());
    out.push_back(0);
    return out;
  }
};

class Utf16LeDecoder final : public NamedDecoder {
 public:
  constexpr Utf16LeDecoder() noexcept : NamedDecoder("UTF-16 LittleEndian (Win)", 0) {}

  // Reads whole 16-bit units up to a zero unit or the end of the input; an odd last byte is left
  // out by the division.
  std::optional<DecodedValue> decode(Input bytes) const override {
    std::string text;
    const std::size_t units = bytes.size() / 2;
    const auto unit = [&](std::size_t i) { return static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
    for (std::size_t i = 0; i < units; ++i) {
      const std::uint16_t u = unit(i);
      if (u == 0) break;
      // A high surrogate counts only with a low one right after it. The bound on i + 1 keeps a
      // high surrogate in the last unit from reading past the input.
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
        const std::uint16_t next = unit(i + 1);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          // Each surrogate carries 10 bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) +
          // 0x200 = U+1F600. The extra step of i skips the low half, which is already used.
          append_code_point(text, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (next - 0xDC00));
          ++i;
          continue;
        }
      }
      // A surrogate without its partner becomes U+FFFD and uses up just its own unit, so the unit
      // after it is still read normally.
      if (u >= 0xD800 && u <= 0xDFFF)
        append_code_point(text, 0xFFFD);
      else
        append_code_point(text, u);
    }
    return DecodedValue::make_str(std::move(text));
  }

  std::optional<Bytes> encode(const DecodedValue& value) const override {
    const auto* s = value.if_str();
    if (s == nullptr) return std::nullopt;
    Bytes out;
    // Enough for the whole result: no UTF-8 byte yields more than one unit, as a four-byte
    // character gives two and an ill-formed byte at most one. The last 2 is for the terminator.
    out.reserve(2 * s->size() + 2);
    // Writes the low byte first. The argument must be below 0x10000, or its upper bits would be
    // lost.
    const auto put = [&out](char32_t u) {
      out.push_back(static_cast<std::uint8_t>(u & 0xFF));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for_each_code_point(*s, [&](char32_t cp) {
      if (cp >= 0x10000) {
        // The reverse of the sum in decode: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
        // give D83D and lower ten bits 0x200 give DE00.
        put(0xD800 + ((cp - 0x10000) >> 10));
        put(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        put(cp);
      }
    });
    put(0);
    return out;
  }
};

// ---- Logix STRING ------------------------------------------------------------------

class LogixStringDecoder final : public NamedDecoder {
 public:
  constexpr LogixStringDecoder() noexcept : NamedDecoder("Logix STRING", 0) {}

  // Layout is a four-byte little-endian length, then the text. Input too short to hold the length
  // gives an empty string, not a failure.
  std::optional<DecodedValue> decode(Input bytes) const override {
    std::string text;
    if (bytes.size() >= 4) {
      // The top byte is widened to unsigned before its shift, because a shift by 24 as int could
      // reach the sign bit.
      const std::uint32_t length = static_cast<std::uint32_t>(bytes[0]) | (bytes[1] << 8) | (bytes[2] << 16) |
                                   (static_cast<std::uint32_t>(bytes[3]) << 24);
      const Input body = bytes.subspan(4);
      // The length comes from the data and may exceed what follows, so it is limited to the bytes
      // present; subspan and first do no such check themselves.
      append_utf8_lossy(text, body.first(std::min<std::size_t>(length, body.size())));
    }
    return DecodedValue::make_str(std::move(text));
  }

  // Numbers and booleans are written as their text, so they can be stored in a STRING too; a byte
  // list is refused.
  std::optional<Bytes> encode(const DecodedValue& value) const override {
    std::string text;
    switch (value.kind()) {
      case DecodedValue::Kind::Str: text = *value.if_str(); break;
      case DecodedValue::Kind::Int: text = std::to_string(*value.if_int()); break;
      case DecodedValue::Kind::UInt: text = std::to_string(*value.if_uint()); break;
      case DecodedValue::Kind::Float: text = float_display_text(*value.if_float()); break;
      case DecodedValue::Kind::Bool: text = *value.if_bool() ? "true" : "false"; break;
      case DecodedValue::Kind::Bytes: return std::nullopt;
    }
    // A controller STRING holds 82 bytes; an over-long text is cut before the
    // character that would cross that limit, never inside it.
    constexpr std::size_t kCapacity = 82;
    std::size_t n = std::min(text.size(), kCapacity);
    if (n < text.size()) {
      // text[n] is the first byte left out. While it is a continuation byte the cut lies inside a
      // character, so n steps back, at most three times as a character has no more of them. With
      // 81 ASCII bytes and then C3 A9, n goes from 82 to 81 and both bytes are dropped.
      for (int back = 0; back < 3 && n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80; ++back) --n;
    }
    Bytes out;
    out.reserve(4 + n);
    // The length counts the bytes kept after the cut, not characters. It must agree with what is
    // inserted next, as decode relies on it.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
};

// ---- VLQ ----------------------------------------------------------------------------

class VlqDecoder final : public NamedDecoder {
 public:
  constexpr VlqDecoder() noexcept : NamedDecoder("VLQ", 0) {}

  // The lowest group comes first: AC 02 gives 0x2C + (2 << 7) = 300. Input that ends while the
  // high bit still announces more gives the value so far, and empty input gives "0". The result is
  // text because it can exceed 64 bits.
  std::optional<DecodedValue> decode(Input bytes) const override {
    // 18 groups of 7 bits fill 126 bits; later bytes are not read.
    UInt128 v = 0;
    unsigned shift = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 18; ++i) {
      v |= static_cast<UInt128>(bytes[i] & 0x7F) << shift;
      if ((bytes[i] & 0x80) == 0) break;
      shift += 7;
    }
    return DecodedValue::make_str(uint128_text(v));
  }

  std::optional<Bytes> encode(const DecodedValue& value) const override {
    const auto* s = value.if_str();
    if (s == nullptr) return std::nullopt;
    auto v = parse_uint128_text(*s);
    // 2^126 and above would need a 19th byte that no reader takes back.
    if (!v || *v >> 126 != 0) return std::nullopt;
    // The loop body runs before the test, so 0 still gives one byte, 00.
    Bytes out;
    do {
      const auto group = static_cast<std::uint8_t>(*v & 0x7F);
      *v >>= 7;
      // The high bit marks that more follows, so it depends on what is left after the shift: 300
      // gives AC with 2 left, then 02.
      out.push_back(*v != 0 ? static_cast<std::uint8_t>(group | 0x80) : group);
    } while (*v != 0);
    return out;
  }
};

// Unlike VlqDecoder, the highest group comes first, and a ninth byte counts with all 8 bits: 8
// groups of 7 and one of 8 make exactly 64 bits.
class VlqSiemensDecoder final : public NamedDecoder {
 public:
  constexpr VlqSiemensDecoder() noexcept : NamedDecoder("VLQ Siemens UInt64", 0) {}

  std::optional<DecodedValue> decode(Input bytes) const override {
    std::uint64_t v = 0;
    std::size_t i = 0;
    bool more = false;
    for (; i < bytes.size() && i < 8; ++i) {
      // Earlier groups move up as each new one arrives: 82 2C gives (2 << 7) | 0x2C = 300.
      v = (v << 7) | (bytes[i] & 0x7F);
      more = (bytes[i] & 0x80) != 0;
      if (!more) break;
    }
    // The ninth byte belongs to the value only if the eighth had its high bit set. It has no flag
    // of its own, so it is shifted in whole.
    if (more && i == 8 && bytes.size() > 8) v = (v << 8) | bytes[8];
    return DecodedValue::make_str(std::to_string(v));
  }

  std::optional<Bytes> encode(const DecodedValue& value) const override {
    const auto* s = value.if_str();
    if (s == nullptr) return std::nullopt;
    const auto parsed = parse_uint_text(*s, UINT64_MAX);
    if (!parsed) return std::nullopt;
    std::uint64_t v = *parsed;
    // Filled from the end backwards, since the low bits are split off first but must be stored
    // last. The longest form takes 9 bytes.
    std::uint8_t buf[10];
    std::size_t start = sizeof buf;
    // From 2^56 on, eight 7-bit groups are not enough. The low 8 bits become the unflagged ninth
    // byte and the other 56 bits fill eight flagged groups; UINT64_MAX gives nine FF bytes.
    if (v >= (std::uint64_t{1} << 56)) {
      buf[--start] = static_cast<std::uint8_t>(v);
      v >>= 8;
      for (int i = 0; i < 8; ++i) {
        buf[--start] = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
        v >>= 7;
      }
    } else {
      buf[--start] = static_cast<std::uint8_t>(v & 0x7F);
      v >>= 7;
      do {
        buf[--start] = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
        v >>= 7;
      } while (v != 0);
    }
    return Bytes(buf + start, buf + sizeof buf);
  }
};

// ---- DEC and HEX -------------------------------------------------------------------

class DecDecoder final : public NamedDecoder {
 public:
  constexpr DecDecoder() noexcept : NamedDecoder("DEC", 0) {}

  std::optional<DecodedValue> decode(Input bytes) const override {
    std::string text;
    // A byte takes at most three digits and one space.
    text.reserve(4 * bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) text.push_back(' ');
      const unsigned b = bytes[i];
      // The tests look at the whole value, not at the single digit, so leading zeros are dropped
      // but inner ones stay: 7 gives "7" and 105 gives "105".
      if (b >= 100) text.push_back(static_cast<char>('0' + b / 100));
      if (b >= 10) text.push_back(static_cast<char>('0' + b / 10 % 10));
      text.push_back(static_cast<char>('0' + b % 10));
    }
    return DecodedValue::make_str(std::move(text));
  }

  std::optional<Bytes> encode(const DecodedValue& value) const override {
    const auto* s = value.if_str();
    if (s == nullptr) return std::nullopt;
    Bytes out;
    // One word that is not a number from 0 to 255 stops the walk and refuses the whole text, so no
    // partial list is returned. Text with no words gives an empty list.
    const bool ok = for_each_word(*s, [&out](std::string_view piece) {
      const auto v = parse_uint_text(piece, 255);
      if (!v) return false;
      out.push_back(static_cast<std::uint8_t>(*v));
      return true;
    });
    if (!ok) return std::nullopt;
    return out;
  }
};

class HexDecoder final : public NamedDecoder {
 public:
  constexpr HexDecoder() noexcept : NamedDecoder("HEX", 0) {}

  std::optional<DecodedValue> decode(Input bytes) const override {
    std::string text;
    text.reserve(3 * bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) text.push_back(' ');
      text.push_back(detail::kUpperHex[bytes[i] >> 4]);
      text.push_back(detail::kUpperHex[bytes[i] & 0xF]);
    }
    return DecodedValue::make_str(std::move(text));
  }

  std::optional<Bytes> encode(const DecodedValue& value) const override {
    const auto* s = value.if_str();
    if (s == nullptr) return std::nullopt;
    Bytes out;
    // Each word stands for one byte: "A" gives 0A, while "0A1B" is above FF and refuses the whole
    // text.
    const bool ok = for_each_word(*s, [&out](std::string_view piece) {
      const auto v = parse_hex_byte_text(piece);
      if (!v) return false;
      out.push_back(*v);
      return true;
    });
    if (!ok) return std::nullopt;
    return out;
  }
};

// ---- .NET Decimal ----------------------------------------------------------------------

class DecimalDecoder final : public NamedDecoder {
 public:
  constexpr DecimalDecoder() noexcept : NamedDecoder("Decimal", 128) {}

  // Bytes 0 to 11 hold the coefficient, byte 14 the number of decimal places and the top bit of
  // byte 15 the sign. Bytes 12 and 13 are not looked at.
  std::optional<DecodedValue> decode(Input bytes) const override {
    if (bytes.size() < 16) return std::nullopt;
    const unsigned scale = bytes[14];
    if (scale > 28) return std::nullopt;
    UInt128 coefficient = 0;
    // Runs from the highest byte down because the coefficient is little-endian.
    for (int i = 11; i >= 0; --i) coefficient = (coefficient << 8) | bytes[static_cast<std::size_t>(i)];
    std::string digits = uint128_text(coefficient);
    if (scale > 0) {
      // Pads so that at least one digit stands before the point: coefficient 5 with scale 3
      // becomes "0005", then "0.005". Trailing zeros stay, so 1500 with scale 3 gives "1.500".
      if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
      digits.insert(digits.size() - scale, 1, '.');
    }
    // Added last, because the padding above counts digits only. A zero with the sign bit set shows
    // as "-0".
    if ((bytes[15] & 0x80) != 0) digits.insert(0, 1, '-');
    return DecodedValue::make_str(std::move(digits));
  }

  // Decimal values can only be read; every attempt to write one is refused.
  std::optional<Bytes> encode(const DecodedValue&) const override { return std::nullopt; }
};

}  // namespace

namespace detail {

// Handed out singly, as append_variable_decoders does not add the GUID decoder.
std::unique_ptr<MemDecoder> make_guid_decoder() { return std::make_unique<GuidDecoder>(); }

// Adds behind what the list already holds, so the order of these calls is the order in the list.
void append_variable_decoders(DecoderList& out) {
  out.push_back(std::make_unique<Utf8Decoder>());
  out.push_back(std::make_unique<Utf16LeDecoder>());
  out.push_back(std::make_unique<LogixStringDecoder>());
  out.push_back(std::make_unique<VlqDecoder>());
  out.push_back(std::make_unique<VlqSiemensDecoder>());
  out.push_back(std::make_unique<DecDecoder>());
  out.push_back(std::make_unique<HexDecoder>());
  out.push_back(std::make_unique<DecimalDecoder>());
}

}  // namespace detail
}  // namespace korvidane::core
