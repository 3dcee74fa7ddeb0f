/*
 * Builds the JSON of field descriptions from the inside out: a list converts each field, and a
 * field nests its type as an object tagged with its kind.
 */
#include "core/field_descriptor.hpp"

#include "core/json.hpp"

namespace korvidane::core {

OrderedJson to_ordered_json(const FieldType& type) {
  OrderedJson j = OrderedJson::object();
  switch (type.kind) {
    case FieldType::Kind::String: j["kind"] = "string"; break;
    case FieldType::Kind::Integer:
      // Only this kind writes limits; the min and max of the other kinds are left out of the JSON.
      j["kind"] = "integer";
      j["min"] = type.min;
      j["max"] = type.max;
      break;
    case FieldType::Kind::Dropdown: {
      j["kind"] = "dropdown";
      OrderedJson options = OrderedJson::array();
      for (const auto& o : type.options) options.push_back(o);
      j["options"] = std::move(options);
      break;
    }
    case FieldType::Kind::Bool: j["kind"] = "bool"; break;
  }
  return j;
}

OrderedJson to_ordered_json(const FieldDescriptor& field) {
  OrderedJson j = OrderedJson::object();
  j["name"] = field.name;
  j["label"] = field.label;
  j["fieldType"] = to_ordered_json(field.field_type);
  return j;
}

OrderedJson to_ordered_json(const std::vector<FieldDescriptor>& fields) {
  // Starting from an array makes an empty list come out as [] and not as null.
  OrderedJson j = OrderedJson::array();
  for (const auto& f : fields) j.push_back(to_ordered_json(f));
  return j;
}

}  // namespace korvidane::core
