#pragma once
// The exact value of a number an agent sent, read from its decimal text. The
// JSON reader holds a number written with a fraction or an exponent, or an
// integer beyond 64 bits, as a double, which may be another number than the one
// written (-9223372036854775809 reads as -2^63): judging a write needs the
// number itself.

#include <optional>
#include <string_view>

#include "core/decoder_rules.hpp"

namespace korvidane::host::mcp {

// A number as its whole part and whether anything follows the point.
struct ExactNumber {
  bool negative = false;  // never set for zero
  // The magnitude of the whole part (the fraction dropped); none when it needs
  // more than 128 bits.
  std::optional<core::UInt128> whole;
  bool fraction = false;  // a digit other than 0 after the point
};

// Decimal text: an optional sign, digits with an optional point and fraction
// (at least one digit in all), an optional exponent introduced by "e" or "E"
// with an optional sign. Nothing else, no spaces. None for any other text.
std::optional<ExactNumber> read_exact_number(std::string_view text);

// The value a double holds exactly; a value that is not finite has no whole part.
ExactNumber exact_number(double value);

}  // namespace korvidane::host::mcp
