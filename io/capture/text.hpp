#pragma once
// Text helpers of the Capture driver: UTF-8 decoding that carries a character split
// between two reads over to the next, code-point splitting and white-space trimming.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvidane::io::capture {

// Decodes a byte stream read in pieces. Invalid sequences become U+FFFD; the
// incomplete character at the end of a piece waits for the next piece.
class Utf8Stream {
 public:
  std::string decode(std::span<const std::uint8_t> bytes);
  // Bytes held back for the next piece.
  std::size_t pending() const { return carry_.size(); }

 private:
  std::string carry_;
};

// Replaces every invalid sequence of `bytes` with U+FFFD (whole text, no carry).
std::string utf8_lossy(std::string_view bytes);

// The code points of a valid UTF-8 text, each as its own text.
std::vector<std::string_view> utf8_chars(std::string_view text);
std::size_t utf8_count(std::string_view text);

// Without leading and trailing Unicode white space.
std::string_view trim_space(std::string_view text);

}  // namespace korvidane::io::capture
