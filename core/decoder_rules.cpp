/*
 * Turns numbers into text and back, clamps doubles into integer ranges, and converts between
 * doubles and 16-bit floats. The text parsers strip an optional sign, hand the rest to a shared
 * digit or decimal routine, and give nullopt for malformed input. Integers beyond their limit are
 * refused, while floats out of range become infinity or zero. No locale is consulted and no state
 * is kept, so calls are independent of each other.
 */
#include "core/decoder_rules.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace korvidane::core {
namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits only, accumulated with an overflow check against `max`. One
// division up front; a 128-bit division per digit would dominate.
template <typename U>
std::optional<U> parse_digits_as(std::string_view digits, U max) noexcept {
  // A lone sign reaches this point as empty text and is refused too.
  if (digits.empty()) return std::nullopt;
  const U max_tenth = max / 10;
  const auto max_last = static_cast<unsigned>(max % 10);
  U v = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, so v never passes max or wraps. With max 255 the split is
    // 25 and 5: "256" stops at v = 25 because 6 > 5, and "260" because v = 25 meets its last digit
    // only after 26 would exceed it.
    if (v > max_tenth || (v == max_tenth && d > max_last)) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<UInt128> parse_digits(std::string_view digits, UInt128 max) noexcept {
  // Every intermediate value stays at or below max, so 64-bit arithmetic is enough whenever the
  // limit fits, which spares the slower 128-bit steps.
  if (max <= UINT64_MAX) return parse_digits_as<std::uint64_t>(digits, static_cast<std::uint64_t>(max));
  return parse_digits_as<UInt128>(digits, max);
}

// Folds ASCII letters of the first text only, so the second must already be in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Checks the decimal grammar of an unsigned float body and estimates the
// decimal exponent of its leading significant digit, which tells an overflow
// from an underflow when the exact conversion reports the value out of range.
bool scan_decimal(std::string_view s, long long& leading_exponent, bool& all_zero) noexcept {
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  long long first_nonzero = 0;  // exponent of the first non-zero digit, relative to the point
  all_zero = true;
  while (i < s.size() && is_digit(s[i])) {
    if (all_zero && s[i] != '0') {
      all_zero = false;
      first_nonzero = static_cast<long long>(int_digits);  // fixed up below
    }
    ++int_digits;
    ++i;
  }
  // Turns the index of the first non-zero digit into a power of ten: in "1234" the index is 0 of 4
  // digits, which gives 3.
  if (!all_zero) first_nonzero = static_cast<long long>(int_digits) - 1 - first_nonzero;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      ++frac_digits;
      if (all_zero && s[i] != '0') {
        all_zero = false;
        first_nonzero = -static_cast<long long>(frac_digits);
      }
      ++i;
    }
  }
  // A point without digits on either side is no number, but "5." and ".5" both pass.
  if (int_digits + frac_digits == 0) return false;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size()) return false;
    while (i < s.size() && is_digit(s[i])) {
      // Stops growing once past a thousand million, so a very long exponent cannot overflow. Later
      // digits are still consumed and checked.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  if (i != s.size()) return false;
  // For "0.0012e5" this is -3 + 5 = 2, matching 1.2e2. For an all-zero text only the exponent
  // counts.
  leading_exponent = first_nonzero + exponent;
  return true;
}

// Converts straight to T, so a float is rounded once rather than first to double and then again.
template <typename T>
std::optional<T> parse_float_as(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    // from_chars accepts no leading plus, so the sign is taken off here and applied at the end. A
    // second sign then fails the grammar scan.
    text.remove_prefix(1);
  }
  T value{};
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    value = std::numeric_limits<T>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    value = std::numeric_limits<T>::quiet_NaN();
  } else {
    long long leading_exponent = 0;
    bool all_zero = true;
    if (!scan_decimal(text, leading_exponent, all_zero)) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves value unchanged when out of range, so the result is chosen here: "1e999"
      // has leading exponent 999 and becomes infinity, "1e-999" becomes zero.
      value = leading_exponent >= 0 ? std::numeric_limits<T>::infinity() : T{0};
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  // Negating last covers infinity and zero as well, so "-0" keeps its sign bit.
  return negative ? -value : value;
}

}  // namespace

std::optional<std::uint64_t> parse_uint_text(std::string_view text, std::uint64_t max) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto v = parse_digits(text, max);
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// Expects min <= 0 <= max, since each bound is turned into an unsigned magnitude.
std::optional<std::int64_t> parse_int_text(std::string_view text, std::int64_t min, std::int64_t max) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The negative side may reach one further: for -128 to 127 the limit is 128 after a minus and
  // 127 otherwise. Widening first lets the lowest 64-bit value be negated without overflow.
  const UInt128 limit = negative ? static_cast<UInt128>(-static_cast<Int128>(min)) : static_cast<UInt128>(max);
  const auto v = parse_digits(text, limit);
  if (!v) return std::nullopt;
  const Int128 signed_v = negative ? -static_cast<Int128>(*v) : static_cast<Int128>(*v);
  return static_cast<std::int64_t>(signed_v);
}

std::optional<UInt128> parse_uint128_text(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text, ~UInt128{0});
}

std::optional<Int128> parse_int128_text(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Gives 2^127 for a negative number and 2^127 - 1 for a positive one.
  const UInt128 max_magnitude = (UInt128{1} << 127) - (negative ? 0 : 1);
  const auto v = parse_digits(text, max_magnitude);
  if (!v) return std::nullopt;
  // Negating in unsigned arithmetic reaches -2^127 without overflow.
  return static_cast<Int128>(negative ? UInt128{0} - *v : *v);
}

std::optional<std::uint8_t> parse_hex_byte_text(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    const int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
    // Checked after each digit, so v cannot overflow however long the text is. Leading zeros pass:
    // "0041" gives 65, while "100" reaches 256 and is refused.
    if (v > 0xFF) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

std::optional<double> parse_float_text(std::string_view text) noexcept { return parse_float_as<double>(text); }

std::optional<float> parse_float32_text(std::string_view text) noexcept { return parse_float_as<float>(text); }

// The digits are the shortest that restore the double, so a float widened by the caller shows its
// double digits. NaN and infinity must leave early, because the layout below relies on an exponent
// being present.
std::string float_display_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, then laid out without an exponent.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[i] == '-') {
    out.push_back('-');
    ++i;
  }
  std::string digits;
  for (; i < sci.size() && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  int exponent = 0;
  // Skips the "e" and a plus, which from_chars would reject. A minus is left for it to read.
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());
  // The digits end at or before the units place, so zeros fill the gap: 1e21 is the digit 1 and 21
  // zeros.
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    // For 1234.5 the digits are 12345 and the exponent is 3, so four go before the point.
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0.";
    // For 0.00015 the digits are 15 and the exponent is -4, so three zeros follow the point.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string uint128_text(UInt128 value) {
  // Split into 64-bit chunks of 19 digits: 128-bit division is slow.
  constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ull;
  // The largest value has 39 digits. They are written from the end backwards.
  char buf[40];
  char* p = buf + sizeof buf;
  while (value > UINT64_MAX) {
    auto chunk = static_cast<std::uint64_t>(value % kChunk);
    value /= kChunk;
    // Always writes 19 digits, because zeros inside a lower chunk must be kept. The quotient left
    // over is at least 1, so no leading zero appears.
    for (int i = 0; i < 19; ++i) {
      *--p = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  auto rest = static_cast<std::uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  return std::string(p, buf + sizeof buf);
}

std::string int128_text(Int128 value) {
  if (value >= 0) return uint128_text(static_cast<UInt128>(value));
  // Subtracting in unsigned arithmetic gives the magnitude even for -2^127, which has no positive
  // Int128.
  return "-" + uint128_text(UInt128{0} - static_cast<UInt128>(value));
}

// NaN becomes 0 and fractions are cut towards zero. The clamps come before the cast because
// casting an out-of-range double is undefined.
std::int64_t saturate_to_int(double value, std::int64_t min, std::int64_t max) noexcept {
  if (std::isnan(value)) return 0;
  // The bounds of every supported width are exact doubles (powers of two) or
  // compared through them, so no rounding of the limit moves the clamp.
  const double upper = static_cast<double>(max) + 1.0;  // 2^(n-1), exact
  if (value >= upper) return max;
  if (value <= static_cast<double>(min)) return min;
  return static_cast<std::int64_t>(value);
}

std::uint64_t saturate_to_uint(double value, std::uint64_t max) noexcept {
  if (std::isnan(value) || value <= 0.0) return 0;
  // The largest 64-bit value is not an exact double, so 2^64 is written out as the bound.
  const double upper =
      max == std::numeric_limits<std::uint64_t>::max() ? 18446744073709551616.0 : static_cast<double>(max) + 1.0;
  if (value >= upper) return max;
  return static_cast<std::uint64_t>(value);
}

// Rounds to nearest, ties to even, working on the bits alone.
std::uint16_t double_to_half(double value) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000);
  const auto exp_field = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  if (exp_field == 0x7FF) {
    if (mantissa == 0) return sign | 0x7C00;
    // Keeps the top ten payload bits and sets the quiet bit, so a NaN cannot turn into infinity.
    return static_cast<std::uint16_t>(sign | 0x7E00 | (mantissa >> 42));
  }
  if (exp_field == 0) return sign;  // double subnormals are far below half's range
  const int e = exp_field - 1023;
  if (e > 15) return sign | 0x7C00;
  const std::uint64_t significand = mantissa | (std::uint64_t{1} << 52);
  // Normal halves keep 10 fraction bits; below 2^-14 the unit is 2^-24.
  const int shift = e >= -14 ? 42 : 42 + (-14 - e);
  // From here on the value is under 2^-25, less than half the smallest subnormal, so it rounds to
  // signed zero.
  if (shift >= 54) return sign;
  std::uint64_t q = significand >> shift;
  const std::uint64_t rest = significand & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half_way = std::uint64_t{1} << (shift - 1);
  // A tie goes up only when q is odd, which leaves the last bit even.
  if (rest > half_way || (rest == half_way && (q & 1))) ++q;
  if (e < -14) return static_cast<std::uint16_t>(sign | q);  // q == 0x400 is the smallest normal
  int biased = e + 15;
  // Rounding carried out of the 11-bit significand, so it is halved and the exponent raised. For
  // 65520 this brings biased to 31, and the result is infinity.
  if (q == (std::uint64_t{1} << 11)) {
    q >>= 1;
    ++biased;
  }
  if (biased >= 31) return sign | 0x7C00;
  return static_cast<std::uint16_t>(sign | (biased << 10) | (q & 0x3FF));
}

// Exact for every finite input, as a double holds each half value without rounding.
double half_to_double(std::uint16_t bits) noexcept {
  const bool negative = (bits & 0x8000) != 0;
  const int exp_field = (bits >> 10) & 0x1F;
  const unsigned fraction = bits & 0x3FF;
  double magnitude;
  if (exp_field == 0x1F) {
    if (fraction == 0) {
      magnitude = std::numeric_limits<double>::infinity();
    } else {
      const std::uint64_t nan = 0x7FF8000000000000ull | (std::uint64_t{fraction} << 42);
      magnitude = std::bit_cast<double>(nan);
    }
  } else if (exp_field == 0) {
    // Subnormals have no implicit leading bit and count in units of 2^-24.
    magnitude = std::ldexp(static_cast<double>(fraction), -24);
  } else {
    // The implicit bit makes the fraction an 11-bit integer, hence 25 rather than the bias 15:
    // 0x3C00 gives 1024 × 2^-10 = 1.
    magnitude = std::ldexp(static_cast<double>(fraction | 0x400), exp_field - 25);
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace korvidane::core
