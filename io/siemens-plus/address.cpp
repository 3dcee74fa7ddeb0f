/*
 * Turns the access string of each variable into the numeric item address that S7 Plus requests
 * carry. parse_plus_address looks up the parameter, parse_access_string splits it at the dots, and
 * parse_hex_u32 converts one field. A bad field fails the whole string, and the failure ends up as
 * a reason text on that one variable, so the others are still addressed.
 */
#include "io/siemens-plus/address.hpp"

#include <fmt/format.h>

#include "core/decoder_text.hpp"

namespace korvidane::io::siemens_plus {

namespace {

// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text) {
  const auto bytes = core::as_bytes(text);
  std::size_t pos = 0, first = text.size(), end = 0;
  while (pos < bytes.size()) {
    const std::size_t at = pos;
    if (!core::is_unicode_space(core::next_code_point(bytes, pos))) {
      // text.size() marks "nothing found yet"; it cannot clash with a real start, since `at` is
      // always below it.
      if (first == text.size()) first = at;
      end = pos;
    }
  }
  if (first == text.size()) return {};
  return text.substr(first, end - first);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::uint32_t> parse_hex_u32(std::string_view field) {
  std::string_view digits = trim(field);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint64_t>(d);
    // Checked after each digit, so `v` stays below 2^36 before the test and cannot wrap, however
    // long the field is.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<S7pItemAddress> parse_access_string(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::vector<std::uint32_t> fields;
  for (;;) {
    // Without a further dot, substr takes the rest. "10.A" gives area 0x10 and one LID, 10; "10."
    // leaves an empty last field and fails.
    const auto dot = text.find('.');
    auto v = parse_hex_u32(text.substr(0, dot));
    if (!v) return std::nullopt;
    fields.push_back(*v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  S7pItemAddress a;
  a.access_area = fields.front();
  a.access_sub_area = a.access_area >= 0x50 && a.access_area <= 0x54 ? 0x0E98 : 0x09F6;
  a.lids.assign(fields.begin() + 1, fields.end());
  return a;
}

std::vector<PlusVariable> parse_plus_address(const std::vector<core::Variable>& variables) {
  std::vector<PlusVariable> out;
  for (const auto& v : variables) {
    auto text = v.param("SimPlusAccessString");
    if (!text) {
      // A failed variable still takes its place, so the result lines up index by index with the
      // input.
      out.push_back(PlusVariable{v.name, {}, "no SimPlusAccessString parameter"});
      continue;
    }
    auto address = parse_access_string(*text);
    if (!address) {
      out.push_back(PlusVariable{
          v.name, {}, fmt::format("SimPlusAccessString '{}' is not hexadecimal numbers joined by dots", *text)});
      continue;
    }
    out.push_back(PlusVariable{v.name, std::move(*address), {}});
  }
  return out;
}

}  // namespace korvidane::io::siemens_plus
