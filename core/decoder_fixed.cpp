// The fixed-size numeric decoders: Bool, integers of 8 to 128 bits, the three
// IEEE widths, Q15.16, UNIX time, IP4, MAC and packed BCD.

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core/decoder.hpp"
#include "core/decoder_fixed.hpp"
#include "core/decoder_kinds.hpp"
#include "core/decoder_rules.hpp"
#include "core/json.hpp"

// g++ 12 wrongly sees a free of a non-heap object when a moved-from
// DecodedValue that might hold a byte list is destroyed after make_str.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace korvidane::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Input = std::span<const std::uint8_t>;

using FixedDecoder = detail::NamedDecoder;

// The first n (at most 16) bytes as an unsigned number in the given order.
UInt128 load(Input bytes, std::size_t n, bool big) noexcept {
  // Callers check the length first, since nothing here guards the index. Bytes 12 34 (hex) give
  // 0x1234 in big-endian order and 0x3412 in little-endian order.
  UInt128 v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Takes the most significant byte first in either order, so that the shift below can stay the
    // same.
    const std::uint8_t b = big ? bytes[i] : bytes[n - 1 - i];
    v = (v << 8) | b;
  }
  return v;
}

// The inverse of load: writes the low n bytes of v and drops whatever lies above them. 0x1234 with
// n = 2 gives 12 34 big-endian and 34 12 little-endian.
Bytes store(UInt128 v, std::size_t n, bool big) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[big ? n - 1 - i : i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

// A number stored over `out` in place when it holds one of that very kind
// already (the type is compared: nlohmann hands out a signed pointer into an
// unsigned value too).
template <class T>
void store_json(JsonValue& out, T value) {
  using nlohmann::detail::value_t;
  // A type other than bool, double or std::uint64_t counts as a signed integer, which is why
  // callers spell out T instead of leaving it to deduction.
  constexpr value_t kind = std::is_same_v<T, bool>            ? value_t::boolean
                           : std::is_same_v<T, double>        ? value_t::number_float
                           : std::is_same_v<T, std::uint64_t> ? value_t::number_unsigned
                                                              : value_t::number_integer;
  // The assignment branch also covers a change of kind, such as a number arriving where the
  // previous decode left null.
  if (out.type() == kind)
    *out.get_ptr<T*>() = value;
  else
    out = value;
}

// Moves the sign bit of an n-byte number up to bit 63 and shifts back arithmetically. For n = 1,
// 0xFE is shifted by 56 both ways and gives -2. n must be 1 to 8, as 0 would shift by the full 64
// bits, which is undefined.
std::int64_t sign_extend(std::uint64_t v, std::size_t n) noexcept {
  const unsigned shift = static_cast<unsigned>(64 - 8 * n);
  return static_cast<std::int64_t>(v << shift) >> shift;
}

// ---- integers of 8 to 64 bits -------------------------------------------------

class IntegerDecoder final : public FixedDecoder {
 public:
  // n is the width in bytes and must be 1, 2, 4 or 8; the base class gets it in bits.
  constexpr IntegerDecoder(std::string_view id, std::size_t n, bool is_signed, bool big) noexcept
      : FixedDecoder(id, static_cast<std::uint32_t>(8 * n)), n_(n), signed_(is_signed), big_(big) {}

  std::optional<DecodedValue> decode(Input bytes) const override {
    if (bytes.size() < n_) return std::nullopt;
    const auto raw = static_cast<std::uint64_t>(load(bytes, n_, big_));
    if (signed_) return DecodedValue::make_int(sign_extend(raw, n_));
    // Narrower unsigned numbers fit the signed range and travel as Int, so FF FF read as UInt16 is
    // Int 65535. Eight bytes may not fit and therefore become UInt.
    if (n_ == 8) return DecodedValue::make_uint(raw);
    return DecodedValue::make_int(static_cast<std::int64_t>(raw));
  }

  // Must choose the same number kinds as decode, or the JSON would differ depending on which of
  // the two a caller used. The length test comes before any write, so a short input leaves out as
  // it was.
  bool decode_json(Input bytes, JsonValue& out) const override {
    if (bytes.size() < n_) return false;
    const auto raw = static_cast<std::uint64_t>(load(bytes, n_, big_));
    if (signed_)
      store_json<std::int64_t>(out, sign_extend(raw, n_));
    else if (n_ == 8)
      store_json<std::uint64_t>(out, raw);
    else
      store_json<std::int64_t>(out, static_cast<std::int64_t>(raw));
    return true;
  }

  // Range handling is left to integer_bits, where it depends on the source kind: Int 300 written
  // as UInt8 wraps to 0x2C, while a Float is saturated.
  std::optional<Bytes> encode(const DecodedValue& value) const override {
    const auto bits = integer_bits(value, n_, signed_);
    if (!bits) return std::nullopt;
    return store(*bits, n_, big_);
  }

 private:
  std::size_t n_;
  bool signed_;
  bool big_;
};

// ---- IEEE 754 binary16, binary32, binary64 ------------------------------------

class FloatDecoder final : public FixedDecoder {
 public:
  // n is 2, 4 or 8 bytes; the switches below treat any width other than 2 and 4 as binary64.
  constexpr FloatDecoder(std::string_view id, std::size_t n, bool big) noexcept
      : FixedDecoder(id, static_cast<std::uint32_t>(8 * n)), n_(n), big_(big) {}

  std::optional<DecodedValue> decode(Input bytes) const override {
    if (bytes.size() < n_) return std::nullopt;
    const auto raw = static_cast<std::uint64_t>(load(bytes, n_, big_));
    switch (n_) {
      case 2: return DecodedValue::make_float(half_to_double(static_cast<std::uint16_t>(raw)));
      // The bits are reinterpreted as a float first and then widened, which is exact for finite
      // values. NaN and the infinities stay Float here; decode_json turns them into null.
      case 4: return DecodedValue::make_float(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
      default: return DecodedValue::make_float(std::bit_cast<double>(raw));
    }
  }

  bool decode_json(Input bytes, JsonValue& out) const override {
    if (bytes.size() < n_) return false;
    const auto raw = static_cast<std::uint64_t>(load(bytes, n_, big_));
    double value = 0;
    switch (n_) {
      case 2: value = half_to_double(static_cast<std::uint16_t>(raw)); break;
      case 4: value = std::bit_cast<float>(static_cast<std::uint32_t>(raw)); break;
      default: value = std::bit_cast<double>(raw); break;
    }
    // The null changes the type held in out, so the next finite value goes through the assigning
    // branch of store_json and later ones are stored in place again.
    if (std::isfinite(value))
      store_json<double>(out, value);
    else
      out = nullptr;
    return true;
  }

  std::optional<Bytes> encode(const DecodedValue& value) const override {
    const auto bits = float_bits(value, n_);
    if (!bits) return std::nullopt;
    return store(*bits, n_, big_);
  }

 private:
  std::size_t n_;
  bool big_;
};

// ---- Q15.16 fixed point --------------------------------------------------------

class Q1516Decoder final : public FixedDecoder {
 public:
  constexpr Q1516Decoder(std::string_view id, bool big) noexcept : FixedDecoder(id, 32), big_(big) {}

  std::optional<DecodedValue> decode(Input bytes) const override {
    if (bytes.size() < 4) return std::nullopt;
    // The step through std::uint32_t drops the upper bits of the 128-bit load before the sign is
    // taken from bit 31.
    const auto raw = static_cast<std::int32_t>(static_cast<std::uint32_t>(load(bytes, 4, big_)));
    // The upper 16 bits are the whole part: 00 01 80 00 big-endian is 98304, and 98304 / 65536 is
    // 1.5. A double holds each such quotient exactly.
    return DecodedValue::make_float(static_cast<double>(raw) / 65536.0);
  }

  std::optional<Bytes> encode(const DecodedValue& value) const override {
    // Stays empty for Bool and Bytes as well as for text that does not parse, and the value is
    // then refused.
    std::optional<double> source;
    if (const auto* i = value.if_int())
      source = static_cast<double>(*i);
    else if (const auto* u = value.if_uint())
      source = static_cast<double>(*u);
    else if (const auto* f = value.if_float())
      source = *f;
    else if (const auto* s = value.if_str())
      source = parse_float_text(*s);
    if (!source) return std::nullopt;
    // Values beyond the format are limited to its ends instead of wrapping: 40000 would need
    // 2621440000, above INT32_MAX. The cast in the next line keeps the two's complement pattern,
    // so -1.5 becomes 0xFFFE8000.
    const std::int64_t fixed = saturate_to_int(*source * 65536.0, INT32_MIN, INT32_MAX);
    return store(static_cast<std::uint32_t>(fixed), 4, big_);
  }

 private:
  bool big_;
};

// ---- 128-bit integers -----------------------------------------------------------

class Integer128Decoder final : public FixedDecoder {
 public:
  constexpr Integer128Decoder(std::string_view id, bool is_signed, bool big) noexcept
      : FixedDecoder(id, 128), signed_(is_signed), big_(big) {}

  std::optional<DecodedValue> decode(Input bytes) const override {
    if (bytes.size() < 16) return std::nullopt;
    const UInt128 raw = load(bytes, 16, big_);
    // DecodedValue has no 128-bit variant, so the number leaves as decimal text, and encode takes
    // the same form back.
    return DecodedValue::make_str(signed_ ? int128_text(static_cast<Int128>(raw)) : uint128_text(raw));
  }

  std::optional<Bytes> encode(const DecodedValue& value) const override {
    // Numeric sources are widened to a signed 128-bit value first, which holds the whole range of
    // both Int and UInt. A Float is limited to the signed 64-bit range, so larger numbers have to
    // be given as text. Bool is not accepted, unlike in IntegerDecoder.
    std::optional<Int128> wide;  // only when the source is a 64-bit number
    if (const auto* i = value.if_int())
      wide = *i;
    else if (const auto* u = value.if_uint())
      wide = static_cast<Int128>(*u);
    else if (const auto* f = value.if_float())
      wide = saturate_to_int(*f, INT64_MIN, INT64_MAX);
    if (wide) {
      // Refuses a negative number before the cast would turn it into a huge one. This is stricter
      // than integer_bits, which wraps a negative Int into an unsigned width.
      if (!signed_ && *wide < 0) return std::nullopt;
      // The widening has carried the sign into the upper eight bytes, so -1 is stored as sixteen
      // FF bytes.
      return store(static_cast<UInt128>(*wide), 16, big_);
    }
    const auto* s = value.if_str();
    if (s == nullptr) return std::nullopt;
    if (signed_) {
      const auto v = parse_int128_text(*s);
      if (!v) return std::nullopt;
      return store(static_cast<UInt128>(*v), 16, big_);
    }
    const auto v = parse_uint128_text(*s);
    if (!v) return std::nullopt;
    return store(*v, 16, big_);
  }

 private:
  bool signed_;
  bool big_;
};

// ---- Bool -----------------------------------------------------------------------

class BoolDecoder final : public FixedDecoder {
 public:
  constexpr BoolDecoder() noexcept : FixedDecoder("Bool", 1) {}

  std::optional<DecodedValue> decode(Input bytes) const override {
    // Bit 0 alone decides, so 0x02 reads as false. Empty input also reads as false instead of
    // giving none, and decode_json follows the same rule.
    return DecodedValue::make_bool(!bytes.empty() && (bytes[0] & 1) != 0);
  }

  bool decode_json(Input bytes, JsonValue& out) const override {
    store_json<bool>(out, !bytes.empty() && (bytes[0] & 1) != 0);
    return true;
  }

  // Any non-zero integer is written as 1, so the result is one byte, 0 or 1. Float, Str and Bytes
  // are refused.
  std::optional<Bytes> encode(const DecodedValue& value) const override {
    if (const auto* b = value.if_bool()) return Bytes{static_cast<std::uint8_t>(*b ? 1 : 0)};
    if (const auto* i = value.if_int()) return Bytes{static_cast<std::uint8_t>(*i != 0 ? 1 : 0)};
    if (const auto* u = value.if_uint()) return Bytes{static_cast<std::uint8_t>(*u != 0 ? 1 : 0)};
    return std::nullopt;
  }
};

// ---- UNIX timestamp ---------------------------------------------------------------

class UnixTimeDecoder final : public FixedDecoder {
 public:
  constexpr UnixTimeDecoder(std::string_view id, bool big) noexcept : FixedDecoder(id, 32), big_(big) {}

  std::optional<DecodedValue> decode(Input bytes) const override {
    if (bytes.size() < 4) return std::nullopt;
    return DecodedValue::make_str(unix_secs_to_str(static_cast<std::uint32_t>(load(bytes, 4, big_))));
  }

  // Takes the text form that decode produces; a plain number of seconds is refused.
  std::optional<Bytes> encode(const DecodedValue& value) const override {
    const auto* s = value.if_str();
    if (s == nullptr) return std::nullopt;
    const auto secs = str_to_unix_secs(*s);
    if (!secs) return std::nullopt;
    return store(*secs, 4, big_);
  }

 private:
  bool big_;
};

// ---- IP4 and MAC --------------------------------------------------------------------

// Splits at any of `separators`; false when there are not exactly `count`
// pieces or one of them does not read.
template <typename ReadPiece>
bool read_pieces(std::string_view text, std::string_view separators, std::size_t count, std::uint8_t* out,
                 ReadPiece read_piece) {
  // Counts the pieces stored so far, and is also the next index in out. On failure out may be
  // partly filled, so callers drop it.
  std::size_t n = 0;
  while (true) {
    const std::size_t cut = text.find_first_of(separators);
    const std::string_view piece = text.substr(0, cut);
    // Checked before the write below, which keeps out within its count bytes. A trailing separator
    // fails here too: "1.2.3.4." has an empty fifth piece.
    if (n == count) return false;
    const auto v = read_piece(piece);
    if (!v) return false;
    out[n++] = *v;
    // Without a further separator, substr above already took the rest of the text, so this was the
    // last piece.
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  // Catches too few pieces: "1.2.3" ends with n = 3 where 4 are wanted.
  return n == count;
}

class Ip4Decoder final : public FixedDecoder {
 public:
  constexpr Ip4Decoder() noexcept : FixedDecoder("IP4", 32) {}

  std::optional<DecodedValue> decode(Input bytes) const override {
    if (bytes.size() < 4) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i != 0) text.push_back('.');
      text += std::to_string(bytes[i]);
    }
    return DecodedValue::make_str(std::move(text));
  }

  std::optional<Bytes> encode(const DecodedValue& value) const override {
    const auto* s = value.if_str();
    if (s == nullptr) return std::nullopt;
    Bytes out(4);
    const bool ok = read_pieces(*s, ".", 4, out.data(), [](std::string_view piece) {
      // The bound of 255 goes to the parser because the cast to one byte would otherwise cut a
      // larger number down silently.
      return parse_uint_text(piece, 255).transform([](std::uint64_t v) { return static_cast<std::uint8_t>(v); });
    });
    if (!ok) return std::nullopt;
    return out;
  }
};

class MacDecoder final : public FixedDecoder {
 public:
  constexpr MacDecoder() noexcept : FixedDecoder("MAC", 48) {}

  std::optional<DecodedValue> decode(Input bytes) const override {
    if (bytes.size() < 6) return std::nullopt;
    std::string text;
    // Six pairs of digits and five dashes make 17 characters.
    text.reserve(17);
    for (std::size_t i = 0; i < 6; ++i) {
      if (i != 0) text.push_back('-');
      text.push_back(detail::kUpperHex[bytes[i] >> 4]);
      text.push_back(detail::kUpperHex[bytes[i] & 0xF]);
    }
    return DecodedValue::make_str(std::move(text));
  }

  std::optional<Bytes> encode(const DecodedValue& value) const override {
    const auto* s = value.if_str();
    if (s == nullptr) return std::nullopt;
    Bytes out(6);
    // Either separator is accepted, even both in one text, while decode writes dashes.
    if (!read_pieces(*s, "-:", 6, out.data(), parse_hex_byte_text)) return std::nullopt;
    return out;
  }
};

// ---- packed BCD ----------------------------------------------------------------------

class BcdDecoder final : public FixedDecoder {
 public:
  // n bytes hold 2 * n decimal digits, so "BCD 16" is two bytes and at most four digits.
  constexpr BcdDecoder(std::string_view id, std::size_t n) noexcept
      : FixedDecoder(id, static_cast<std::uint32_t>(8 * n)), n_(n) {}

  std::optional<DecodedValue> decode(Input bytes) const override {
    if (bytes.size() < n_) return std::nullopt;
    // Cuts the input to the decoder's own width, because bcd_decode_bytes reads everything it is
    // given.
    return DecodedValue::make_str(bcd_decode_bytes(bytes.first(n_)));
  }

  std::optional<Bytes> encode(const DecodedValue& value) const override {
    const auto* s = value.if_str();
    if (s == nullptr) return std::nullopt;
    return bcd_encode_to(*s, n_);
  }

 private:
  std::size_t n_;
};

}  // namespace

// ---- shared conversions -------------------------------------------------------------

std::optional<std::uint64_t> integer_bits(const DecodedValue& value, std::size_t n, bool is_signed) {
  // Yields the two's complement bits of the value in the low 8 * n bits, with zeros above them. n
  // must be 1 to 8. Int and UInt wrap, Float saturates, text is parsed against the limits, and
  // Bytes are refused.
  const unsigned width = static_cast<unsigned>(8 * n);
  // Shifting a 64-bit one by 64 is undefined, so the full width is a case of its own. For n = 2
  // the limits come out as umax 65535, smax 32767 and smin -32768.
  const std::uint64_t umax = width == 64 ? UINT64_MAX : (std::uint64_t{1} << width) - 1;
  const std::int64_t smax = static_cast<std::int64_t>(umax >> 1);
  // Written this way because negating smin's magnitude directly would overflow at 64 bits;
  // -INT64_MAX - 1 is exactly INT64_MIN.
  const std::int64_t smin = -smax - 1;
  switch (value.kind()) {
    case DecodedValue::Kind::Bool: return *value.if_bool() ? 1 : 0;
    // Masking keeps the low bits whatever the signedness: at n = 2, 70000 becomes 4464 and -1
    // becomes 0xFFFF, for UInt16 as well.
    case DecodedValue::Kind::Int: return static_cast<std::uint64_t>(*value.if_int()) & umax;
    case DecodedValue::Kind::UInt: return *value.if_uint() & umax;
    case DecodedValue::Kind::Float:
      // The limits follow the target's signedness, so 70000.0 is held to 32767 for Int16 but to
      // 65535 for UInt16. The mask then removes the sign bits above the width.
      if (is_signed) return static_cast<std::uint64_t>(saturate_to_int(*value.if_float(), smin, smax)) & umax;
      return saturate_to_uint(*value.if_float(), umax);
    case DecodedValue::Kind::Str:
      if (is_signed)
        return parse_int_text(*value.if_str(), smin, smax).transform([umax](std::int64_t v) {
          // A negative number converts to 64 bits with ones above the width; the mask removes
          // them, so -2 as Int8 gives 0xFE.
          return static_cast<std::uint64_t>(v) & umax;
        });
      return parse_uint_text(*value.if_str(), umax);
    case DecodedValue::Kind::Bytes: break;
  }
  return std::nullopt;
}

// Yields the IEEE bit pattern of the value for a width of n bytes, ready for store. Width 4 leaves
// early for Int, UInt and Str; the other sources meet in the switch at the end.
std::optional<std::uint64_t> float_bits(const DecodedValue& value, std::size_t n) {
  // Every source except the Single decoders' text goes through a double, which
  // holds any Bool, any Int below 2^53 and any Float exactly; larger integers
  // round once there, and only Half rounds again (values that large are
  // infinite in binary16 anyway).
  double source = 0;
  switch (value.kind()) {
    case DecodedValue::Kind::Bool: source = *value.if_bool() ? 1.0 : 0.0; break;
    case DecodedValue::Kind::Int:
      // Goes straight to float to round once. For 2^60 + 2^36 + 1, a double first loses the 1 and
      // leaves an exact tie that rounds down to 2^60, while the direct cast rounds up to 2^60 +
      // 2^37.
      if (n == 4) return std::bit_cast<std::uint32_t>(static_cast<float>(*value.if_int()));
      source = static_cast<double>(*value.if_int());
      break;
    case DecodedValue::Kind::UInt:
      if (n == 4) return std::bit_cast<std::uint32_t>(static_cast<float>(*value.if_uint()));
      source = static_cast<double>(*value.if_uint());
      break;
    case DecodedValue::Kind::Float: source = *value.if_float(); break;
    case DecodedValue::Kind::Str: {
      // Text for a binary32 target is parsed as a float at once, for the same single rounding as
      // with integers.
      if (n == 4)
        return parse_float32_text(*value.if_str()).transform([](float f) {
          return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(f));
        });
      const auto parsed = parse_float_text(*value.if_str());
      if (!parsed) return std::nullopt;
      source = *parsed;
      break;
    }
    case DecodedValue::Kind::Bytes: return std::nullopt;
  }
  switch (n) {
    case 2: return double_to_half(source);
    // Just Bool and Float sources get here with n = 4, as the others have returned above.
    case 4: return std::bit_cast<std::uint32_t>(static_cast<float>(source));
    default: return std::bit_cast<std::uint64_t>(source);
  }
}

// Reads two digits per byte, high nibble first. Leading zeros are dropped and nibbles above 9 are
// skipped: 00 12 gives "12", and 1A 05 gives "105".
std::string bcd_decode_bytes(std::span<const std::uint8_t> bytes) {
  std::string digits;
  for (std::uint8_t b : bytes) {
    const unsigned hi = b >> 4, lo = b & 0xF;
    // A zero counts as leading as long as no digit has been taken, which digits being empty shows.
    if (hi <= 9 && !(digits.empty() && hi == 0)) digits.push_back(static_cast<char>('0' + hi));
    if (lo <= 9 && !(digits.empty() && lo == 0)) digits.push_back(static_cast<char>('0' + lo));
  }
  // Input that is all zeros, has no decimal nibble or is empty still yields a number, "0".
  if (digits.empty()) digits.push_back('0');
  return digits;
}

// Packs the digits right-aligned into n bytes with zeros in front: "123" with n = 2 has a pad of 1
// and becomes 01 23. Empty text passes the checks and gives all zero bytes.
std::optional<std::vector<std::uint8_t>> bcd_encode_to(std::string_view text, std::size_t n) {
  // Counts characters, leading zeros included, so "00012" is refused for n = 2. It also keeps the
  // unsigned subtraction for pad from wrapping.
  if (text.size() > 2 * n) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::vector<std::uint8_t> out(n, 0);
  const std::size_t pad = 2 * n - text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t pos = pad + i;
    const auto d = static_cast<std::uint8_t>(text[i] - '0');
    // Two digits share a byte, so each is merged with OR into bytes that start as zero; even
    // positions are the high nibble.
    out[pos / 2] |= (pos % 2 == 0) ? static_cast<std::uint8_t>(d << 4) : d;
  }
  return out;
}

// Turns days since 1970-01-01 into a Gregorian date, negative counts included. Years are counted
// from March, which puts the leap day at the end and lets one formula cover the month lengths. Day
// 0 gives era 4, year of era 369, day 306 of that year and month index 10, hence 1970-01-01.
CivilDate civil_from_days(std::int64_t days) noexcept {
  // Moves the origin to 0000-03-01, the start of a 400-year era of 146097 days.
  days += 719468;
  // Division truncates toward zero, so negative counts are shifted first to round down: -1 belongs
  // to era -1, and doe stays within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146097);
  // Takes the leap days out before dividing by 365; the last term keeps the final day of the era
  // in year 399 instead of 400.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March on follow a pattern of 153 days per five months. mp is 0 for March and 11
  // for February, and (153 * mp + 2) / 5 is the number of days before month mp, for example 31 for
  // April.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so their calendar year is one higher.
  return CivilDate{y + (m <= 2 ? 1 : 0), m, d};
}

// The inverse of civil_from_days. m must be 1 to 12; d is merely added, so a day past the end of
// the month runs on into the next one.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years, which occur for January and February of year 0 after the step
  // above.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::int64_t>(y - era * 400);
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<std::int64_t>(d) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Splits the seconds into whole days and the rest of the day, with no time zone applied. 951782400
// is day 11016 with nothing left over, which gives "2000-02-29 00:00:00".
std::string unix_secs_to_str(std::uint32_t secs) {
  const CivilDate date = civil_from_days(secs / 86400);
  const std::uint32_t in_day = secs % 86400;
  // The year is 1970 to 2106, so every field has a fixed width.
  std::string text = "0000-00-00 00:00:00";
  // Overwrites the zeros of the template from the right, so short numbers keep their leading zeros
  // and the separators stay in place.
  const auto put = [&text](std::size_t at, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, static_cast<unsigned>(date.year), 4);
  put(5, date.month, 2);
  put(8, date.day, 2);
  put(11, in_day / 3600, 2);
  put(14, in_day / 60 % 60, 2);
  put(17, in_day % 60, 2);
  return text;
}

// Reads the form unix_secs_to_str writes, but more loosely: fields need no fixed width, and
// out-of-range ones carry over. Yields none when a field does not read or the result lies outside
// the unsigned 32-bit range.
std::optional<std::uint32_t> str_to_unix_secs(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // Any field this large lies past the 32-bit range on its own, and the cap
  // keeps the arithmetic below far from overflow.
  constexpr std::uint64_t kFieldCap = std::uint64_t{1} << 40;
  const auto three_fields = [](std::string_view part, char separator, std::uint64_t(&fields)[3]) {
    for (int i = 0; i < 3; ++i) {
      const std::size_t cut = part.find(separator);
      // The first two fields need a separator after them; the last one may run to the end of the
      // part.
      if (i < 2 && cut == std::string_view::npos) return false;
      const auto v = parse_uint_text(part.substr(0, cut), UINT64_MAX);
      if (!v || *v > kFieldCap) return false;
      fields[i] = *v;
      part.remove_prefix(cut == std::string_view::npos ? part.size() : cut + 1);
    }
    return true;
  };
  std::uint64_t date[3], time[3];
  if (!three_fields(text.substr(0, space), '-', date)) return std::nullopt;
  if (!three_fields(text.substr(space + 1), ':', time)) return std::nullopt;
  // Months outside 1..12 carry into the year (13 is January of the next year,
  // 0 December of the previous one); days and times carry through the sum.
  auto year = static_cast<std::int64_t>(date[0]);
  std::int64_t month = static_cast<std::int64_t>(date[1]);
  // Month 0 needs its own branch: (0 - 1) / 12 is 0 and (0 - 1) % 12 + 1 is 0 as well, so the
  // formula below would leave the month at 0.
  if (month == 0) {
    year -= 1;
    month = 12;
  } else {
    year += (month - 1) / 12;
    month = (month - 1) % 12 + 1;
  }
  // The day is added outside the call because it may be far larger than an unsigned holds.
  // Starting from the first of the month, 2024-02-30 becomes 2024-03-01 and day 0 the last day of
  // the month before.
  const std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), 1) + static_cast<std::int64_t>(date[2]) - 1;
  // Tested before the time is added, so a date before 1970 is refused even when its hours would
  // carry it past the epoch, as in "1969-12-31 24:00:00".
  if (days < 0) return std::nullopt;
  // A year near the field cap gives about 3.5e19 seconds, more than 64 signed bits hold, so the
  // sum is made in 128 bits.
  const Int128 secs = static_cast<Int128>(days) * 86400 + static_cast<Int128>(time[0]) * 3600 +
                      static_cast<Int128>(time[1]) * 60 + static_cast<Int128>(time[2]);
  // The last time accepted is 2106-02-07 06:28:15, which is UINT32_MAX seconds.
  if (secs > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(secs);
}

namespace detail {

// Appends to the caller's list in a fixed order. The arguments after an id are the width in bytes,
// then signedness for integers, then true for big-endian; nothing checks them against the id text,
// so the two must be kept in step by hand. Bytes have no order, so the last flag has no effect for
// Int8 and UInt8.
void append_fixed_decoders_up_to_uint128(DecoderList& out) {
  out.push_back(std::make_unique<BoolDecoder>());
  out.push_back(std::make_unique<IntegerDecoder>("Int8", 1, true, false));
  out.push_back(std::make_unique<IntegerDecoder>("UInt8", 1, false, false));
  out.push_back(std::make_unique<FloatDecoder>("Half LittleEndian", 2, false));
  out.push_back(std::make_unique<FloatDecoder>("Half BigEndian", 2, true));
  out.push_back(std::make_unique<IntegerDecoder>("Int16 LittleEndian", 2, true, false));
  out.push_back(std::make_unique<IntegerDecoder>("Int16 BigEndian", 2, true, true));
  out.push_back(std::make_unique<IntegerDecoder>("UInt16 LittleEndian", 2, false, false));
  out.push_back(std::make_unique<IntegerDecoder>("UInt16 BigEndian", 2, false, true));
  out.push_back(std::make_unique<FloatDecoder>("Single LittleEndian", 4, false));
  out.push_back(std::make_unique<FloatDecoder>("Single BigEndian", 4, true));
  out.push_back(std::make_unique<IntegerDecoder>("Int32 LittleEndian", 4, true, false));
  out.push_back(std::make_unique<IntegerDecoder>("Int32 BigEndian", 4, true, true));
  out.push_back(std::make_unique<IntegerDecoder>("UInt32 LittleEndian", 4, false, false));
  out.push_back(std::make_unique<IntegerDecoder>("UInt32 BigEndian", 4, false, true));
  out.push_back(std::make_unique<Q1516Decoder>("Q15.16 LittleEndian", false));
  out.push_back(std::make_unique<Q1516Decoder>("Q15.16 BigEndian", true));
  out.push_back(std::make_unique<UnixTimeDecoder>("UNIX Timestamp LittleEndian", false));
  out.push_back(std::make_unique<UnixTimeDecoder>("UNIX Timestamp BigEndian", true));
  out.push_back(std::make_unique<Ip4Decoder>());
  out.push_back(std::make_unique<BcdDecoder>("BCD 8", 1));
  out.push_back(std::make_unique<BcdDecoder>("BCD 16", 2));
  out.push_back(std::make_unique<BcdDecoder>("BCD 32", 4));
  out.push_back(std::make_unique<FloatDecoder>("Double LittleEndian", 8, false));
  out.push_back(std::make_unique<FloatDecoder>("Double BigEndian", 8, true));
  out.push_back(std::make_unique<IntegerDecoder>("Int64 LittleEndian", 8, true, false));
  out.push_back(std::make_unique<IntegerDecoder>("Int64 BigEndian", 8, true, true));
  out.push_back(std::make_unique<IntegerDecoder>("UInt64 LittleEndian", 8, false, false));
  out.push_back(std::make_unique<IntegerDecoder>("UInt64 BigEndian", 8, false, true));
  out.push_back(std::make_unique<MacDecoder>());
  out.push_back(std::make_unique<BcdDecoder>("BCD 64", 8));
  out.push_back(std::make_unique<Integer128Decoder>("Int128 LittleEndian", true, false));
  out.push_back(std::make_unique<Integer128Decoder>("Int128 BigEndian", true, true));
  out.push_back(std::make_unique<Integer128Decoder>("UInt128 LittleEndian", false, false));
  out.push_back(std::make_unique<Integer128Decoder>("UInt128 BigEndian", false, true));
}

// Built apart from the list above, so the caller decides where it goes; 16 bytes hold up to 32
// digits.
std::unique_ptr<MemDecoder> make_bcd128_decoder() { return std::make_unique<BcdDecoder>("BCD 128", 16); }

}  // namespace detail
}  // namespace korvidane::core
