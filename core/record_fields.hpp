#pragma once
// A record described once, as the list of its fields: each field's key, the member
// it fills, how its value is read and written, and whether it is required. The one
// description gives the record's reader (object or array form, through
// RecordReader, with its missing-, duplicate- and unknown-key rules) and its
// ordered writer (every field, in the order described).
//
//   constexpr auto kFields = record_fields<Point>("Point",
//       field("x", &Point::x),                       // required, default reader/writer
//       optional_field("label", &Point::label));
//   kFields.read(value, ctx) -> JsonResult<Point>;  kFields.write(point) -> OrderedJson
//
// A reader is a callable taking the value (and, if it wants, the ReadContext) and
// returning JsonResult<T>. A writer takes the member and returns what an OrderedJson
// is made from. Left out, both are chosen by the member's type: strings, bools,
// integers, doubles (written null when not finite), any JSON value, lists, maps, and
// record types that have a to_ordered_json of their own (writing only).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace korvidane::core {

/// Picks the reader or the writer from the member's type.
struct ByType {};

template <class Record, class T, class Read, class Write>
struct RecordField {
  using Member = T;
  std::string_view key;
  T Record::*member;
  Read read;
  Write write;
  bool required;
};

template <class Record, class T, class Read = ByType, class Write = ByType>
constexpr RecordField<Record, T, Read, Write> field(std::string_view key, T Record::*member, Read read = {},
                                                    Write write = {}) {
  return {key, member, read, write, true};
}

template <class Record, class T, class Read = ByType, class Write = ByType>
constexpr RecordField<Record, T, Read, Write> optional_field(std::string_view key, T Record::*member, Read read = {},
                                                             Write write = {}) {
  return {key, member, read, write, false};
}

namespace record_detail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

inline JsonResult<JsonValue> read_any(const JsonValue& value) { return value; }

template <class T>
JsonResult<T> read_by_type(const JsonValue& value) {
  if constexpr (std::is_same_v<T, std::string>) return read_string(value);
  else if constexpr (std::is_same_v<T, bool>) return read_bool(value);
  else if constexpr (std::is_same_v<T, std::uint64_t>) return read_u64(value);
  else if constexpr (std::is_same_v<T, std::uint32_t>) return read_u32(value);
  else if constexpr (std::is_same_v<T, std::int64_t>) return read_i64(value);
  else if constexpr (std::is_same_v<T, double>) return read_f64(value);
  else if constexpr (std::is_same_v<T, JsonValue>) return read_any(value);
  else static_assert(IsVector<T>::value && !IsVector<T>::value, "this member's type needs a reader");
}

template <class T>
OrderedJson write_by_type(const T& value) {
  if constexpr (std::is_same_v<T, double>) {
    return json_number(value);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return to_ordered(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return OrderedJson(value);
  } else if constexpr (IsVector<T>::value) {
    OrderedJson list = OrderedJson::array();
    for (const auto& item : value) list.push_back(write_by_type(item));
    return list;
  } else if constexpr (requires { typename T::mapped_type; }) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [k, v] : value) object[k] = write_by_type(v);
    return object;
  } else {
    return to_ordered_json(value);  // the record's own writer, found by its namespace
  }
}

template <class Read>
decltype(auto) call_reader(const Read& read, const JsonValue& value, const ReadContext& ctx) {
  if constexpr (std::is_invocable_v<const Read&, const JsonValue&, const ReadContext&>) return read(value, ctx);
  else return read(value);
}

}  // namespace record_detail

/// Reads a JSON array whose elements are each read with `element`, which may take
/// the ReadContext; the first failing element fails the list.
template <class Element>
constexpr auto list_of(Element element) {
  return [element](const JsonValue& value, const ReadContext& ctx) {
    using Item = typename decltype(record_detail::call_reader(element, value, ctx))::value_type;
    return read_list<Item>(value, [&](const JsonValue& e) { return record_detail::call_reader(element, e, ctx); });
  };
}

template <class Record, class... Fields>
class RecordFields {
 public:
  static constexpr std::size_t kCount = sizeof...(Fields);

  constexpr RecordFields(std::string_view name, std::string_view description_prefix, Fields... fields)
      : name_(name), prefix_(description_prefix), fields_(fields...), keys_{fields.key...},
        required_{fields.required...} {}

  /// The keys in declaration order.
  constexpr std::span<const std::string_view> keys() const { return keys_; }
  constexpr std::string_view key(std::size_t index) const { return keys_[index]; }

  // The record is read in place inside the result, and every path returns that one
  // object, so the record is never moved out of a local into the result.
  JsonResult<Record> read(const JsonValue& value, const ReadContext& ctx = {}) const {
    JsonResult<Record> result{std::in_place};
    const RecordShape shape{name_, keys_, required_, prefix_};
    auto reader = RecordReader::open(value, ctx, shape);
    if (!reader) {
      result = std::unexpected(std::move(reader.error()));
      return result;
    }
    std::optional<JsonError> failed;
    const bool all_read = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (read_field<I>(*reader, *result, ctx, failed) && ...);
    }(std::index_sequence_for<Fields...>{});
    if (!all_read) {
      result = std::unexpected(std::move(*failed));
    } else if (auto e = reader->finish()) {
      result = std::unexpected(std::move(*e));
    }
    return result;
  }

  /// Every field in declaration order.
  OrderedJson write(const Record& record) const {
    OrderedJson out = OrderedJson::object();
    std::apply([&](const auto&... f) { (write_field(out, f, record), ...); }, fields_);
    return out;
  }

  /// The record as a plain JSON object (keys sorted), each member moved into it
  /// as a JSON value of its own kind.
  JsonValue to_value(Record&& record) const {
    JsonValue out = JsonValue::object();
    auto& members = out.get_ref<JsonValue::object_t&>();
    std::apply([&](const auto&... f) { (members.emplace(f.key, std::move(record.*f.member)), ...); }, fields_);
    return out;
  }

 private:
  // Reads field I into `out`; false, with the error in `failed`, when it does not read.
  template <std::size_t I>
  bool read_field(const RecordReader& reader, Record& out, const ReadContext& ctx,
                  std::optional<JsonError>& failed) const {
    const auto& f = std::get<I>(fields_);
    using T = typename std::remove_cvref_t<decltype(f)>::Member;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.read)>, ByType>) {
      if (auto e = reader.get(I, out.*f.member, [](const JsonValue& v) { return record_detail::read_by_type<T>(v); })) {
        failed = std::move(e);
        return false;
      }
    } else {
      if (auto e = reader.get(I, out.*f.member,
                              [&](const JsonValue& v) { return record_detail::call_reader(f.read, v, ctx); })) {
        failed = std::move(e);
        return false;
      }
    }
    return true;
  }

  template <class F>
  static void write_field(OrderedJson& out, const F& f, const Record& record) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.write)>, ByType>) {
      out[f.key] = record_detail::write_by_type(record.*f.member);
    } else {
      out[f.key] = f.write(record.*f.member);
    }
  }

  std::string_view name_;
  std::string_view prefix_;
  std::tuple<Fields...> fields_;
  std::array<std::string_view, kCount> keys_;
  std::array<bool, kCount> required_;
};

/// The description of `Record`, named `name` in error texts ("struct Name").
template <class Record, class... Fields>
constexpr RecordFields<Record, Fields...> record_fields(std::string_view name, Fields... fields) {
  return RecordFields<Record, Fields...>(name, "struct ", fields...);
}

/// The same for the body of an enum's variant ("struct variant Name").
template <class Record, class... Fields>
constexpr RecordFields<Record, Fields...> variant_fields(std::string_view name, Fields... fields) {
  return RecordFields<Record, Fields...>(name, "struct variant ", fields...);
}

}  // namespace korvidane::core
