#pragma once
// The JSON value names and the reading error and context types, without the
// JSON library itself: for headers that name JSON values only by reference,
// by pointer or as a return type. Headers that hold a value include
// core/json.hpp.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvidane::core {

/// A parsed JSON value; objects keep their keys sorted, numbers keep their kind
/// (unsigned, signed, float).
using JsonValue = nlohmann::json;
/// A JSON value whose objects keep insertion order: used to write records.
using OrderedJson = nlohmann::ordered_json;

/// Why a read failed.
enum class JsonErrorKind : std::uint8_t {
  Syntax,  // the text is not JSON
  TrailingCharacters,
  InvalidType,    // a value of the wrong JSON kind
  InvalidValue,   // a number negative, fractional or too large for its field
  InvalidLength,  // an array of the wrong length
  MissingField,
  DuplicateField,
  UnknownVariant,
};

/// A reading error with its display text.
struct JsonError {
  JsonErrorKind kind = JsonErrorKind::Syntax;
  std::string message;

  const std::string& text() const { return message; }
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

/// Keys given more than once in the same object of a parsed text, per object.
using DuplicateKeys = std::unordered_map<const JsonValue*, std::vector<std::string>>;

/// What a record reader needs besides the value: when reading from text, the
/// repeated keys of the parsed document.
struct ReadContext {
  const DuplicateKeys* duplicates = nullptr;
  const JsonValue* root = nullptr;  // the document's value (its repeats are keyed by nullptr)

  /// The keys that were repeated in `object` (empty when reading a parsed value).
  std::span<const std::string> duplicates_of(const JsonValue& object) const;
};

}  // namespace korvidane::core
