#pragma once
// Descriptions of a driver's settings and address fields, drawn by the front end.
// Written to JSON only.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"

namespace korvidane::core {

struct FieldType {
  enum class Kind : std::uint8_t { String = 0, Integer = 1, Dropdown = 2, Bool = 3 };

  Kind kind = Kind::String;
  std::int64_t min = 0;              // Integer
  std::int64_t max = 0;              // Integer
  std::vector<std::string> options;  // Dropdown, in the order shown

  static FieldType make_string() { return {Kind::String, 0, 0, {}}; }
  static FieldType make_integer(std::int64_t min, std::int64_t max) { return {Kind::Integer, min, max, {}}; }
  static FieldType make_dropdown(std::vector<std::string> options) {
    return {Kind::Dropdown, 0, 0, std::move(options)};
  }
  static FieldType make_bool() { return {Kind::Bool, 0, 0, {}}; }

  bool operator==(const FieldType&) const = default;
};

struct FieldDescriptor {
  std::string name;   // the settings or parameter key
  std::string label;  // shown to the user
  FieldType field_type;

  FieldDescriptor() = default;
  FieldDescriptor(std::string_view name, std::string_view label, FieldType field_type)
      : name(name), label(label), field_type(std::move(field_type)) {}

  bool operator==(const FieldDescriptor&) const = default;
};

/// {"kind":"integer","min":..,"max":..} and the like.
OrderedJson to_ordered_json(const FieldType& type);
/// {"name","label","fieldType"}.
OrderedJson to_ordered_json(const FieldDescriptor& field);
OrderedJson to_ordered_json(const std::vector<FieldDescriptor>& fields);

}  // namespace korvidane::core
