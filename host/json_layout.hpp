#pragma once
// Where the parts of a JSON text lie, found without building its values.
//
// A runtime file holds one object whose members are mostly lists of records,
// and a record's items can run to millions. The store indexes such a file by
// walking its bytes once: each member's value, each element of a list, each
// member of an element that is an object, and for an element's arrays their
// length and first and last element. Only the small parts are parsed later;
// the large arrays stay in the file until something reads them.
//
// The walk checks the text's syntax (strings, UTF-8, escapes, numbers,
// literals, nesting up to core::kMaxJsonDepth) everywhere but between the
// first and the last element of an element's array: those are passed over
// by blocks (array_skip.hpp), which check strings, the bytes outside them
// and the nesting, but not the order of values nor the spelling of numbers
// and literals. Such a defect is found when the item is read; the store
// never changes those bytes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "host/array_skip.hpp"

namespace korvidane::host {

// Bytes [begin, end) of a text, counted from the start of its file.
struct ByteSpan {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const noexcept { return end - begin; }
};

struct ArrayLayout {
  ByteSpan span;  // from '[' to ']'
  std::uint64_t count = 0;
  ByteSpan first;  // of the first and the last element; empty when count is 0
  ByteSpan last;
};

struct MemberLayout {
  std::string key;  // decoded
  ByteSpan value;
  bool is_array = false;
  ArrayLayout array;  // when is_array
};

// One value: an object lists its members (in text order, repeats included).
struct ValueLayout {
  ByteSpan span;
  bool is_object = false;
  bool is_array = false;
  std::vector<MemberLayout> members;  // when is_object
};

// A top-level member: when its value is an array, the layouts of its elements.
struct TopMemberLayout {
  std::string key;
  ByteSpan value;
  bool is_array = false;
  std::vector<ValueLayout> elements;
};

// `text` stands at `base` in its file. The layout of a text holding one
// object (and white space around it), or what is wrong with it. With `file`
// (the same bytes, text[0] at file->offset) the large arrays are read from
// the file instead of from `text` (array_skip.hpp).
std::expected<std::vector<TopMemberLayout>, std::string> scan_object_file(std::string_view text, std::uint64_t base,
                                                                          const FileText* file = nullptr);

// The layout of one value filling `text` (white space around it allowed).
std::expected<ValueLayout, std::string> scan_value(std::string_view text, std::uint64_t base,
                                                   const FileText* file = nullptr);

// The layout of one array filling `text` (white space around it allowed): its
// element count without reading the elements between the first and the last.
std::expected<ArrayLayout, std::string> scan_array(std::string_view text, std::uint64_t base = 0);

// The end of the JSON value that starts at text[0] (after no white space),
// as an offset into text; an error when the text ends first or is malformed.
// `depth` is how deep the value already stands.
std::expected<std::size_t, std::string> skip_json_value(std::string_view text, std::size_t depth = 0);

}  // namespace korvidane::host
