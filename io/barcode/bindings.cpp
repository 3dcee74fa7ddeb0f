/*
 * Makes one binding per variable, in the same order, and converts codes between Latin-1 bytes and
 * UTF-8 text: append_latin1 adds one received byte to a text, and to_latin1 turns a whole text
 * back.
 */
#include "io/barcode/bindings.hpp"

namespace korvidane::io::barcode {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<BarcodeBinding> barcode_bindings(const std::vector<core::Variable>& variables) {
  std::vector<BarcodeBinding> out;
  out.reserve(variables.size());
  for (const auto& v : variables) {
    BarcodeBinding b{v.name, std::nullopt};
    if (auto p = v.param("BarcodeMatch")) {
      const auto t = trim_blank(*p);
      if (!t.empty()) b.match = std::string(t);
    }
    out.push_back(std::move(b));
  }
  return out;
}

void append_latin1(std::string& text, unsigned char byte) {
  if (byte < 0x80) {
    text.push_back(static_cast<char>(byte));
  } else {
    // Byte 0xE9 becomes 0xC3 0xA9: the top two bits go into the lead byte, the low six into the
    // second.
    text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
}

std::string to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Only the lead bytes 0xC2 and 0xC3 encode U+0080 to U+00FF. One without a continuation byte,
    // as at the end of the text, is copied unchanged.
    if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      out.push_back(static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

}  // namespace korvidane::io::barcode
