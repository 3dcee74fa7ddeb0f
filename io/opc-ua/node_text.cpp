/*
 * Turns NodeId text into a NodeId and back, with the GUID and base64 conversions that both
 * directions need. Parsing trims the text, takes an optional ns= prefix, and lets the letter
 * before the first '=' choose how the rest is read; formatting switches on the kind instead. A
 * Guid is held in wire order, so it goes through the same byte swap on the way in and on the way
 * out. The helpers report bad input as an empty optional or -1, and parse_node_id turns that into
 * a message quoting the text.
 */
#include "io/opc-ua/node_text.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace korvidane::io::opcua {

namespace {

// Decimal digits with an optional leading '+'.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, std::uint64_t max) {
  // One sign is dropped, so "+5" reads as 5, while "+" alone is empty and "++5" stops at the
  // second sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v within max before the next multiplication, so the 64-bit
    // sum cannot wrap for the limits used here. With max 65535, "65536" passes at 6553 and is
    // refused at 65536.
    if (v > max) return std::nullopt;
  }
  return static_cast<T>(v);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text order and wire order differ in the first three groups (little-endian).
Guid swap_guid_groups(const Guid& g) {
  // Reversing twice restores the input, so this one function serves both directions. Leading bytes
  // 00 11 22 33 become 33 22 11 00; the last eight bytes stay as they are.
  Guid o = g;
  std::reverse(o.begin(), o.begin() + 4);
  std::reverse(o.begin() + 4, o.begin() + 6);
  std::reverse(o.begin() + 6, o.begin() + 8);
  return o;
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::optional<core::Bytes> base64_decode(std::string_view text) {
  core::Bytes out;
  std::uint32_t acc = 0;
  int n = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '=') continue;
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    // Each character adds six bits, so four of them make 24 bits, or three bytes: "TWFu" has the
    // values 19, 22, 5 and 46 and gives "Man".
    if (++n == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  // Two characters left over hold 12 bits, of which the upper eight are a byte; three hold 18 bits
  // and give two bytes. The spare low bits are dropped.
  if (n == 2) out.push_back(static_cast<std::uint8_t>(acc >> 4));
  if (n == 3) {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> b) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(v >> (6 * k)) & 0x3F]);
  }
  // One byte fills two characters, the second padded with zero bits: 0x4D gives the values 19 and
  // 16, so "TQ==".
  if (b.size() - i == 1) {
    std::uint32_t v = b[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out += "==";
  } else if (b.size() - i == 2) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out += "=";
  }
  return out;
}

std::string format_guid(const Guid& wire) {
  Guid g = swap_guid_groups(wire);
  std::string s;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s += fmt::format("{:02X}", g[i]);
  }
  return s;
}

std::expected<NodeId, std::string> parse_node_id(std::string_view raw) {
  std::string_view text = trim(raw);
  if (text.empty()) return std::unexpected(std::string("empty NodeId"));
  auto bad = [&](std::string reason) { return std::unexpected(fmt::format("NodeId \"{}\"{}", text, reason)); };
  NodeId n;
  std::string_view rest = text;
  if (rest.starts_with("ns=")) {
    auto semi = rest.find(';');
    if (semi == std::string_view::npos) return bad(": ns= without ';'");
    // For "ns=2;s=Motor" the semicolon is at 4, so this takes one character, "2", and the rest
    // becomes "s=Motor".
    auto ns_text = rest.substr(3, semi - 3);
    auto ns = parse_unsigned<std::uint16_t>(ns_text, 65535);
    if (!ns) return bad(fmt::format(": invalid namespace \"{}\"", ns_text));
    n.ns = *ns;
    rest = rest.substr(semi + 1);
  }
  // Only the first '=' splits, so "s=a=b" keeps the id "a=b".
  auto eq = rest.find('=');
  if (eq == std::string_view::npos) return bad(": missing identifier (expected i=/s=/g=/b=)");
  auto kind = rest.substr(0, eq);
  auto id = rest.substr(eq + 1);
  if (kind == "i") {
    auto v = parse_unsigned<std::uint32_t>(id, 4294967295u);
    if (!v) return bad(fmt::format(": invalid numeric id \"{}\"", id));
    // The kind is not set here: this relies on a fresh NodeId being numeric.
    n.numeric = *v;
  } else if (kind == "s") {
    n.kind = NodeId::Kind::String;
    n.text = std::string(id);
  } else if (kind == "g") {
    std::string digits;
    // Dashes are dropped wherever they stand, so 32 hex digits without them are accepted too.
    for (char c : id)
      if (c != '-') digits.push_back(c);
    bool ok = digits.size() == 32;
    Guid g{};
    // Testing ok first keeps the loop from indexing digits unless there are exactly 32.
    for (std::size_t i = 0; ok && i < 16; ++i) {
      int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
      if (hi < 0 || lo < 0)
        ok = false;
      else
        g[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (!ok) return bad(fmt::format(": invalid GUID \"{}\"", id));
    n.kind = NodeId::Kind::Guid;
    n.guid = swap_guid_groups(g);
  } else if (kind == "b") {
    auto b = base64_decode(id);
    if (!b) return bad(fmt::format(": invalid base64 \"{}\"", id));
    n.kind = NodeId::Kind::Opaque;
    n.opaque = std::move(*b);
  } else {
    return bad(fmt::format(": unknown id kind \"{}\"", kind));
  }
  return n;
}

std::string format_node_id(const NodeId& n) {
  // Namespace 0 is left out, which matches the parser, where text without ns= keeps the default
  // namespace.
  std::string s = n.ns != 0 ? fmt::format("ns={};", n.ns) : std::string();
  switch (n.kind) {
    case NodeId::Kind::Numeric: s += fmt::format("i={}", n.numeric); break;
    case NodeId::Kind::String: s += "s=" + n.text; break;
    case NodeId::Kind::Guid: s += "g=" + format_guid(n.guid); break;
    case NodeId::Kind::Opaque: s += "b=" + base64_encode(n.opaque); break;
  }
  return s;
}

}  // namespace korvidane::io::opcua
