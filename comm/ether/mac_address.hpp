#pragma once
// MAC address text: written as six two-digit lower-case hexadecimal bytes joined by
// colons; read with colons or dashes.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace korvidane::comm::ether {

using MacAddress = std::array<std::uint8_t, 6>;

// Six parts separated by ':' or '-', each a hexadecimal byte (any number of digits,
// an optional leading '+'). Errors are InvalidSetting and quote the text with
// every '-' turned into ':'.
std::expected<MacAddress, core::CommError> parse_mac(std::string_view text);

// "02:00:00:00:00:01"
std::string format_mac(const MacAddress& mac);

// The `ether_type` setting: blanks trimmed, "0x"/"0X" and hexadecimal, else decimal;
// an optional leading '+'. nullopt when it does not parse or exceeds 65535.
std::optional<std::uint16_t> parse_ether_type(std::string_view text);

}  // namespace korvidane::comm::ether
