#include "host/mcp/exact_number.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace korvidane::host::mcp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 10^39 > 2^128: a whole part of more digits never fits.
constexpr std::int64_t kMostWholeDigits = 39;
// Exponents beyond this say no more about a body of at most a few MiB of digits
// than the bound itself; reading stops growing them there, so they cannot overflow.
constexpr std::int64_t kExponentCap = std::int64_t{1} << 40;

}  // namespace

std::optional<ExactNumber> read_exact_number(std::string_view text) {
  std::size_t i = 0;
  ExactNumber out;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t int_begin = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  const std::string_view int_digits = text.substr(int_begin, i - int_begin);
  std::string_view frac_digits;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_begin = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    frac_digits = text.substr(frac_begin, i - frac_begin);
  }
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    if (i == text.size() || !is_digit(text[i])) return std::nullopt;
    for (; i < text.size() && is_digit(text[i]); ++i)
      if (exponent < kExponentCap) exponent = exponent * 10 + (text[i] - '0');
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  // The digits as one run D; the value is D × 10^(exponent - fraction digits).
  auto digit = [&](std::size_t k) {
    return k < int_digits.size() ? int_digits[k] : frac_digits[k - int_digits.size()];
  };
  const std::size_t count = int_digits.size() + frac_digits.size();
  std::size_t first = 0;
  while (first < count && digit(first) == '0') ++first;
  if (first == count) {
    out.whole = 0;
    return out;
  }
  out.negative = negative;
  // Digits of D from `first` on that stand before the point (can be negative: all
  // of them after it, behind zeros).
  const std::int64_t significant = static_cast<std::int64_t>(count - first);
  const std::int64_t whole_digits = significant + exponent - static_cast<std::int64_t>(frac_digits.size());
  for (std::int64_t k = std::max<std::int64_t>(whole_digits, 0); k < significant; ++k) {
    if (digit(first + static_cast<std::size_t>(k)) != '0') {
      out.fraction = true;
      break;
    }
  }
  if (whole_digits > kMostWholeDigits) return out;  // no whole part in 128 bits
  core::UInt128 whole = 0;
  constexpr core::UInt128 kMax = ~core::UInt128{0};
  for (std::int64_t k = 0; k < whole_digits; ++k) {
    const unsigned d = k < significant ? static_cast<unsigned>(digit(first + static_cast<std::size_t>(k)) - '0') : 0;
    if (whole > (kMax - d) / 10) return out;
    whole = whole * 10 + d;
  }
  out.whole = whole;
  return out;
}

ExactNumber exact_number(double value) {
  ExactNumber out;
  if (!std::isfinite(value)) return out;
  const double whole = std::trunc(value);
  out.fraction = whole != value;
  out.negative = value < 0;
  const double magnitude = std::fabs(whole);
  // 2^128, exact in a double.
  if (magnitude < std::ldexp(1.0, 128)) out.whole = static_cast<core::UInt128>(magnitude);
  return out;
}

}  // namespace korvidane::host::mcp
