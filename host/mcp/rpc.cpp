#include "host/mcp/rpc.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/decoded_value.hpp"
#include "core/decoder.hpp"
#include "core/decoder_rules.hpp"
#include "core/json.hpp"
#include "host/app_state.hpp"

namespace korvidane::host::mcp {

namespace {

using nlohmann::json;

const json& null_value() {
  static const json value;
  return value;
}

// The member of an object, or nullptr (also when `value` is no object).
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* text_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

json success(const json& id, json result) {
  json out = json::object();
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  out["result"] = std::move(result);
  return out;
}

json tool_descriptor(std::string_view name, std::string_view description, json schema) {
  json tool = json::object();
  tool["description"] = description;
  tool["inputSchema"] = std::move(schema);
  tool["name"] = name;
  return tool;
}

const json& tools_list() {
  static const json tools = [] {
    json name_property = {{"type", "string"}};
    json list = json::array();
    list.push_back(tool_descriptor(
        "list_variables",
        "List all variables of the running PLC session with their type, writability, comment, and current value.",
        json{{"properties", json::object()}, {"type", "object"}}));
    list.push_back(
        tool_descriptor("read_variable", "Read the current value of one variable by name.",
                        json{{"properties", {{"name", name_property}}}, {"required", {"name"}}, {"type", "object"}}));
    list.push_back(tool_descriptor(
        "write_variable", "Write a value to one writable variable. The value is applied on the next poll cycle.",
        json{{"properties", {{"name", name_property}, {"value", json::object()}}},
             {"required", {"name", "value"}},
             {"type", "object"}}));
    return json{{"tools", std::move(list)}};
  }();
  return tools;
}

json initialize_result(const json& params) {
  const std::string* version = text_member(params, "protocolVersion");
  json result = json::object();
  result["capabilities"] = {{"tools", {{"listChanged", false}}}};
  result["protocolVersion"] = version != nullptr ? *version : std::string("2024-11-05");
  result["serverInfo"] = {{"name", "Korvidane"}, {"version", "0.2.0"}};
  return result;
}

const core::VariableDef* find_variable(const std::vector<core::VariableDef>& variables, const std::string& name) {
  for (const auto& v : variables)
    if (v.name == name) return &v;
  return nullptr;
}

json list_variables(AppState& state, const std::vector<core::VariableDef>& variables) {
  json entries = json::array();
  std::vector<std::string> names;
  names.reserve(variables.size());
  for (const auto& v : variables) names.push_back(v.name);
  auto latest = state.live.values.latest_of(names);
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const auto& v = variables[i];
    auto& found = latest[i];
    json entry = json::object();
    entry["comment"] = v.comment;
    entry["name"] = v.name;
    entry["ok"] = found && found->ok;
    entry["type"] = v.type_name;
    entry["value"] = found ? std::move(found->value) : json();
    entry["writable"] = v.write;
    entries.push_back(std::move(entry));
  }
  return mcp_tool_text(json{{"variables", std::move(entries)}});
}

json read_variable(AppState& state, const std::string& name) {
  const auto found = state.live.values.latest(name);
  json payload = found
                     ? json{{"error", found->error}, {"name", found->name}, {"ok", found->ok}, {"value", found->value}}
                     : json{{"error", "no value polled yet"}, {"name", name}, {"ok", false}, {"value", nullptr}};
  return mcp_tool_text(payload);
}

// The whole numbers an integer type holds, from its decoder's width and sign
// ("Int8" to "UInt128 BigEndian"); none for every other decoder.
struct IntegerRange {
  core::Int128 low;
  core::UInt128 high;
  unsigned bits;
};

std::optional<IntegerRange> integer_range(const core::MemDecoder& decoder) {
  const std::string_view id = decoder.id();
  const bool is_signed = id.starts_with("Int");
  if (!is_signed && !id.starts_with("UInt")) return std::nullopt;
  const unsigned bits = decoder.size_in_bits();
  const core::UInt128 top = core::UInt128{1} << (bits - 1);
  if (is_signed) return IntegerRange{-static_cast<core::Int128>(top - 1) - 1, top - 1, bits};
  return IntegerRange{0, top - 1 + top, bits};
}

// Whether an integer type holds a JSON number as it is: the encoders would
// write the low bits of a larger integer and drop a fraction. Other values are
// left to the encoder.
bool holds_number(const IntegerRange& range, const json& value) {
  if (value.is_number_unsigned()) return core::UInt128{value.get<std::uint64_t>()} <= range.high;
  if (value.is_number_integer()) {
    const std::int64_t v = value.get<std::int64_t>();
    return v >= 0 ? static_cast<core::UInt128>(v) <= range.high : core::Int128{v} >= range.low;
  }
  if (!value.is_number_float()) return true;
  const double f = value.get<double>();
  if (!std::isfinite(f) || std::trunc(f) != f) return false;
  // Powers of two, exact in a double. The 128-bit encoders saturate a
  // floating number at 64 bits, so larger ones go as text.
  const unsigned bits = std::min(range.bits, 64u);
  const double top = std::ldexp(1.0, static_cast<int>(range.low < 0 ? bits - 1 : bits));
  return f < top && f >= (range.low < 0 ? -top : 0.0);
}

// Why the session could not write `value` to a variable of this type, when its
// type names a decoder: an agent learns it in the answer instead of never, or
// instead of seeing another value reach the controller. Types that name no
// decoder belong to drivers that convert values themselves.
std::optional<std::string> refused_value(const core::VariableDef& variable, const json& value) {
  const core::MemDecoder* decoder = core::decoder_by_id_cached(variable.type_name);
  if (decoder == nullptr) return std::nullopt;
  auto decoded = core::json_to_decoded(value);
  if (!decoded) return fmt::format("value refused for {}: {}", variable.name, decoded.error());
  const bool encodes = static_cast<bool>(decoder->encode(*decoded));
  const auto range = integer_range(*decoder);
  if (range && (!holds_number(*range, value) || !encodes)) {
    const bool wide_float =
        range->bits > 64 && value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>();
    return fmt::format("value refused for {}: {} holds whole numbers from {} to {}{}, not {}", variable.name,
                       variable.type_name, core::int128_text(range->low), core::uint128_text(range->high),
                       wide_float ? " (beyond 64 bits written as text)" : "", core::write_compact(value));
  }
  if (!encodes)
    return fmt::format("value refused for {}: {} cannot hold {}", variable.name, variable.type_name,
                       core::write_compact(value));
  return std::nullopt;
}

json tools_call(const json& id, const json& params, AppState& state) {
  const std::string* tool = text_member(params, "name");
  if (tool == nullptr) return jsonrpc_error(id, kInvalidParams, "missing tool name");
  const json* arguments_member = member(params, "arguments");
  const json& arguments = arguments_member != nullptr ? *arguments_member : null_value();

  const std::vector<core::VariableDef> variables = state.variables.get();
  if (variables.empty()) return success(id, mcp_tool_error("No session is running. Connect a session first."));

  if (*tool == "list_variables") return success(id, list_variables(state, variables));
  if (*tool == "read_variable") {
    const std::string* name = text_member(arguments, "name");
    if (name == nullptr) return jsonrpc_error(id, kInvalidParams, "missing argument: name");
    if (find_variable(variables, *name) == nullptr)
      return success(id, mcp_tool_error(fmt::format("unknown variable: {}", *name)));
    return success(id, read_variable(state, *name));
  }
  if (*tool == "write_variable") {
    const std::string* name = text_member(arguments, "name");
    if (name == nullptr) return jsonrpc_error(id, kInvalidParams, "missing argument: name");
    const json* value = member(arguments, "value");
    if (value == nullptr) return jsonrpc_error(id, kInvalidParams, "missing argument: value");
    const core::VariableDef* variable = find_variable(variables, *name);
    if (variable == nullptr) return success(id, mcp_tool_error(fmt::format("unknown variable: {}", *name)));
    if (!variable->write) return success(id, mcp_tool_error(fmt::format("variable is not writable: {}", *name)));
    if (auto why = refused_value(*variable, *value)) return success(id, mcp_tool_error(*why));
    state.live.queue_write(*name, *value);
    return success(
        id, mcp_tool_text(json{{"name", *name}, {"note", "applied on the next poll cycle"}, {"queued", *value}}));
  }
  return success(id, mcp_tool_error(fmt::format("unknown tool: {}", *tool)));
}

}  // namespace

json jsonrpc_error(const json& id, int code, std::string_view message) {
  json out = json::object();
  out["error"] = {{"code", code}, {"message", message}};
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  return out;
}

json mcp_tool_text(const json& payload) {
  json content = json::object();
  content["text"] = core::write_compact(payload);
  content["type"] = "text";
  return json{{"content", json::array({std::move(content)})}, {"isError", false}};
}

json mcp_tool_error(std::string_view message) {
  json content = json::object();
  content["text"] = message;
  content["type"] = "text";
  return json{{"content", json::array({std::move(content)})}, {"isError", true}};
}

std::optional<json> handle_jsonrpc(const json& request, AppState& state) {
  const json* id = member(request, "id");
  if (id == nullptr) return std::nullopt;
  const std::string* method_text = text_member(request, "method");
  const std::string_view method = method_text != nullptr ? std::string_view(*method_text) : std::string_view();
  const json* params_member = member(request, "params");
  const json& params = params_member != nullptr ? *params_member : null_value();

  if (method == "initialize") return success(*id, initialize_result(params));
  if (method == "ping") return success(*id, json::object());
  if (method == "tools/list") return success(*id, tools_list());
  if (method == "tools/call") return tools_call(*id, params, state);
  return jsonrpc_error(*id, kMethodNotFound, fmt::format("method not found: {}", method));
}

}  // namespace korvidane::host::mcp
