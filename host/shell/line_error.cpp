#include "host/shell/line_error.hpp"

#include <charconv>

#include <fmt/format.h>

namespace korvidane::host {

namespace {

// The text between `from` and the first of `ends` (or the end).
std::string_view cut(std::string_view text, std::string_view from, std::initializer_list<std::string_view> ends) {
  const std::size_t at = text.find(from);
  if (at == std::string_view::npos) return {};
  text.remove_prefix(at + from.size());
  std::size_t end = text.size();
  for (std::string_view e : ends) end = std::min(end, text.find(e));
  return text.substr(0, end);
}

}  // namespace

std::string line_error(std::string_view line, const core::JsonError& error) {
  const std::string_view message = error.message;
  // The reader's syntax errors read "… column C: syntax error while parsing
  // CONTEXT - PROBLEM[; last read: '…'][; expected WHAT]", C counting the bytes
  // read up to and including the one that broke the line.
  const std::string_view column = cut(message, "column ", {":"});
  std::size_t read = 0;
  if (column.empty() || std::from_chars(column.data(), column.data() + column.size(), read).ec != std::errc{}) {
    // No position: the nesting limit.
    return fmt::format("{}: at byte {}: {}", kNotAnObject, core::json_text_depth_at(line, core::kMaxJsonDepth),
                       message);
  }
  const std::size_t offset = read == 0 ? 0 : read - 1;
  std::string_view problem = cut(message, " - ", {"; last read", "; expected"});
  if (problem.empty()) problem = "syntax error";
  std::string expected(cut(message, "; expected ", {";"}));
  if (expected.empty()) {
    const std::string_view context = cut(message, "while parsing ", {" - "});
    if (context == "value")
      expected = "a JSON value";
    else if (context == "object key")
      expected = "an object key";
    else
      expected = context.empty() ? std::string("a JSON object") : fmt::format("a valid {}", context);
  }
  // The library's "unexpected 'x'" quotes bytes of the line; only its kind is kept.
  if (problem.starts_with("unexpected '")) problem = "unexpected character";
  return fmt::format("{}: at byte {}: {}, expected {}", kNotAnObject, offset, problem, expected);
}

std::string line_error(std::string_view line, const core::JsonValue& value) {
  std::size_t at = line.find_first_not_of(" \t\r");
  if (at == std::string_view::npos) at = 0;
  std::string_view found = "a value";
  switch (value.type()) {
    case core::JsonValue::value_t::array: found = "an array"; break;
    case core::JsonValue::value_t::string: found = "a string"; break;
    case core::JsonValue::value_t::boolean: found = "a boolean"; break;
    case core::JsonValue::value_t::null: found = "null"; break;
    case core::JsonValue::value_t::number_integer:
    case core::JsonValue::value_t::number_unsigned:
    case core::JsonValue::value_t::number_float: found = "a number"; break;
    default: break;
  }
  return fmt::format("{}: at byte {}: found {}, expected an object", kNotAnObject, at, found);
}

}  // namespace korvidane::host
