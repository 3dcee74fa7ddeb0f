#pragma once
// What the Barcode session and the simulated scanner share: the variables' bindings
// to codes and the byte forms of codes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/variable.hpp"

namespace korvidane::io::barcode {

struct BarcodeBinding {
  std::string name;
  std::optional<std::string> match;  // the trimmed BarcodeMatch; none: the variable shows every code
};

std::vector<BarcodeBinding> barcode_bindings(const std::vector<core::Variable>& variables);

// A received byte as text: the character with the byte's code point (ISO-8859-1).
void append_latin1(std::string& text, unsigned char byte);
// The bytes a scanner sends for a code: code points up to 255 as one byte each;
// others keep their UTF-8 bytes.
std::string to_latin1(std::string_view text);

// A line that has not ended after this many bytes is dropped.
inline constexpr std::size_t kLineLimit = 64 * 1024;

}  // namespace korvidane::io::barcode
