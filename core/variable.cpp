/*
 * Reads and writes VariableDef records through one field table and looks up parameters of the
 * in-session Variable. The text functions pass the matching JSON-value function to read_from_text,
 * and the list functions apply the single-record ones to each item, so a record's rules live in
 * kFields alone.
 */
#include "core/variable.hpp"

#include "core/json.hpp"
#include "core/record_fields.hpp"

namespace korvidane::core {

namespace {

// The order here is the order of array elements and of written keys, so moving an entry changes
// the format.
constexpr auto kFields = record_fields<VariableDef>(
    "VariableDef", field("name", &VariableDef::name), field("typeName", &VariableDef::type_name),
    field("sizeInBits", &VariableDef::size_in_bits), optional_field("write", &VariableDef::write),
    optional_field("comment", &VariableDef::comment),
    optional_field("parameters", &VariableDef::parameters, read_string_map));

}  // namespace

Variable Variable::from_def(const VariableDef& def) {
  return Variable{def.name, def.type_name, def.size_in_bits, def.write, def.comment, def.parameters};
}

std::optional<std::string_view> Variable::param(std::string_view key) const {
  auto it = parameters.find(key);
  if (it == parameters.end()) return std::nullopt;
  // The view points into this variable's map, so it must not outlive the variable or a change to
  // that entry.
  return std::string_view(it->second);
}

JsonResult<VariableDef> variable_def_from_json(const JsonValue& value, const ReadContext& ctx) {
  return kFields.read(value, ctx);
}

JsonResult<VariableDef> variable_def_from_text(std::string_view text) {
  return read_from_text<VariableDef>(text, variable_def_from_json);
}

JsonResult<std::vector<VariableDef>> variable_defs_from_json(const JsonValue& value, const ReadContext& ctx) {
  return read_list<VariableDef>(value, [&](const JsonValue& item) { return variable_def_from_json(item, ctx); });
}

JsonResult<std::vector<VariableDef>> variable_defs_from_text(std::string_view text) {
  return read_from_text<std::vector<VariableDef>>(text, variable_defs_from_json);
}

OrderedJson to_ordered_json(const VariableDef& def) { return kFields.write(def); }

OrderedJson to_ordered_json(const std::vector<VariableDef>& defs) {
  OrderedJson j = OrderedJson::array();
  for (const auto& d : defs) j.push_back(to_ordered_json(d));
  return j;
}

}  // namespace korvidane::core
