#pragma once
// The text form of NodeIds ("ns=2;s=Motor", "i=85", "g=…", "b=…") and the
// base64 it uses for opaque identifiers.

#include <expected>
#include <string>
#include <string_view>

#include "io/opc-ua/encoding.hpp"

namespace korvidane::io::opcua {

/// Parses a NodeId text; the error is the full message
/// ("NodeId \"text\": reason").
std::expected<NodeId, std::string> parse_node_id(std::string_view text);
std::string format_node_id(const NodeId& n);

/// The GUID text 8-4-4-4-12 in upper-case hex of a Guid kept in wire order.
std::string format_guid(const Guid& g);

/// Skips white space and '='; none on a character outside the alphabet.
std::optional<Bytes> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace korvidane::io::opcua
