#pragma once
// What the MCP server answers: JSON-RPC 2.0 envelopes, the methods "initialize",
// "ping", "tools/list" and "tools/call", and the tools list_variables,
// read_variable and write_variable over the live connection's variables.
// Every object built here is a plain nlohmann::json, so its keys come out in
// ascending byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvidane::host {

struct AppState;

namespace mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
// A request of a batch left unrun (a server error code of JSON-RPC's own range).
inline constexpr int kNotRun = -32000;

// The answer to one request, or none for a notification (no "id", or not an
// object). Takes the application state's locks one at a time, each briefly.
// `value_text` is the text a write_variable value held as a floating-point number
// was written with (see write_value_texts); without it the double is taken as the
// number sent.
std::optional<nlohmann::json> handle_jsonrpc(const nlohmann::json& request, AppState& state,
                                             std::string_view value_text = {});

// The id of a request; nullptr for a notification (no "id", or not an object).
const nlohmann::json* request_id(const nlohmann::json& request);

// For a body read as `parsed`: the text each request's "params"/"arguments"/"value"
// was written with where the JSON reader holds it as a floating-point number (it
// turns an integer beyond 64 bits into one, and rounds any number to a double),
// one entry a batch element, or one for a single request; empty elsewhere. The
// body is read again only when there is such a value.
std::vector<std::string> write_value_texts(std::string_view body, const nlohmann::json& parsed);

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}
nlohmann::json jsonrpc_error(const nlohmann::json& id, int code, std::string_view message);

// Tool results: the payload as compact JSON text, or an error text.
nlohmann::json mcp_tool_text(const nlohmann::json& payload);
nlohmann::json mcp_tool_error(std::string_view message);

}  // namespace mcp
}  // namespace korvidane::host
