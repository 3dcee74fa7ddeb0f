#pragma once
// JSON values and the record reading/writing helpers shared by every record of the
// code base.
//
// Reading: a record is read either from a parsed JsonValue or from text. Text is parsed
// by parse_json_document, which also remembers which keys were repeated inside which
// object; record readers refuse a repeated key of their own (unknown keys and keys of
// free-form objects keep their last value). The remaining rules (object and array
// forms, unknown keys skipped, missing fields reported in declaration order, enums by
// name or {"Name":null}) live in RecordReader and the field readers below.
//
// Writing: records are built as OrderedJson (keys in declaration order) and turned into
// text by write_compact / write_pretty, our own writers, because the exact bytes matter
// (float text, escapes, two-space pretty form without a trailing newline) and the
// library's dump differs on floats and on the pretty layout.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fwd.hpp"

namespace korvidane::core {

/// The key-sorted map of a JSON object.
using JsonObject = JsonValue::object_t;

/// A JSON text parsed into a value, with the keys that the text repeated.
/// The value must not be modified while `duplicates` is in use (it keys on the
/// addresses of nested nodes; the top-level value's repeats are kept under nullptr).
struct JsonDocument {
  JsonValue value;
  DuplicateKeys duplicates;

  ReadContext context() const;
};

inline ReadContext JsonDocument::context() const { return ReadContext{&duplicates, &value}; }

/// Equality that tells an integer from a float (1 differs from 1.0); integers of
/// either sign kind compare by value.
bool json_identical(const JsonValue& a, const JsonValue& b);

/// `to = from`, but a scalar written over a scalar of its own kind is stored in
/// place: no temporary is made and destroyed, as the assignment operator does.
/// Where one value is copied into a slot cycle after cycle, that is most of the cost.
inline void assign_json(JsonValue& to, const JsonValue& from) {
  using nlohmann::detail::value_t;
  if (to.type() == from.type()) {
    switch (from.type()) {
      case value_t::number_integer: *to.get_ptr<std::int64_t*>() = *from.get_ptr<const std::int64_t*>(); return;
      case value_t::number_unsigned: *to.get_ptr<std::uint64_t*>() = *from.get_ptr<const std::uint64_t*>(); return;
      case value_t::number_float: *to.get_ptr<double*>() = *from.get_ptr<const double*>(); return;
      case value_t::boolean: *to.get_ptr<bool*>() = *from.get_ptr<const bool*>(); return;
      case value_t::null: return;
      case value_t::string: *to.get_ptr<std::string*>() = *from.get_ptr<const std::string*>(); return;
      default: break;
    }
  }
  to = from;
}

/// Arrays and objects may nest this many levels minus one; deeper texts fail to parse.
inline constexpr std::size_t kMaxJsonDepth = 128;

/// The levels of arrays and objects nested in a value: 0 for a scalar, 1 for
/// [] or [1], 2 for [[1]].
std::size_t json_nesting(const JsonValue& value);
/// The same for a JSON text, strings passed over; the text is not checked.
std::size_t json_text_nesting(std::string_view text);
/// Where the nesting of a JSON text first reaches `depth` levels (the offset of
/// the bracket that opens that level); text.size() when it never does.
std::size_t json_text_depth_at(std::string_view text, std::size_t depth);

/// Parses a whole JSON text (only whitespace around the value). Repeated keys keep
/// their last value and are listed in the document's `duplicates`.
JsonResult<JsonDocument> parse_json_document(std::string_view text);
/// Parses a whole JSON text into a value; repeated keys keep their last value.
JsonResult<JsonValue> parse_json(std::string_view text);

/// Compact form: no whitespace anywhere.
std::string write_compact(const JsonValue& value);
std::string write_compact(const OrderedJson& value);
/// Pretty form: two spaces per level, "key": value, empty containers as {} / [],
/// no trailing newline.
std::string write_pretty(const JsonValue& value);
std::string write_pretty(const OrderedJson& value);
/// Appends the pretty form of a value that stands `indent` spaces deep in an
/// enclosing pretty text: its inner lines are indented from there.
void append_pretty(std::string& out, const JsonValue& value, int indent);
/// Appends the compact form of a value (what write_compact gives).
void append_compact(std::string& out, const JsonValue& value);

/// Shortest decimal text that reads back to the same double; whole numbers end in
/// ".0"; large and small magnitudes use an exponent ("1e20", "1.5e-7"); "null" for
/// values that are not finite.
std::string float_text(double value);
/// Appends a JSON string literal with the record escapes.
void append_json_string(std::string& out, std::string_view text);

/// Converts between the two JSON flavours (object keys become sorted / stay sorted).
OrderedJson to_ordered(const JsonValue& value);
JsonValue to_sorted(const OrderedJson& value);

/// An OrderedJson double that is written as null when it is not finite.
OrderedJson json_number(double value);

// ---- error constructors (texts in one place) -------------------------------------

/// A short description of a value for error texts: "null", "integer `5`", "map", ...
std::string describe_json_value(const JsonValue& value);
JsonError invalid_type(const JsonValue& value, std::string_view expected);
JsonError invalid_value(const JsonValue& value, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError missing_field(std::string_view key);
JsonError duplicate_field(std::string_view key);
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> names);

// ---- field readers ---------------------------------------------------------------

JsonResult<std::string> read_string(const JsonValue& value);
JsonResult<bool> read_bool(const JsonValue& value);
/// A JSON integer in 0..max; `expected` names the type ("u32", "u64") in errors.
JsonResult<std::uint64_t> read_unsigned(const JsonValue& value, std::uint64_t max, std::string_view expected);
JsonResult<std::uint32_t> read_u32(const JsonValue& value);
JsonResult<std::uint64_t> read_u64(const JsonValue& value);
JsonResult<std::int64_t> read_i64(const JsonValue& value);
/// Any JSON number, integers converted to the nearest double.
JsonResult<double> read_f64(const JsonValue& value);
/// A JSON object (any members); null and other kinds fail.
JsonResult<JsonValue> read_object(const JsonValue& value);
/// A JSON object whose values are all strings.
JsonResult<std::map<std::string, std::string, std::less<>>> read_string_map(const JsonValue& value);
/// An enumeration written by name: "Name" or {"Name": null}. Gives the index in `names`.
JsonResult<std::size_t> read_enum_name(const JsonValue& value, std::span<const std::string_view> names,
                                       std::string_view enum_description);

/// A JSON array read element by element with `element` (a callable taking the element
/// value and returning JsonResult<T>); the first failing element fails the list.
template <class T, class F>
JsonResult<std::vector<T>> read_list(const JsonValue& value, F&& element) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto r = element(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

/// null gives absent, anything else is read with `inner`.
template <class T, class F>
JsonResult<std::optional<T>> read_optional(const JsonValue& value, F&& inner) {
  if (value.is_null()) return std::optional<T>{};
  auto r = inner(value);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>{std::move(*r)};
}

// ---- records ---------------------------------------------------------------------

/// The shape of a record: its name and its field keys in declaration order, with
/// which of them are required.
struct RecordShape {
  std::string_view name;                   // e.g. "Connection"
  std::span<const std::string_view> keys;  // declaration order
  std::span<const bool> required;          // same length as keys
  std::string_view description_prefix = "struct ";
};

/// Reads the fields of one record from its object or array form.
///
/// open() checks the kind, the array length and the repeated keys, and finds the value
/// of each field. The record reader then reads each present field with get(i, ...) and
/// finally calls finish(), which reports the first missing required field (object form:
/// missing field; array form: invalid length at that index).
class RecordReader {
 public:
  static JsonResult<RecordReader> open(const JsonValue& value, const ReadContext& ctx, const RecordShape& shape);

  /// The value of field `index`, or nullptr when it was not given.
  const JsonValue* field(std::size_t index) const { return slots_[index]; }
  bool has(std::size_t index) const { return slots_[index] != nullptr; }
  bool is_array_form() const { return array_form_; }

  /// Reads field `index` into `out` with `reader` when present; leaves `out` as is
  /// (the default) when absent. Returns the reader's error, if any.
  template <class T, class F>
  std::optional<JsonError> get(std::size_t index, T& out, F&& reader) const {
    if (const JsonValue* v = slots_[index]) {
      auto r = reader(*v);
      if (!r) return std::move(r.error());
      out = std::move(*r);
    }
    return std::nullopt;
  }

  /// The error for the first missing required field, if any.
  std::optional<JsonError> finish() const;

  std::string description() const;
  std::string array_description() const;

 private:
  const RecordShape* shape_ = nullptr;
  std::vector<const JsonValue*> slots_;
  bool array_form_ = false;
};

/// Reads a record of type T from text with a reader of signature
/// JsonResult<T>(const JsonValue&, const ReadContext&).
template <class T, class F>
JsonResult<T> read_from_text(std::string_view text, F&& reader) {
  auto doc = parse_json_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return reader(doc->value, doc->context());
}

}  // namespace korvidane::core
