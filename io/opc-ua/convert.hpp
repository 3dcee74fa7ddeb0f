#pragma once
// How variables, values and type names meet the OPC UA codec: the address of a
// variable (NodeVar), the data-type names, and Variant <-> JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io_types.hpp"
#include "core/json.hpp"
#include "io/opc-ua/encoding.hpp"

namespace korvidane::io::opcua {

struct NodeVar {
  NodeId node;
  core::SharedName name;
  bool type_known = false;
  std::uint8_t type = 0;
  /// Why the variable has no node: no "NodeId" parameter, or the parse message
  /// of a text that is not a NodeId. Such a variable is never sent and reports
  /// this text instead of a value.
  std::string error;
};

/// One entry per variable, in variable order.
std::vector<NodeVar> to_node_var(const std::vector<core::Variable>& variables);

/// A data-type name or hint ("Int16", "dint", "real" ...), trimmed, any case.
std::optional<std::uint8_t> type_id_from_name(std::string_view text);
/// "Boolean", "SByte" ... for the built-in type ids.
std::string_view type_name_of(std::uint8_t type);

core::JsonValue variant_to_json(const Variant& v);

/// Converts a written value into the variable's type (or infers one). Values
/// the type cannot hold (out of range, not finite) are refused.
Result<Variant> json_to_variant(const core::JsonValue& value, bool type_known, std::uint8_t type);

}  // namespace korvidane::io::opcua
