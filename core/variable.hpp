#pragma once
// A controller variable: its definition as stored and exchanged (VariableDef) and its
// in-session form handed to drivers (Variable).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"

namespace korvidane::core {

/// Driver address fields of a variable, ordered by key bytes.
using VariableParameters = std::map<std::string, std::string, std::less<>>;

struct VariableDef {
  std::string name;
  std::string type_name;  // a decoder id or alias
  std::uint32_t size_in_bits = 0;
  bool write = false;
  std::string comment;
  VariableParameters parameters;

  bool operator==(const VariableDef&) const = default;
};

/// The in-session form of a VariableDef, given to drivers in definition order.
struct Variable {
  std::string name;
  std::string type_name;
  std::uint32_t size_in_bits = 0;
  bool write = false;
  std::string comment;
  VariableParameters parameters;

  static Variable from_def(const VariableDef& def);

  /// The value of the parameter whose key equals `key` exactly (case-sensitive).
  std::optional<std::string_view> param(std::string_view key) const;

  bool operator==(const Variable&) const = default;
};

/// Reads one definition (object or array form).
JsonResult<VariableDef> variable_def_from_json(const JsonValue& value, const ReadContext& ctx = {});
JsonResult<VariableDef> variable_def_from_text(std::string_view text);
/// Reads a list of definitions; one bad definition fails the whole list.
JsonResult<std::vector<VariableDef>> variable_defs_from_json(const JsonValue& value, const ReadContext& ctx = {});
JsonResult<std::vector<VariableDef>> variable_defs_from_text(std::string_view text);

/// {"name","typeName","sizeInBits","write","comment","parameters"} in that order.
OrderedJson to_ordered_json(const VariableDef& def);
OrderedJson to_ordered_json(const std::vector<VariableDef>& defs);

}  // namespace korvidane::core
