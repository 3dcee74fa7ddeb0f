#pragma once
// The parts of a WebSocket URL that the client handshake needs.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvidane::comm::ws {

struct WsUrl {
  std::string host;         // for the resolver: an IPv6 address without its brackets
  std::uint16_t port = 80;  // the URL's, else 80 for ws
  std::string host_header;  // the authority as the Host header carries it
  std::string target;       // path and query; "/" when the URL has no path
};

/// Parses "ws://host[:port][/path][?query][#fragment]". Fails with a text for a string
/// that is not a URL, a URL without a host, the scheme wss (no TLS layer here) and any
/// other scheme.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view text);

}  // namespace korvidane::comm::ws
