#include "core/variable.hpp"

#include <array>

#include "core/json.hpp"

namespace korvidane::core {

namespace {

constexpr std::array<std::string_view, 6> kKeys{"name", "typeName", "sizeInBits", "write", "comment", "parameters"};
constexpr std::array<bool, 6> kRequired{true, true, true, false, false, false};
constexpr RecordShape kShape{"VariableDef", kKeys, kRequired};

}  // namespace

Variable Variable::from_def(const VariableDef& def) {
  return Variable{def.name, def.type_name, def.size_in_bits, def.write, def.comment, def.parameters};
}

std::optional<std::string_view> Variable::param(std::string_view key) const {
  auto it = parameters.find(key);
  if (it == parameters.end()) return std::nullopt;
  return std::string_view(it->second);
}

JsonResult<VariableDef> variable_def_from_json(const JsonValue& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, ctx, kShape);
  if (!r) return std::unexpected(std::move(r.error()));
  VariableDef d;
  if (auto e = r->get(0, d.name, read_string)) return std::unexpected(std::move(*e));
  if (auto e = r->get(1, d.type_name, read_string)) return std::unexpected(std::move(*e));
  if (auto e = r->get(2, d.size_in_bits, read_u32)) return std::unexpected(std::move(*e));
  if (auto e = r->get(3, d.write, read_bool)) return std::unexpected(std::move(*e));
  if (auto e = r->get(4, d.comment, read_string)) return std::unexpected(std::move(*e));
  if (auto e = r->get(5, d.parameters, read_string_map)) return std::unexpected(std::move(*e));
  if (auto e = r->finish()) return std::unexpected(std::move(*e));
  return d;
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

OrderedJson to_ordered_json(const VariableDef& def) {
  OrderedJson params = OrderedJson::object();
  for (const auto& [k, v] : def.parameters) params[k] = v;
  OrderedJson j = OrderedJson::object();
  j["name"] = def.name;
  j["typeName"] = def.type_name;
  j["sizeInBits"] = def.size_in_bits;
  j["write"] = def.write;
  j["comment"] = def.comment;
  j["parameters"] = std::move(params);
  return j;
}

OrderedJson to_ordered_json(const std::vector<VariableDef>& defs) {
  OrderedJson j = OrderedJson::array();
  for (const auto& d : defs) j.push_back(to_ordered_json(d));
  return j;
}

}  // namespace korvidane::core
