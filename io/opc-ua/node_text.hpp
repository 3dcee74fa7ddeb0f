#pragma once
// The text form of NodeIds ("ns=2;s=Motor", "i=85", "g=…", "b=…") and the
// base64 it uses for opaque identifiers.

#include <expected>
#include <string>
#include <string_view>

#include "io/opc-ua/encoding.hpp"

namespace korvidane::io::opcua {

// `s` without leading and trailing ASCII white space.
inline std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

/// Parses a NodeId text; the error is the full message
/// ("NodeId \"text\": reason").
std::expected<NodeId, std::string> parse_node_id(std::string_view text);
std::string format_node_id(const NodeId& n);

/// The GUID text 8-4-4-4-12 in upper-case hex of a Guid kept in wire order.
std::string format_guid(const Guid& g);

/// Skips white space and '='; none on a character outside the alphabet.
std::optional<core::Bytes> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace korvidane::io::opcua
