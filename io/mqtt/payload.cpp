/*
 * Converts MQTT payloads to and from JSON values in three formats. decode_payload() parses JSON
 * and picks a value by path, reads text as the type name suggests, or hands the bytes to a decoder
 * looked up by that name; encode_payload() goes the other way and takes no path. JSON and binary
 * input that can't be decoded comes back as JSON null, whereas encoding answers nullopt when it
 * can make no bytes. to_mqtt_var() gathers the topic, path and type these calls work with.
 */
#include "io/mqtt/payload.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/decoded_value.hpp"
#include "core/decoder.hpp"

namespace korvidane::io::mqtt {

namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Invalid sequences become U+FFFD.
std::string lossy_utf8(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const unsigned char c = bytes[i];
    // The lead byte gives the sequence's length; 0 marks a byte that can't start one, such as a
    // stray continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len != 0 && i + len <= n;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // Well-shaped sequences can still be invalid: overlong forms, surrogates and values above
    // 0x10FFFF. 0xC0 0xAF gives 0x2F, which needs only one byte.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out.append(reinterpret_cast<const char*>(&bytes[i]), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      // At most len - 1 continuation bytes are passed over, so 0xE2 0x82 0x41 gives one U+FFFD and
      // then "A". A stray continuation byte has len 0 and gets a mark of its own.
      while (i < n && (bytes[i] & 0xC0) == 0x80 && len > 1) {
        // continuation bytes of the broken sequence are part of the same error
        ++i;
        if (--len <= 1) break;
      }
    }
  }
  return out;
}

std::optional<double> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars takes no leading '+'.
  std::string_view body = s;
  if (body.front() == '+') {
    body.remove_prefix(1);
    // Without this, "+-5" would be read as -5 once the plus is gone.
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The whole text has to be a number: "12abc" is refused, not read as 12.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // An exponent too large for a double is infinite, too small is zero.
    const auto e = body.find_first_of("eE");
    // A minus after the exponent mark tells the two apart: "1e999" is infinite, "1e-999" is zero.
    if (e != std::string_view::npos && body.find('-', e) == std::string_view::npos) return HUGE_VAL;
    return 0.0;
  }
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Only digits may follow the sign, so "1.5" and "1e3" are refused here and left to
  // parse_float().
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  // The minus is put back before converting, because the lowest 64-bit value has no positive
  // counterpart. A plus stays off, as from_chars refuses it.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

core::JsonValue float_value(std::string_view text, bool keep_text) {
  if (auto f = parse_float(text)) {
    // JSON has no infinity or NaN, so "inf", "nan" and "1e999" become null.
    if (!std::isfinite(*f)) return nullptr;
    return *f;
  }
  return keep_text ? core::JsonValue(std::string(text)) : core::JsonValue(nullptr);
}

bool contains_any(const std::string& s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != std::string::npos; });
}

// The reference tokens of a path: "a.b.0" is the pointer /a/b/0; a path starting
// with "/" is a JSON Pointer, "~1" standing for "/" and "~0" for "~".
std::optional<std::vector<std::string>> tokens_of(std::string_view path) {
  std::vector<std::string> tokens;
  // The path must not be empty; select() returns before calling this with an empty one.
  if (path.front() != '/') {
    std::size_t start = 0;
    while (true) {
      const auto dot = path.find('.', start);
      // Empty parts are kept: "a..b" gives "a", an empty token and "b".
      tokens.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) return tokens;
      start = dot + 1;
    }
  }
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    const auto raw = path.substr(0, slash);
    std::string token;
    // Escapes are undone in one pass from the left, so "~01" becomes "~1" and is not turned into
    // "/".
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token += raw[i];
        continue;
      }
      // A "~" at the end or before another character makes the whole path invalid, and select()
      // then gives null.
      if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return std::nullopt;
      token += raw[i + 1] == '0' ? '~' : '/';
      ++i;
    }
    tokens.push_back(std::move(token));
    if (slash == std::string_view::npos) return tokens;
    path.remove_prefix(slash + 1);
  }
}

core::JsonValue select(const core::JsonValue& doc, std::string_view path) {
  if (path.empty()) return doc;
  auto tokens = tokens_of(path);
  if (!tokens) return nullptr;
  // Walks by pointer through the document, so only the value found is copied.
  const core::JsonValue* at = &doc;
  for (const auto& token : *tokens) {
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // An array index is plain digits without leading zeros: "0" and "12" are taken, "01" and
      // "-1" give null.
      if (token.empty() || (token.size() > 1 && token.front() == '0') ||
          !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc{} || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return *at;
}

}  // namespace

PayloadFormat parse_payload_format(std::string_view text) {
  const auto t = lower(trim(text));
  if (t == "text") return PayloadFormat::Text;
  if (t == "binary" || t == "bytes" || t == "raw") return PayloadFormat::Binary;
  // An unknown or empty setting means JSON.
  return PayloadFormat::Json;
}

MqttVar to_mqtt_var(const core::Variable& variable) {
  MqttVar v;
  v.name = variable.name;
  // A missing parameter becomes an empty string; for the path that selects the whole document.
  v.topic = std::string(trim(variable.param("Topic").value_or("")));
  v.path = std::string(trim(variable.param("Path").value_or("")));
  v.type_name = variable.type_name;
  v.size_in_bits = variable.size_in_bits;
  v.write = variable.write;
  return v;
}

core::JsonValue decode_payload(PayloadFormat format, const std::vector<std::uint8_t>& payload, std::string_view path,
                               std::string_view type_name) {
  switch (format) {
    case PayloadFormat::Json: {
      // Exceptions are turned off, so broken JSON comes back as a discarded value and is checked
      // below.
      auto doc = core::JsonValue::parse(payload.begin(), payload.end(), nullptr, false);
      if (doc.is_discarded()) return nullptr;
      return select(doc, path);
    }
    case PayloadFormat::Text: {
      const std::string whole = lossy_utf8(payload);
      const std::string_view text = trim(whole);
      const std::string type = lower(type_name);
      // Type names are matched by substring, and the first match decides. Text outside the four
      // words counts as false, so "off" and "2" both do.
      if (type.find("bool") != std::string::npos) {
        const auto t = lower(text);
        return t == "1" || t == "true" || t == "on" || t == "yes";
      }
      // Tested before any number is tried, so "007" keeps its zeros for a string type.
      if (contains_any(type, {"string", "utf", "hex", "text"})) return std::string(text);
      if (contains_any(type, {"single", "double", "float", "half"})) return float_value(text, true);
      if (text.empty()) return std::string();
      // For other types an integer is tried first, so "42" stays an integer, "4.5" becomes a float
      // and "abc" stays text. An integer beyond 64 bits goes on as a float.
      if (auto i = parse_int(text)) return *i;
      return float_value(text, true);
    }
    case PayloadFormat::Binary: {
      const auto* decoder = core::decoder_by_id_cached(type_name);
      if (decoder == nullptr) return nullptr;
      auto value = decoder->decode(payload);
      if (!value) return nullptr;
      return core::decoded_to_json(*value);
    }
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> encode_payload(PayloadFormat format, const core::JsonValue& value,
                                                        std::string_view type_name) {
  auto bytes_of = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  switch (format) {
    // Invalid UTF-8 in a string is replaced; the default handler would throw.
    case PayloadFormat::Json: return bytes_of(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case PayloadFormat::Text:
      if (value.is_null()) return std::vector<std::uint8_t>{};
      // Strings go out without quotes in text format, while the JSON format keeps them. Null
      // becomes an empty payload, not the word.
      if (value.is_string()) return bytes_of(value.get<std::string>());
      return bytes_of(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case PayloadFormat::Binary: {
      auto decoded = core::decoded_from_json(value);
      // Fails for a value with no decoded form; a type name without a decoder gives nullopt as
      // well.
      if (!decoded) return std::nullopt;
      const auto* decoder = core::decoder_by_id_cached(type_name);
      if (decoder == nullptr) return std::nullopt;
      return decoder->encode(*decoded);
    }
  }
  return std::nullopt;
}

}  // namespace korvidane::io::mqtt
