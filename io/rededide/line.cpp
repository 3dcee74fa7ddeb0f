/*
 * Turns received bytes into lines, lines into typed records, and value texts into JSON and back.
 * Bytes go through take_line and then parse_line, which splits a line but leaves its value as raw
 * text. parse_value reads that text once the point's type is known, and format_value makes the
 * text for the other direction. No state is shared here: the caller owns the buffer and keeps it
 * between reads, so a line split over two reads is joined.
 */
#include "io/rededide/line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/stderr_line.hpp"
#include "core/utf8.hpp"

namespace korvidane::io::rededide {

using core::JsonValue;

namespace {

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because tolower is undefined for a negative char, which a byte above 127
  // can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::int64_t> read_i64(std::string_view s) {
  // from_chars accepts no leading plus, so one is removed. The whole text must be used up: "+12"
  // gives 12, while "12a" and an empty text give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<double> read_f64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (s.front() == '-' && s.size() > 1 && s[1] == '+')) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (end != s.data() + s.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range)) return std::nullopt;
  return d;
}

std::int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, one more than the largest int64, so the test has
  // to be >=: casting 2^63 itself would be undefined.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Also catches -0.0, which would otherwise be written as "-0".
  if (d == 0) return "0";
  // The shortest text that reads back to the same number, without exponent; an
  // integral value is written with all its digits, however large.
  char buf[400];
  // Fixed notation fits the buffer: the largest double has 309 digits, and the smallest positive
  // one, near 5e-324, takes 326 characters.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, end);
}

}  // namespace

std::string_view type_word(EReDedideType type) {
  switch (type) {
    case EReDedideType::Bool: return "BOOL";
    case EReDedideType::Int: return "INT";
    case EReDedideType::Float: return "FLOAT";
    default: return "STRING";
  }
}

EReDedideType type_from_wire(std::string_view word) {
  if (word == "BOOL") return EReDedideType::Bool;
  if (word == "INT") return EReDedideType::Int;
  if (word == "FLOAT" || word == "REAL") return EReDedideType::Float;
  return EReDedideType::String;
}

std::string_view type_decoder_id(EReDedideType type) {
  switch (type) {
    case EReDedideType::Bool: return "Bool";
    case EReDedideType::Int: return "Int32 LittleEndian";
    case EReDedideType::Float: return "Double LittleEndian";
    default: return "UTF-8";
  }
}

std::uint32_t type_size_in_bits(EReDedideType type) {
  switch (type) {
    case EReDedideType::Bool: return 1;
    case EReDedideType::Int: return 32;
    case EReDedideType::Float: return 64;
    default: return 0;
  }
}

std::optional<std::string> take_line(Bytes& buffer) {
  const auto end = std::find_if(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == '\r' || b == '\n'; });
  if (end == buffer.end()) {
    // The limit applies only while no line end is in the buffer: 65536 unended bytes still wait
    // for more, 65537 are dropped.
    if (buffer.size() > kMaxLine) {
      core::stderr_line("[rededide] ", fmt::format("dropped {} bytes of a line that did not end", buffer.size()));
      buffer.clear();
    }
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(end - buffer.begin());
  std::string line = core::lossy_utf8(std::string_view(reinterpret_cast<const char*>(buffer.data()), length));
  std::size_t consumed = length + 1;
  // CR LF counts as one end only if both bytes are here. When CR is the last byte so far, the line
  // is returned at once, and an LF that comes later yields an empty line, which serve_client
  // skips.
  if (*end == '\r' && length + 1 < buffer.size() && buffer[length + 1] == '\n') ++consumed;
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(consumed));
  return line;
}

ReDedideLine parse_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line == "LIST") return ListLine{};
  // Must come before the prefix test below, which would find no further colon and call the line
  // invalid.
  if (line == "IO::END") return EndLine{};
  if (line.starts_with("IO::")) {
    // "IO::OUT:BOOL:Lamp=1" splits into OUT, BOOL, Lamp and 1, a declaration; "IO::OUT::Lamp=1"
    // has an empty type and is a value line. Only the first two colons and the first equals sign
    // after them split, so a name may hold a colon and a value may hold either sign.
    auto rest = line.substr(4);
    const auto c1 = rest.find(':');
    if (c1 == std::string_view::npos) return InvalidLine{};
    const auto dir = rest.substr(0, c1);
    rest = rest.substr(c1 + 1);
    const auto c2 = rest.find(':');
    if (c2 == std::string_view::npos) return InvalidLine{};
    const auto type = trim(rest.substr(0, c2));
    rest = rest.substr(c2 + 1);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return InvalidLine{};
    const auto name = trim(rest.substr(0, eq));
    if (name.empty()) return InvalidLine{};
    const bool output = upper(dir) == "OUT";
    if (!type.empty()) {
      return Declaration{type_from_wire(upper(type)), output, std::string(name), std::string(rest.substr(eq + 1))};
    }
    return ValueLine{output, std::string(name), std::string(rest.substr(eq + 1))};
  }
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return InvalidLine{};
  const auto name = trim(line.substr(0, eq));
  if (name.empty()) return InvalidLine{};
  return ValueLine{std::nullopt, std::string(name), std::string(line.substr(eq + 1))};
}

JsonValue parse_value(EReDedideType type, std::string_view text) {
  switch (type) {
    case EReDedideType::Bool: {
      const auto t = lower(trim(text));
      // Any other text is true, "2" and "off" included.
      return !(t.empty() || t == "0" || t == "false");
    }
    case EReDedideType::Int: {
      const auto t = trim(text);
      if (auto n = read_i64(t)) return *n;
      // Reached by fractions and by integers too large for int64: "2.9" gives 2, "-2.9" gives -2,
      // and "9223372036854775808" gives the int64 maximum.
      if (auto d = read_f64(t)) return saturate(std::trunc(*d));
      return nullptr;
    }
    case EReDedideType::Float: {
      // NaN and the infinities, which float_text can write, read back as null.
      if (auto d = read_f64(trim(text)); d && std::isfinite(*d)) return *d;
      return nullptr;
    }
    default: return std::string(text);
  }
}

std::expected<std::string, std::string> format_value(EReDedideType type, const JsonValue& value) {
  switch (type) {
    case EReDedideType::Bool: {
      bool on = false;
      if (value.is_boolean())
        on = value.get<bool>();
      else if (value.is_number_float())
        on = value.get<double>() != 0.0 || std::isnan(value.get<double>());
      else if (value.is_number())
        on = value.get<double>() != 0.0;
      else if (value.is_string()) {
        const auto t = trim(value.get_ref<const std::string&>());
        // Stricter than parse_value: a string outside these four spellings is off.
        on = t == "1" || t == "true" || t == "True" || t == "TRUE";
      }
      return std::string(on ? "1" : "0");
    }
    case EReDedideType::Int: {
      // Tested first because an unsigned number also counts as an integer; read as int64, a value
      // above the int64 maximum would turn negative.
      if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
      if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
      if (value.is_number_float()) return std::to_string(saturate(std::trunc(value.get<double>())));
      if (value.is_boolean()) return std::string(value.get<bool>() ? "1" : "0");
      if (value.is_string()) return std::to_string(read_i64(trim(value.get_ref<const std::string&>())).value_or(0));
      return std::string("0");
    }
    case EReDedideType::Float: {
      double d = 0;
      if (value.is_number())
        d = value.get<double>();
      else if (value.is_boolean())
        d = value.get<bool>() ? 1 : 0;
      else if (value.is_string())
        d = read_f64(trim(value.get_ref<const std::string&>())).value_or(0);
      return float_text(d);
    }
    default: {
      // Without this, null would go to write_compact and be sent as JSON text.
      if (value.is_null()) return std::string();
      std::string text = value.is_string() ? value.get<std::string>() : core::write_compact(value);
      if (text.find_first_of("\r\n") != std::string::npos) {
        return std::unexpected(std::string("a text value may not hold a line break"));
      }
      return text;
    }
  }
}

}  // namespace korvidane::io::rededide
