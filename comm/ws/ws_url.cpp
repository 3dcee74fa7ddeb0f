/*
 * Splits a WebSocket URL into the host to resolve, the port, the Host header text and the request
 * target. Parsing works on views of the caller's text, in the order scheme, authority, host, port,
 * target, and copies the pieces into the result only after host and port have passed their checks.
 * That order also decides which error text a URL with several faults gets.
 */
#include "comm/ws/ws_url.hpp"

#include <algorithm>
#include <cctype>

namespace korvidane::comm::ws {

namespace {

constexpr const char* kInvalid = "URL error: invalid URL";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Characters of a registered name or an IPv4 address (percent escapes included).
bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool url_char(char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f; }

}  // namespace

std::expected<WsUrl, std::string> parse_ws_url(std::string_view text) {
  // Spaces, control characters and non-ASCII bytes are refused before any splitting, so no CR or
  // LF can reach host_header or target. An empty text passes here and fails at the colon test.
  if (!std::all_of(text.begin(), text.end(), url_char)) return std::unexpected(kInvalid);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])) ||
      !std::all_of(text.begin(), text.begin() + static_cast<long>(colon), scheme_char)) {
    return std::unexpected(kInvalid);
  }
  const std::string scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // "localhost:9000/x" has a well-formed scheme "localhost" and ends here as an unsupported
  // scheme.
  if (!rest.starts_with("//")) {
    if (scheme == "ws" || scheme == "wss") return std::unexpected("URL error: No host name in the URL");
    return std::unexpected("URL error: URL scheme not supported");
  }
  rest.remove_prefix(2);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // The delimiter stays at the front of `after`: "h?x=1" gives authority "h" and "?x=1", which the
  // target step relies on.
  std::string_view after = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // Drops user information before the port is sought: "u:p@h" would otherwise split at the colon
  // after "u".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  WsUrl url;
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // Brackets are handled apart because the colons inside an IPv6 address would be taken for the
  // port separator.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(kInvalid);
    host = authority.substr(1, close - 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::unexpected(kInvalid);
      port_text = tail.substr(1);
      has_port = true;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return std::unexpected(kInvalid);
    }
  } else {
    const auto port_colon = authority.rfind(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      port_text = authority.substr(port_colon + 1);
      has_port = true;
    }
    // A colon is not a host character, so "a:b:80", split at its last colon, fails on the host
    // "a:b".
    if (!std::all_of(host.begin(), host.end(), host_char)) return std::unexpected(kInvalid);
  }
  if (host.empty()) return std::unexpected("URL error: No host name in the URL");
  if (scheme == "wss") return std::unexpected("URL error: TLS support not compiled in");
  if (scheme != "ws") return std::unexpected("URL error: URL scheme not supported");

  url.port = 80;
  if (has_port && !port_text.empty()) {
    // Digits only and at most five of them keep std::stoul from throwing; 99999 still gets through
    // to the range test below.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return std::unexpected("URL error: invalid port number");
    }
    const unsigned long value = std::stoul(std::string(port_text));
    if (value > 65535) return std::unexpected("URL error: invalid port number");
    url.port = static_cast<std::uint16_t>(value);
  }
  url.host = std::string(host);
  const bool v6 = authority.starts_with('[');
  url.host_header = v6 ? "[" + url.host + "]" : url.host;
  if (has_port && !port_text.empty()) url.host_header += ":" + std::string(port_text);

  const auto fragment = after.find('#');
  if (fragment != std::string_view::npos) after = after.substr(0, fragment);
  url.target = std::string(after);
  // "?x=1" becomes "/?x=1", and an empty target becomes "/".
  if (url.target.empty() || url.target[0] == '?') url.target.insert(0, "/");
  return url;
}

}  // namespace korvidane::comm::ws
