#pragma once
// The rest of a JSON array passed over 64 bytes at a time.
//
// A recording's items run to millions of small objects; a walk that looks at
// every byte in turn reads them at well under a gigabyte a second. This one
// finds the array's end, its commas and where its last element starts from
// bit masks of whole blocks: quotes (less those a backslash escapes) mark the
// strings, and only brackets, braces and commas outside strings are visited
// one by one.
//
// Checked on the way: strings end, hold no control character, valid escapes
// (surrogates paired) and valid UTF-8; outside strings stand only the bytes
// JSON allows there; brackets and braces match and nest no deeper than
// core::kMaxJsonDepth. Not checked: the order of values, colons and commas
// inside the elements, and the spelling of numbers and literals. The caller
// walks the first and the last element in full; an element in between that
// breaks those rules is found when it is read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvidane::host {

// The value of the four hex digits at text[at], or -1 (too few or not hex).
int json_hex4(std::string_view text, std::size_t at);
// The length of the UTF-8 sequence that starts at text[at], or 0 when it is
// invalid (overlong, a surrogate, past U+10FFFF or cut short).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

struct ArraySkip {
  std::size_t end = 0;         // just past the closing ']'
  std::uint64_t commas = 0;    // between the array's own elements
  std::size_t last_comma = 0;  // the last of those (when commas > 0)
};

struct ArraySkipError {
  std::size_t at = 0;
  std::string what;
};

// `from` is an offset into `text` inside an array, between its elements and
// outside any string; its elements stand `depth` containers deep.
std::expected<ArraySkip, ArraySkipError> skip_array_rest(std::string_view text, std::size_t from, std::size_t depth);

// `text` is also in a file: its bytes stand at `offset` in the file behind
// `fd`, `size` of them. A long array's blocks past its first stretch (at most
// 64 KB) are then read from the file a `stretch` at a time rather than from
// the text's mapped pages.
struct FileText {
  int fd = -1;
  std::uint64_t offset = 0;
  std::size_t size = 0;
  std::size_t stretch = std::size_t{256} << 10;
};
std::expected<ArraySkip, ArraySkipError> skip_array_rest(std::string_view text, const FileText& file, std::size_t from,
                                                         std::size_t depth);

}  // namespace korvidane::host
