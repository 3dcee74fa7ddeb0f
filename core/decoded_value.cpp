/*
 * Converts DecodedValue to JSON and back, one case per variant or JSON type. decoded_from_json
 * reads what decoded_to_json wrote, but by shape alone, so some values return as another kind or
 * not at all. json_to_decoded first limits the input to scalars and then delegates, so both
 * readers share one integer rule. Failures come back as text in std::expected.
 */
#include "core/decoded_value.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace korvidane::core {

JsonValue decoded_to_json(const DecodedValue& value) {
  switch (value.kind()) {
    case DecodedValue::Kind::Bool: return JsonValue(*value.if_bool());
    case DecodedValue::Kind::Int: return JsonValue(*value.if_int());
    case DecodedValue::Kind::UInt: return JsonValue(*value.if_uint());
    case DecodedValue::Kind::Float: {
      const double f = *value.if_float();
      // A non-finite Float does not survive a round trip: it is written as null, which
      // decoded_from_json refuses.
      if (!std::isfinite(f)) return JsonValue(nullptr);
      return JsonValue(f);
    }
    case DecodedValue::Kind::Str: return JsonValue(*value.if_str());
    case DecodedValue::Kind::Bytes: {
      JsonValue array = JsonValue::array();
      for (std::uint8_t b : *value.if_bytes()) array.push_back(static_cast<std::uint64_t>(b));
      return array;
    }
  }
  // Reached when no case matches, such as a valueless variant, whose index casts to 255.
  return JsonValue(nullptr);
}

std::expected<DecodedValue, std::string> decoded_from_json(const JsonValue& json) {
  switch (json.type()) {
    case JsonValue::value_t::boolean: return DecodedValue::make_bool(json.get<bool>());
    case JsonValue::value_t::number_integer: return DecodedValue::make_int(json.get<std::int64_t>());
    case JsonValue::value_t::number_unsigned: {
      const auto u = json.get<std::uint64_t>();
      // A small unsigned number becomes Int, so a UInt of 5 comes back as Int 5 and no longer
      // compares equal; 9223372036854775808 stays UInt.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return DecodedValue::make_int(static_cast<std::int64_t>(u));
      return DecodedValue::make_uint(u);
    }
    case JsonValue::value_t::number_float: return DecodedValue::make_float(json.get<double>());
    case JsonValue::value_t::string: return DecodedValue::make_str(json.get<std::string>());
    case JsonValue::value_t::array: {
      DecodedValue::ByteList bytes;
      bytes.reserve(json.size());
      for (const auto& element : json) {
        // is_number_integer is true for unsigned numbers too, so the two storage types are tested
        // apart. A single element outside 0 to 255 refuses the whole array; an empty array gives
        // an empty byte list.
        if (element.is_number_unsigned() && element.get<std::uint64_t>() <= 0xFF) {
          bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
        } else if (element.is_number_integer() && !element.is_number_unsigned() && element.get<std::int64_t>() >= 0 &&
                   element.get<std::int64_t>() <= 0xFF) {
          bytes.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
        } else {
          return std::unexpected("data did not match any variant of untagged enum DecodedValue");
        }
      }
      return DecodedValue::make_bytes(std::move(bytes));
    }
    default: return std::unexpected("data did not match any variant of untagged enum DecodedValue");
  }
}

std::expected<DecodedValue, std::string> json_to_decoded(const JsonValue& json) {
  switch (json.type()) {
    case JsonValue::value_t::boolean:
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_float:
    case JsonValue::value_t::string: return decoded_from_json(json);
    default:
      // The record writer: its float text ("1e20", "5.0") is the one users see
      // everywhere else, and it never throws on a hand-built value.
      return std::unexpected("cannot write value " + write_compact(json));
  }
}

}  // namespace korvidane::core
