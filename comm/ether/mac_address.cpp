/*
 * Turns setting text into MAC addresses and EtherType numbers, and addresses back into text. Both
 * parsers rest on parse_unsigned, which limits the value, not the number of digits. A bad address
 * yields an error that quotes the text, a bad EtherType only an empty optional. Blanks are trimmed
 * for the EtherType alone; in an address they make a byte invalid.
 */
#include "comm/ether/mac_address.hpp"

#include <fmt/format.h>

#include <vector>

namespace korvidane::comm::ether {

namespace {

// An unsigned number with an optional leading '+', no other sign, at least one
// digit, value at most `max`.
std::optional<std::uint32_t> parse_unsigned(std::string_view text, unsigned base, std::uint32_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Letters count as 10 to 15 in either base, so base 10 refuses them here.
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    // Checked after each digit, so with the limits used here `value` cannot wrap.
    if (value > max) return std::nullopt;
  }
  return value;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::expected<MacAddress, core::CommError> parse_mac(std::string_view text) {
  // The parts are views into this copy, so it must outlive them.
  std::string working(text);
  for (char& c : working) {
    if (c == '-') c = ':';
  }
  std::vector<std::string_view> parts;
  std::string_view rest(working);
  for (;;) {
    auto colon = rest.find(':');
    // With no colon left, substr takes the whole rest, so the last part is stored too.
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() != 6) {
    return std::unexpected(core::CommError::invalid_setting(fmt::format("invalid MAC address: '{}'", working)));
  }
  MacAddress mac{};
  for (std::size_t i = 0; i < 6; ++i) {
    auto value = parse_unsigned(parts[i], 16, 0xff);
    if (!value) {
      return std::unexpected(
          core::CommError::invalid_setting(fmt::format("invalid MAC byte '{}' in '{}'", parts[i], working)));
    }
    mac[i] = static_cast<std::uint8_t>(*value);
  }
  return mac;
}

std::string format_mac(const MacAddress& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

std::optional<std::uint16_t> parse_ether_type(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  std::optional<std::uint32_t> value;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    // The sign follows the prefix: "0x+10" is 16, while "+0x10" is read as decimal and fails at
    // 'x'.
    value = parse_unsigned(text.substr(2), 16, 0xffff);
  } else {
    value = parse_unsigned(text, 10, 0xffff);
  }
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace korvidane::comm::ether
