#pragma once
// Text conversions of the binary XML reader.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace korvidane::wcf {

// UTF-8 bytes as text, each invalid sequence replaced by U+FFFD.
std::string lenient_utf8(std::span<const std::uint8_t> bytes);
// Strict UTF-8 check; the error names the first bad byte's position.
std::expected<std::string, std::string> strict_utf8(std::span<const std::uint8_t> bytes);
// UTF-16 little-endian to UTF-8; an odd last byte is ignored, an unpaired
// surrogate is an error.
std::expected<std::string, std::string> utf16le_to_utf8(std::span<const std::uint8_t> bytes);

}  // namespace korvidane::wcf
