#pragma once
// Text forms and conversions shared by the encoders and decoders: integer
// text, float text and its display form, saturation, binary16.
// Hand-written because the exact forms matter: std::from_chars takes no "+",
// reports overflow instead of giving an infinity, and knows no words; printf
// and std::to_chars fixed form do not give the shortest digits without an
// exponent; g++ 12 has no std::float16_t conversions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvidane::core {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// Integer text: an optional "+" (for signed ranges also "-"), then one or more
// ASCII digits, nothing else; leading zeros allowed; the value within range.
std::optional<std::uint64_t> parse_uint_text(std::string_view text, std::uint64_t max) noexcept;
std::optional<std::int64_t> parse_int_text(std::string_view text, std::int64_t min, std::int64_t max) noexcept;
std::optional<UInt128> parse_uint128_text(std::string_view text) noexcept;
std::optional<Int128> parse_int128_text(std::string_view text) noexcept;

// An optional "+" then hexadecimal digits in either case, value at most FF.
std::optional<std::uint8_t> parse_hex_byte_text(std::string_view text) noexcept;

// Float text: optional sign, digits with an optional point and fraction, an
// optional exponent; or inf, infinity, nan in any letter case. No spaces.
// Values beyond the format's range become infinities, tiny ones zero. The
// binary32 form is rounded once, straight from the decimal text.
std::optional<double> parse_float_text(std::string_view text) noexcept;
std::optional<float> parse_float32_text(std::string_view text) noexcept;

// The shortest text that reads back as the same double, never with an
// exponent; whole numbers without a point ("5"). "NaN", "inf", "-inf".
std::string float_display_text(double value);

// Decimal text of 128-bit integers ("-" for negative values).
std::string uint128_text(UInt128 value);
std::string int128_text(Int128 value);

// Float to integer as a cast that saturates: the fraction dropped, out-of-range
// values clamped to the bounds, NaN giving 0.
std::int64_t saturate_to_int(double value, std::int64_t min, std::int64_t max) noexcept;
std::uint64_t saturate_to_uint(double value, std::uint64_t max) noexcept;

// IEEE 754 binary16: nearest with ties to even; NaN, infinities and subnormals kept.
std::uint16_t double_to_half(double value) noexcept;
double half_to_double(std::uint16_t bits) noexcept;

}  // namespace korvidane::core
