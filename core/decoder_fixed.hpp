#pragma once
// Helpers of the fixed-size decoders: packed BCD, UNIX time and the calendar,
// and the value-to-bits conversions of the integer and IEEE encoders.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decoded_value.hpp"

namespace korvidane::core {

// Digits of the nibbles 0 to 9 in order (others skipped), leading zeros
// removed, "0" when none remain.
std::string bcd_decode_bytes(std::span<const std::uint8_t> bytes);

// ASCII digits only (empty allowed), at most 2×n of them, left-padded with 0.
std::optional<std::vector<std::uint8_t>> bcd_encode_to(std::string_view text, std::size_t n);

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian calendar, days counted from 1970-01-01.
CivilDate civil_from_days(std::int64_t days) noexcept;
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

// "YYYY-MM-DD hh:mm:ss".
std::string unix_secs_to_str(std::uint32_t secs);

// Reads "Y-M-D h:m:s" (fields carry over, extra pieces ignored); none for a
// text without the space, a date before 1970 or a moment past 2106-02-07
// 06:28:15, which 32 bits cannot hold.
std::optional<std::uint32_t> str_to_unix_secs(std::string_view text);

// The low 8×n bits an integer encoder writes for a value: Bool as 1 or 0,
// Int and UInt cut to width, Float saturated, Str as integer text of the type.
std::optional<std::uint64_t> integer_bits(const DecodedValue& value, std::size_t n, bool is_signed);

// The IEEE bit pattern (n = 2, 4 or 8 bytes) an encoder writes for a value.
std::optional<std::uint64_t> float_bits(const DecodedValue& value, std::size_t n);

}  // namespace korvidane::core
