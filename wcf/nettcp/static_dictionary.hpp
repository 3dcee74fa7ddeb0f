#pragma once
// The static dictionary of the binary SOAP encoding (even ids 0x000 to 0x3CC).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvidane::wcf {

// The string of an even id; none for an odd id or one past the table.
std::optional<std::string_view> static_dictionary_string(std::uint32_t id);
std::size_t static_dictionary_size();

}  // namespace korvidane::wcf
