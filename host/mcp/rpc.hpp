#pragma once
// What the MCP server answers: JSON-RPC 2.0 envelopes, the methods "initialize",
// "ping", "tools/list" and "tools/call", and the tools list_variables,
// read_variable and write_variable over the live connection's variables.
// Every object built here is a plain nlohmann::json, so its keys come out in
// ascending byte order.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvidane::host {

struct AppState;

namespace mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// The answer to one request, or none for a notification (no "id", or not an
// object). Takes the application state's locks one at a time, each briefly.
std::optional<nlohmann::json> handle_jsonrpc(const nlohmann::json& request, AppState& state);

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}
nlohmann::json jsonrpc_error(const nlohmann::json& id, int code, std::string_view message);

// Tool results: the payload as compact JSON text, or an error text.
nlohmann::json mcp_tool_text(const nlohmann::json& payload);
nlohmann::json mcp_tool_error(std::string_view message);

}  // namespace mcp
}  // namespace korvidane::host
