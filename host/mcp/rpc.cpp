/*
 * Answers parsed JSON-RPC requests by listing, reading and writing the variables of the running
 * session. handle_jsonrpc picks the method, and tools_call checks the arguments, then reads live
 * values or queues a write. Before queuing, refused_value tries the value on the variable's
 * decoder; for integer types it also reads the encoded bytes back and compares them with the exact
 * number sent. Parsing rounds some numbers to a double, so write_value_texts runs over the raw
 * body beforehand and saves their digits, which come back in as `value_text`. Malformed calls
 * become JSON-RPC errors, while tool failures are results marked isError.
 */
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
#include "host/mcp/exact_number.hpp"

namespace korvidane::host::mcp {

namespace {

using nlohmann::json;

// Stands in for absent "params" or "arguments": member() finds nothing in a null, so callers need
// no separate branch. Being static, it can be returned by reference.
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

// The pointer leads into `value` itself, so it is good only while that JSON lives unchanged. A
// member of another type counts as absent.
const std::string* text_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// `id` is echoed as it came, whatever its JSON type, because the client matches answers to
// requests by it.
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

// Built once, on the first call; success() takes its result by value, so each answer gets its own
// copy. In these braces nlohmann makes an object of a list whose elements are all pairs starting
// with text, and an array of any other list: {{"name", name_property}} is an object, {"name"} an
// array.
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
    // The empty schema for "value" admits any JSON type; whether it fits the variable is decided
    // in refused_value.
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
  // The client's protocol version is sent back unchecked; the fixed one serves only when none was
  // given as text.
  const std::string* version = text_member(params, "protocolVersion");
  json result = json::object();
  result["capabilities"] = {{"tools", {{"listChanged", false}}}};
  result["protocolVersion"] = version != nullptr ? *version : std::string("2024-11-05");
  result["serverInfo"] = {{"name", "Korvidane"}, {"version", "0.2.0"}};
  return result;
}

// Gives the first match, or nullptr. The pointer leads into `variables`, which must outlive it and
// not be resized.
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
  // One lookup for all names; latest[i] answers names[i], which is why the loop below can pair it
  // with variables[i].
  auto latest = state.live.values.latest_of(names);
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const auto& v = variables[i];
    auto& found = latest[i];
    json entry = json::object();
    entry["comment"] = v.comment;
    entry["name"] = v.name;
    // A variable with no polled value is still listed, with ok false and a null value.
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
  // Both branches give the same four keys, so a client can read "ok" and "error" whether or not a
  // poll has happened.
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
};

std::optional<IntegerRange> integer_range(const core::MemDecoder& decoder) {
  const std::string_view id = decoder.id();
  // "UInt8" does not start with "Int", so the two prefixes cannot be confused.
  const bool is_signed = id.starts_with("Int");
  if (!is_signed && !id.starts_with("UInt")) return std::nullopt;
  // The weight of the highest bit. For 8 bits it is 128, giving -128 to 127 signed and 0 to 255
  // unsigned.
  const core::UInt128 top = core::UInt128{1} << (decoder.size_in_bits() - 1);
  // At 128 bits `top` itself does not fit Int128, so top - 1 is negated and one more taken off.
  if (is_signed) return IntegerRange{-static_cast<core::Int128>(top - 1) - 1, top - 1};
  return IntegerRange{0, top - 1 + top};
}

// Looks at sign and whole part only; a fraction passes here and is refused later by refused_value.
// A number without `whole` counts as out of range. For an unsigned type the lowest magnitude is 0,
// so "-0" is let through and -1 is not.
bool within(const IntegerRange& range, const ExactNumber& n) {
  if (!n.whole) return false;
  if (!n.negative) return *n.whole <= range.high;
  // The lowest number's magnitude, 2^(bits - 1) or 0, taken without overflow.
  const core::UInt128 lowest = range.low < 0 ? static_cast<core::UInt128>(-(range.low + 1)) + 1 : 0;
  return *n.whole <= lowest;
}

// Zero is equal to itself under either sign, so a sent "-0" matches the 0 read back. Numbers with
// a fraction or without a whole part never match.
bool same_number(const ExactNumber& a, const ExactNumber& b) {
  return a.whole && b.whole && *a.whole == *b.whole && !a.fraction && !b.fraction &&
         (a.negative == b.negative || *a.whole == 0);
}

// Leaves out any fraction and the sign of zero, so -0 reads "0".
std::string number_text(const ExactNumber& n) {
  const core::UInt128 whole = n.whole.value_or(0);
  return (n.negative && whole != 0 ? "-" : "") + core::uint128_text(whole);
}

// The number an agent sent: integers as the reader holds them, a floating-point
// number from the text it was written with when that is known, numeric text as
// written. None for anything else.
std::optional<ExactNumber> sent_number(const json& value, std::string_view float_text) {
  // This test has to come first: is_number_integer is also true for unsigned values, and one above
  // the int64 maximum would come out negative there.
  if (value.is_number_unsigned()) return ExactNumber{false, core::UInt128{value.get<std::uint64_t>()}, false};
  if (value.is_number_integer()) {
    const std::int64_t v = value.get<std::int64_t>();
    // Widened before negating, because the magnitude of the lowest int64, 2^63, does not fit
    // int64.
    const core::UInt128 magnitude = v < 0 ? static_cast<core::UInt128>(-(static_cast<core::Int128>(v))) : v;
    return ExactNumber{v < 0, magnitude, false};
  }
  if (value.is_number_float()) {
    // The written digits beat the double: 18446744073709551617 parses to the double
    // 18446744073709551616, and only the text still has the final 7. Text that cannot be read
    // falls back to the double.
    if (!float_text.empty())
      if (auto exact = read_exact_number(float_text)) return exact;
    return exact_number(value.get<double>());
  }
  if (value.is_string()) return read_exact_number(value.get_ref<const std::string&>());
  return std::nullopt;
}

// What an integer decoder writes for `bytes`, read back with the decoder.
std::optional<ExactNumber> written_number(const core::MemDecoder& decoder, const std::vector<std::uint8_t>& bytes) {
  auto decoded = decoder.decode(bytes);
  if (!decoded) return std::nullopt;
  if (const auto* u = decoded->if_uint()) return ExactNumber{false, core::UInt128{*u}, false};
  // Sent through sent_number to share its handling of sign and magnitude; the empty text is never
  // looked at for an integer.
  if (const auto* i = decoded->if_int()) return sent_number(json(*i), {});
  if (const auto* text = decoded->if_str()) return read_exact_number(*text);
  return std::nullopt;
}

// Why the session could not write `value` to a variable of this type as the
// number sent, when its type names a decoder: an agent learns it in the answer
// instead of never, or instead of seeing another value reach the controller.
// An integer type is judged by the exact number sent (from `float_text` for a
// floating-point number) against what its encoder writes. Types that name no
// decoder belong to drivers that convert values themselves.
std::optional<std::string> refused_value(const core::VariableDef& variable, const json& value,
                                         std::string_view float_text) {
  const core::MemDecoder* decoder = core::decoder_by_id_cached(variable.type_name);
  if (decoder == nullptr) return std::nullopt;
  // Conversion and encoding are tried before the integer checks, but a failed encoding is kept in
  // `bytes` and not reported yet, so that a more exact reason such as "is out of range" can be
  // given first.
  auto decoded = core::json_to_decoded(value);
  if (!decoded) return fmt::format("value refused for {}: {}", variable.name, decoded.error());
  const auto bytes = decoder->encode(*decoded);
  // Shows the digits the agent wrote, since the compact form of the parsed value would show the
  // rounded double.
  const std::string shown =
      value.is_number_float() && !float_text.empty() ? std::string(float_text) : core::write_compact(value);
  const auto range = integer_range(*decoder);
  // For a type that is not an integer, successful encoding is enough; nothing is read back, so
  // rounding is not reported.
  if (!range) {
    if (bytes) return std::nullopt;
    return fmt::format("value refused for {}: {} cannot hold {}", variable.name, variable.type_name, shown);
  }
  auto refuse = [&](std::string_view why) {
    return fmt::format("value refused for {}: {} {}: {} holds whole numbers from {} to {}", variable.name, shown, why,
                       variable.type_name, core::int128_text(range->low), core::uint128_text(range->high));
  };
  const auto sent = sent_number(value, float_text);
  if (!sent) {
    if (value.is_boolean() && bytes) return std::nullopt;  // written as 1 or 0
    return refuse("is not a number");
  }
  // Range goes before fraction, so a number that fails both is reported as out of range. From here
  // on `sent->whole` is known to be present.
  if (!within(*range, *sent)) return refuse("is out of range");
  if (sent->fraction) return refuse("has a fraction");
  // Text that reads as a number in range may still be in a form the encoder does not take; the
  // message then names the accepted form.
  if (!bytes && value.is_string()) return refuse("is not whole-number text (digits with an optional sign)");
  const auto written = bytes ? written_number(*decoder, *bytes) : std::nullopt;
  if (!written) return fmt::format("value refused for {}: {} cannot hold {}", variable.name, variable.type_name, shown);
  // Catches digits lost in the double. With 18446744073709551617 sent to a UInt128, the parsed
  // value holds 18446744073709551616; once that is what the bytes read back as, the answer names
  // both numbers and suggests the text "18446744073709551617", which avoids the double.
  if (!same_number(*written, *sent))
    return fmt::format("value refused for {}: {} would be written as {}; send it as the text \"{}\"", variable.name,
                       shown, number_text(*written), number_text(*sent));
  return std::nullopt;
}

// The text a floating-point value was written with, when it reads back as that
// value (so it is the text of this value, not of another).
std::string_view float_text_of(const json& value, std::string_view text) {
  // An empty view makes sent_number and the messages use the double alone.
  if (!value.is_number_float() || text.empty()) return {};
  const auto read = core::parse_float_text(text);
  return read && *read == value.get<double>() ? text : std::string_view();
}

// Missing or mistyped arguments are answered as kInvalidParams; an unknown tool or variable, or a
// refused value, is a successful answer holding an error result, which the agent can read and act
// on.
json tools_call(const json& id, const json& params, AppState& state, std::string_view value_text) {
  const std::string* tool = text_member(params, "name");
  if (tool == nullptr) return jsonrpc_error(id, kInvalidParams, "missing tool name");
  const json* arguments_member = member(params, "arguments");
  const json& arguments = arguments_member != nullptr ? *arguments_member : null_value();

  // A local copy, so the pointers from find_variable hold for the rest of the call even if the
  // session changes meanwhile.
  const std::vector<core::VariableDef> variables = state.variables.get();
  // An empty list is taken to mean no session. This comes before the tool is looked at, so even an
  // unknown tool gets this answer then.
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
    // An explicit null is a present value and goes on to refused_value; only a missing key is an
    // argument error.
    const json* value = member(arguments, "value");
    if (value == nullptr) return jsonrpc_error(id, kInvalidParams, "missing argument: value");
    const core::VariableDef* variable = find_variable(variables, *name);
    if (variable == nullptr) return success(id, mcp_tool_error(fmt::format("unknown variable: {}", *name)));
    if (!variable->write) return success(id, mcp_tool_error(fmt::format("variable is not writable: {}", *name)));
    if (auto why = refused_value(*variable, *value, float_text_of(*value, value_text)))
      return success(id, mcp_tool_error(*why));
    // The value is queued, not written: the answer goes out without waiting for the poll cycle and
    // repeats what was queued.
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
  // The array is spelled out because braces around a single JSON value are ambiguous between a
  // copy and a list of one.
  return json{{"content", json::array({std::move(content)})}, {"isError", false}};
}

json mcp_tool_error(std::string_view message) {
  json content = json::object();
  content["text"] = message;
  content["type"] = "text";
  return json{{"content", json::array({std::move(content)})}, {"isError", true}};
}

const json* request_id(const json& request) { return member(request, "id"); }

std::optional<json> handle_jsonrpc(const json& request, AppState& state, std::string_view value_text) {
  const json* id = request_id(request);
  // Nothing runs without an id, so a write sent as a notification is dropped. An id of null is
  // present and is answered.
  if (id == nullptr) return std::nullopt;
  const std::string* method_text = text_member(request, "method");
  // A missing or non-text method becomes empty, matches no name below and ends as "method not
  // found".
  const std::string_view method = method_text != nullptr ? std::string_view(*method_text) : std::string_view();
  const json* params_member = member(request, "params");
  const json& params = params_member != nullptr ? *params_member : null_value();

  if (method == "initialize") return success(*id, initialize_result(params));
  if (method == "ping") return success(*id, json::object());
  if (method == "tools/list") return success(*id, tools_list());
  if (method == "tools/call") return tools_call(*id, params, state, value_text);
  return jsonrpc_error(*id, kMethodNotFound, fmt::format("method not found: {}", method));
}

namespace {

// Follows where each value of a JSON text stands and keeps the text of the
// floating-point numbers that stand where a request's write value does:
// "params"/"arguments"/"value" of the top-level object, or of each element of a
// top-level array. A later value at the same place replaces an earlier one, as
// in the parsed value.
class ValueTexts {
 public:
  ValueTexts(bool batch, std::size_t elements) : batch_(batch), texts_(elements) {}

  bool null() { return place(nullptr); }
  bool boolean(bool) { return place(nullptr); }
  bool number_integer(json::number_integer_t) { return place(nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return place(nullptr); }
  bool number_float(json::number_float_t, const json::string_t& text) { return place(&text); }
  bool string(json::string_t&) { return place(nullptr); }
  bool binary(json::binary_t&) { return place(nullptr); }
  bool start_object(std::size_t) {
    // Runs before the new frame is pushed, so the object counts as a value of its parent array and
    // clears a text saved earlier at the same place.
    place(nullptr);
    frames_.push_back(Frame{});
    return true;
  }
  bool key(json::string_t& key) {
    // Deeper keys never lead to a write value.
    if (frames_.size() <= kDepth) frames_.back().key = key;
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    place(nullptr);
    frames_.push_back(Frame{true});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  // Returning false stops the reader, and write_value_texts then gives no texts.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::vector<std::string> take() { return std::move(texts_); }

 private:
  static constexpr std::size_t kDepth = 4;  // a batch, the request, its params, their arguments

  struct Frame {
    bool array = false;
    std::size_t values = 0;  // in an array: the values begun in it so far
    std::string key;         // in an object: the key of the value now read
  };

  // Called once for each value as it begins. For {"params":{"arguments":{"value":1.5}}} three
  // frames are open with the keys params, arguments and value, so "1.5" goes to texts_[0]. In a
  // batch the outer array adds a frame, and while its second element is read `values` is 2, giving
  // index 1. Any other value at that place stores an empty text.
  bool place(const std::string* float_text) {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().values;
    const std::size_t at = batch_ ? 1 : 0;
    if (frames_.size() != at + 3 || (batch_ && !frames_[0].array)) return true;
    const std::string_view path[] = {"params", "arguments", "value"};
    for (std::size_t k = 0; k < 3; ++k)
      if (frames_[at + k].array || frames_[at + k].key != path[k]) return true;
    const std::size_t element = batch_ ? frames_[0].values - 1 : 0;
    if (element < texts_.size()) texts_[element] = float_text != nullptr ? *float_text : std::string();
    return true;
  }

  bool batch_;
  std::vector<Frame> frames_;
  std::vector<std::string> texts_;
};

bool has_float_value(const json& request) {
  const json* params = member(request, "params");
  const json* arguments = params != nullptr ? member(*params, "arguments") : nullptr;
  const json* value = arguments != nullptr ? member(*arguments, "value") : nullptr;
  return value != nullptr && value->is_number_float();
}

}  // namespace

std::vector<std::string> write_value_texts(std::string_view body, const json& parsed) {
  const bool batch = parsed.is_array();
  const bool needed = batch ? std::any_of(parsed.begin(), parsed.end(), has_float_value) : has_float_value(parsed);
  // The result then has no entries at all, not one empty text for each request, so a caller must
  // check the size before indexing.
  if (!needed) return {};
  ValueTexts texts(batch, batch ? parsed.size() : 1);
  // The flags ask for the whole body to be consumed and for comments to be rejected.
  if (!json::sax_parse(body, &texts, nlohmann::detail::input_format_t::json, true, false)) return {};
  return texts.take();
}

}  // namespace korvidane::host::mcp
