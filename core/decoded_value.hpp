#pragma once
// A value read from or written to controller memory, and its JSON forms.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvidane::core {

using JsonValue = nlohmann::json;

// A tagged value. UInt carries unsigned 64-bit quantities (the UInt64
// decoders, JSON integers above the signed range) so that they keep their
// value; 128-bit integers, dates, addresses and other text-like forms travel
// as Str. Only drivers produce Bytes. Encoders take UInt wherever they take Int.
struct DecodedValue {
  using ByteList = std::vector<std::uint8_t>;
  enum class Kind : std::uint8_t { Bool, Int, Float, Str, Bytes, UInt };
  using Storage = std::variant<bool, std::int64_t, double, std::string, ByteList, std::uint64_t>;

  Storage value{false};

  static DecodedValue make_bool(bool v) { return DecodedValue{Storage{std::in_place_index<0>, v}}; }
  static DecodedValue make_int(std::int64_t v) { return DecodedValue{Storage{std::in_place_index<1>, v}}; }
  static DecodedValue make_uint(std::uint64_t v) { return DecodedValue{Storage{std::in_place_index<5>, v}}; }
  static DecodedValue make_float(double v) { return DecodedValue{Storage{std::in_place_index<2>, v}}; }
  static DecodedValue make_str(std::string v) { return DecodedValue{Storage{std::in_place_index<3>, std::move(v)}}; }
  static DecodedValue make_bytes(ByteList v) { return DecodedValue{Storage{std::in_place_index<4>, std::move(v)}}; }

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }

  // Each returns the payload when the value holds that variant, else nullptr.
  const bool* if_bool() const noexcept { return std::get_if<0>(&value); }
  const std::int64_t* if_int() const noexcept { return std::get_if<1>(&value); }
  const double* if_float() const noexcept { return std::get_if<2>(&value); }
  const std::string* if_str() const noexcept { return std::get_if<3>(&value); }
  const ByteList* if_bytes() const noexcept { return std::get_if<4>(&value); }
  const std::uint64_t* if_uint() const noexcept { return std::get_if<5>(&value); }

  friend bool operator==(const DecodedValue&, const DecodedValue&) = default;
};

// The untagged JSON form: Bool as a boolean, Int as an integer, UInt as an
// unsigned integer, Float as a number (NaN and the infinities as null), Str as
// a string, Bytes as an array of integers 0 to 255.
JsonValue decoded_to_json(const DecodedValue& value);

// Reads the untagged form back: a boolean, an integer (Int within the signed
// range, else UInt), any other number, a string, an array of bytes. Fails with
// "data did not match any variant of untagged enum DecodedValue".
std::expected<DecodedValue, std::string> decoded_from_json(const JsonValue& json);

// The value a write carries: booleans, integers (Int within the signed range,
// UInt above it), other numbers as Float, strings as Str. null,
// arrays and objects fail with "cannot write value " and the compact JSON.
std::expected<DecodedValue, std::string> json_to_decoded(const JsonValue& json);

}  // namespace korvidane::core
