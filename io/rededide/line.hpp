#pragma once
// The ReDedide line protocol: the lines a host and a device exchange, the value
// types and their texts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/wire.hpp"

namespace korvidane::io::rededide {

using core::Bytes;

// A line longer than this without its end is dropped.
inline constexpr std::size_t kMaxLine = 64 * 1024;

enum class EReDedideType : std::uint8_t { Bool, Int, Float, String };

// "BOOL", "INT", "FLOAT", "STRING".
std::string_view type_word(EReDedideType type);
// From an upper-cased word: BOOL, INT, FLOAT or REAL; any other word is String.
EReDedideType type_from_wire(std::string_view word);
// The decoder and size of a discovered variable of the type.
std::string_view type_decoder_id(EReDedideType type);
std::uint32_t type_size_in_bits(EReDedideType type);

struct ListLine {
  bool operator==(const ListLine&) const = default;
};
struct EndLine {
  bool operator==(const EndLine&) const = default;
};
struct Declaration {
  EReDedideType type = EReDedideType::String;
  bool output = false;
  std::string name;
  std::string value;
  bool operator==(const Declaration&) const = default;
};
struct ValueLine {
  std::optional<bool> output;  // none for a bare name=value line
  std::string name;
  std::string value;
  bool operator==(const ValueLine&) const = default;
};
struct InvalidLine {
  bool operator==(const InvalidLine&) const = default;
};
using ReDedideLine = std::variant<ListLine, EndLine, Declaration, ValueLine, InvalidLine>;

// The next complete line (ended by CR, LF or CR LF), removed from the buffer with
// its end; bytes that are not UTF-8 become U+FFFD. A buffer that holds more than
// kMaxLine bytes without a line end is emptied (with a log line).
std::optional<std::string> take_line(Bytes& buffer);

ReDedideLine parse_line(std::string_view line);

core::JsonValue parse_value(EReDedideType type, std::string_view text);

// The value's text in a line. Fails for a String text that holds CR or LF, which
// would end the line early and start another.
std::expected<std::string, std::string> format_value(EReDedideType type, const core::JsonValue& value);

}  // namespace korvidane::io::rededide
