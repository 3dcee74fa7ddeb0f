/*
 * Parses JSON text into a value tree while noting repeated object keys, writes trees back as
 * compact or indented text, and reads values into typed results or descriptive errors.
 * parse_json_document drives DocumentBuilder through the library's parser events, and once the
 * tree is complete turns the recorded key paths into node addresses. ReadContext looks repeats up
 * by those addresses, and RecordReader::open uses it to refuse a record with a repeated known key;
 * finish then reports a required key that is missing. The writers share write_value, which leaves
 * numbers and strings to float_text, append_integer and append_json_string. Failures to parse or
 * read come back as JsonError values inside the result.
 */
#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace korvidane::core {

namespace {

// Builds a JsonValue from parser events like the library's own DOM builder, and
// records which keys an object repeats (the library silently keeps the last one).
class DocumentBuilder {
 public:
  using json = JsonValue;

  explicit DocumentBuilder(JsonValue& root) : root_(root) {}

  // Event handlers return true to let the parser go on; a false return stops it, and sax_parse
  // then gives false.
  bool null() {
    handle_value(nullptr);
    return true;
  }
  bool boolean(bool v) {
    handle_value(v);
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    handle_value(v);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    handle_value(v);
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    handle_value(v);
    return true;
  }
  // The parser hands over its own string buffer by mutable reference, so the text is moved into
  // the tree instead of copied.
  bool string(json::string_t& v) {
    handle_value(std::move(v));
    return true;
  }
  bool binary(json::binary_t& v) {
    handle_value(json::binary(std::move(v)));
    return true;
  }

  // The depth is checked before the node is placed, so a refused container never enters the tree.
  // The pushed address stays good while the container is open: its parent gets no further element
  // until this one closes, so a parent array cannot reallocate under it.
  bool start_object(std::size_t) {
    if (too_deep()) return false;
    JsonValue* node = handle_value(JsonValue::object());
    stack_.push_back(node);
    return true;
  }
  // A repeat is recorded under the path of the object that holds it. In {"a":{"b":1,"b":2},"a":{}}
  // the inner repeat is stored as (["a"], "b"); when the second "a" arrives that entry is erased,
  // since its object is being replaced, and ([], "a") is stored instead. A key seen three times is
  // still recorded once, because pending_ is a set.
  bool key(json::string_t& k) {
    JsonValue* object = stack_.back();
    if (object->contains(k)) {
      // The earlier value goes, and with it the repeats recorded inside it (they
      // sort right after {path_ + k}).
      std::vector<Step> prefix = path_;
      prefix.emplace_back(k);
      // The empty string sorts before any other key, so the search starts at the first entry whose
      // path is the prefix itself; the loop ends at the first path that no longer begins with it.
      for (auto it = pending_.lower_bound({prefix, std::string()});
           it != pending_.end() && it->first.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), it->first.begin());) {
        it = pending_.erase(it);
      }
      pending_.emplace(path_, k);
    }
    // The value that follows replaces any earlier one: last occurrence wins.
    pending_key_ = &((*object)[k] = nullptr);
    // Kept for handle_value, which needs the key as a path step if the value turns out to be a
    // container.
    current_key_ = k;
    return true;
  }
  // The root container adds no step to path_, so a step is removed only while another container is
  // still open. This keeps path_ one shorter than stack_ as long as anything is open.
  bool end_object() {
    stack_.pop_back();
    if (!path_.empty() && !stack_.empty()) path_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (too_deep()) return false;
    JsonValue* node = handle_value(JsonValue::array());
    stack_.push_back(node);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    if (!path_.empty() && !stack_.empty()) path_.pop_back();
    return true;
  }
  // Called for malformed text only. A stop caused by too_deep does not come through here and
  // leaves error_ empty.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }
  bool depth_exceeded() const { return depth_exceeded_; }

  // Resolves the recorded paths into node addresses, now that the tree no longer moves.
  DuplicateKeys duplicates() const {
    // For {"a":[{"b":1,"b":2}]} the recorded entry is (["a", 0], "b"): the walk goes from the root
    // to the array under "a", then to its element 0, and files "b" under that object's address.
    DuplicateKeys out;
    for (const auto& [path, key] : pending_) {
      // The top-level value moves with the document, so its repeats go under nullptr;
      // nested nodes live in heap storage that keeps its address.
      const JsonValue* node = nullptr;
      bool found = true;
      for (const auto& step : path) {
        // A null node stands for the root here, which is also the key that an empty path leaves
        // for the top-level object.
        const JsonValue* walk = node == nullptr ? &root_ : node;
        if (const auto* index = std::get_if<std::size_t>(&step)) {
          found = walk->is_array() && *index < walk->size();
          if (found) node = &(*walk)[*index];
        } else {
          auto it = walk->is_object() ? walk->find(std::get<std::string>(step)) : walk->end();
          found = walk->is_object() && it != walk->end();
          if (found) node = &it.value();
        }
        if (!found) break;
      }
      if (!found || (node != nullptr && !node->is_object()) || (node == nullptr && !root_.is_object())) continue;
      auto& keys = out[node];
      keys.push_back(key);
    }
    return out;
  }

 private:
  using Step = std::variant<std::string, std::size_t>;

  // Our writers and comparisons walk a value recursively; a text nested
  // thousands of levels deep must fail here instead of exhausting the stack later.
  bool too_deep() {
    // The container about to open counts as one more level, so at most kMaxJsonDepth - 1
    // containers can be open at once. The flag lets the caller tell this stop from a syntax error.
    if (stack_.size() + 1 < kMaxJsonDepth) return false;
    depth_exceeded_ = true;
    return true;
  }

  // Places a value in the tree and returns its address; containers that start here
  // extend the path so that repeated keys below can be located later.
  template <class V>
  JsonValue* handle_value(V&& v) {
    JsonValue* placed = nullptr;
    bool container = false;
    // Must be worked out before the value is forwarded below, as a moved-from JsonValue no longer
    // shows its kind. Scalars add no path step because no key can repeat inside them.
    if constexpr (std::is_same_v<std::decay_t<V>, JsonValue>) container = v.is_object() || v.is_array();
    if (stack_.empty()) {
      // Parentheses matter in these constructions: with braces the library may take the value as a
      // one-element list and build an array around it.
      root_ = JsonValue(std::forward<V>(v));
      placed = &root_;
      return placed;
    }
    JsonValue* parent = stack_.back();
    if (parent->is_array()) {
      // The size before the append is the index the new element will have.
      if (container) path_.emplace_back(parent->size());
      parent->push_back(JsonValue(std::forward<V>(v)));
      placed = &parent->back();
    } else {
      if (container) path_.emplace_back(current_key_);
      *pending_key_ = JsonValue(std::forward<V>(v));
      placed = pending_key_;
    }
    return placed;
  }

  // Refers to the caller's value, which must outlive the builder and stay in place until
  // duplicates() has run.
  JsonValue& root_;
  // The open containers, outermost first; the last one receives the next value or key.
  std::vector<JsonValue*> stack_;
  // Steps from the root to the innermost open container: a key for an object member, an index for
  // an array element.
  std::vector<Step> path_;
  // The member slot that key() made for the value to follow; handle_value writes through it when
  // the parent is an object.
  JsonValue* pending_key_ = nullptr;
  std::string current_key_;
  // (path from the root to the object, repeated key); ordered so that everything
  // below one path can be dropped as one range.
  std::set<std::pair<std::vector<Step>, std::string>> pending_;
  std::string error_;
  bool depth_exceeded_ = false;
};

// Removes the library's bracketed tag and sorts the error by its wording: a text with "; expected
// end of input" means a complete value was followed by something more, as in "1 2". The kind
// therefore depends on the library's message text.
JsonError syntax_error(const std::string& what) {
  // The library's texts start with "[json.exception.parse_error.101] parse error at ...".
  std::string_view text = what;
  if (auto pos = text.find("] "); text.starts_with("[json.exception") && pos != std::string_view::npos)
    text.remove_prefix(pos + 2);
  JsonError e;
  e.kind = text.find("; expected end of input") != std::string_view::npos ? JsonErrorKind::TrailingCharacters
                                                                          : JsonErrorKind::Syntax;
  e.message =
      e.kind == JsonErrorKind::TrailingCharacters ? fmt::format("trailing characters: {}", text) : std::string(text);
  return e;
}

// The indent must not be negative, since the cast would turn it into an enormous count.
void write_newline_indent(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent), ' ');
}

template <class Int>
void append_integer(std::string& out, Int value) {
  // The longest 64-bit decimals take 20 characters, sign included, so the conversion always fits
  // and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// Serves both the sorted and the ordered value type, and writes members in whatever order the
// object iterates. The opening bracket goes where the output stands; only the lines after it are
// indented, items by indent + 2 and the closing bracket by indent. Empty containers stay on one
// line even in pretty form.
template <class J>
void write_value(std::string& out, const J& v, int indent, bool pretty) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded: out += "null"; return;
    case value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    // Reads the stored integer in place through its exact type, so signed and unsigned values both
    // keep their full range.
    case value_t::number_integer: append_integer(out, *v.template get_ptr<const std::int64_t*>()); return;
    case value_t::number_unsigned: append_integer(out, *v.template get_ptr<const std::uint64_t*>()); return;
    case value_t::number_float: out += float_text(v.template get<double>()); return;
    case value_t::string: append_json_string(out, v.template get_ref<const std::string&>()); return;
    case value_t::binary: {
      // Never produced by our readers; written as a list of byte values.
      J bytes = J::array();
      for (auto b : v.get_binary()) bytes.push_back(static_cast<std::uint64_t>(b));
      write_value(out, bytes, indent, pretty);
      return;
    }
    case value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.template get_ref<const typename J::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) write_newline_indent(out, indent + 2);
        write_value(out, item, indent + 2, pretty);
      }
      if (pretty) write_newline_indent(out, indent);
      out.push_back(']');
      return;
    }
    case value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : v.template get_ref<const typename J::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) write_newline_indent(out, indent + 2);
        append_json_string(out, key);
        out += pretty ? ": " : ":";
        write_value(out, value, indent + 2, pretty);
      }
      if (pretty) write_newline_indent(out, indent);
      out.push_back('}');
      return;
    }
  }
}

// Rebuilds the tree node by node, because the two value types store objects differently. Integer
// kinds are kept apart, so an unsigned value above the signed range survives. The recursion goes
// as deep as the value is nested.
template <class To, class From>
To convert(const From& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::object: {
      To out = To::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = convert<To>(it.value());
      return out;
    }
    case value_t::array: {
      To out = To::array();
      for (const auto& item : v) out.push_back(convert<To>(item));
      return out;
    }
    case value_t::null:
    case value_t::discarded: return To(nullptr);
    case value_t::boolean: return To(v.template get<bool>());
    case value_t::number_integer: return To(v.template get<std::int64_t>());
    case value_t::number_unsigned: return To(v.template get<std::uint64_t>());
    case value_t::number_float: return To(v.template get<double>());
    case value_t::string: return To(v.template get_ref<const std::string&>());
    case value_t::binary: return To::binary(v.get_binary());
  }
  return To(nullptr);
}

}  // namespace

// Repeats are found by the address of the node itself, so the object must be the one inside the
// parsed document; a copy has another address and yields an empty list. The root is looked up
// under nullptr. The span points into the duplicates map and is valid only while that map is kept
// unchanged.
std::span<const std::string> ReadContext::duplicates_of(const JsonValue& object) const {
  if (duplicates == nullptr) return {};
  auto it = duplicates->find(&object == root ? nullptr : &object);
  if (it == duplicates->end()) return {};
  return it->second;
}

JsonResult<JsonDocument> parse_json_document(std::string_view text) {
  JsonDocument doc;
  DocumentBuilder builder(doc.value);
  // The last two arguments make the parser demand the end of input after the value and reject
  // comments.
  bool ok = JsonValue::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) {
    // Tested first because a depth stop leaves the builder with no error text for syntax_error to
    // work on.
    if (builder.depth_exceeded())
      return std::unexpected(
          JsonError{JsonErrorKind::Syntax,
                    fmt::format("recursion limit exceeded (more than {} nested levels)", kMaxJsonDepth - 1)});
    return std::unexpected(syntax_error(builder.error()));
  }
  // Resolved only after parsing, when arrays have stopped growing and node addresses are final.
  // Returning the document moves the top-level value but leaves the nested nodes where they are.
  doc.duplicates = builder.duplicates();
  return doc;
}

// For callers that do not care about repeated keys: the list is dropped, and the last value of
// such a key stands.
JsonResult<JsonValue> parse_json(std::string_view text) {
  auto doc = parse_json_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::move(doc->value);
}

std::string write_compact(const JsonValue& value) {
  std::string out;
  append_compact(out, value);
  return out;
}
std::string write_compact(const OrderedJson& value) {
  std::string out;
  write_value(out, value, 0, false);
  return out;
}
std::string write_pretty(const JsonValue& value) {
  std::string out;
  write_value(out, value, 0, true);
  return out;
}
std::string write_pretty(const OrderedJson& value) {
  std::string out;
  write_value(out, value, 0, true);
  return out;
}
// Starts inside text already written: indent is the column of the line that holds the value, so
// nested lines fit the surrounding layout.
void append_pretty(std::string& out, const JsonValue& value, int indent) { write_value(out, value, indent, true); }
void append_compact(std::string& out, const JsonValue& value) { write_value(out, value, 0, false); }

// Lays out a double so that it reads back as the same value and still looks like a float: whole
// numbers keep ".0", and zero gives "0.0" or "-0.0". NaN and the infinities have no JSON form and
// become "null".
std::string float_text(double value) {
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits in scientific form, e.g. "1.2345e+02", then laid out:
  // plain decimals for exponents that stay within 16 digits, exponent form otherwise.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  // from_chars does not accept a leading plus sign, and without this step the exponent would stay
  // 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // position of the decimal point from the first digit
  const int k = kk - length;  // exponent of the last digit
  // Whole numbers: 1000 arrives as "1e+03", giving digits "1", kk 4 and k 3, so three zeros are
  // added for "1000.0". The limit falls between 1e15, written in full, and 1e16, which keeps its
  // exponent.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    // The exponent belongs to a single leading digit, hence kk - 1: 1.5e20 has kk 21 and is
    // written "1.5e20".
    fmt::format_to(std::back_inserter(out), "e{}", kk - 1);
  }
  return out;
}

// Escapes only the quote, the backslash and control characters below 0x20. Bytes from 0x80 up pass
// unchanged, so UTF-8 text is neither rewritten nor checked.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs that need no escape are copied whole.
  static constexpr auto kEscaped = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = table['\\'] = true;
    return table;
  }();
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && !kEscaped[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    // Nothing is left to escape; reading text[run] here would go past the end.
    if (run == text.size()) break;
    i = run + 1;
    const auto c = static_cast<unsigned char>(text[run]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:  // the other control characters
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

// Stricter than numeric equality: the integer 1 and the float 1.0 differ, at any depth. Floats
// compare with ==, so 0.0 matches -0.0 and NaN does not match itself.
bool json_identical(const JsonValue& a, const JsonValue& b) {
  using nlohmann::detail::value_t;
  // Scalars of one kind, the common case, straight from their storage.
  if (a.type() == b.type()) {
    switch (a.type()) {
      case value_t::number_integer: return *a.get_ptr<const std::int64_t*>() == *b.get_ptr<const std::int64_t*>();
      case value_t::number_unsigned: return *a.get_ptr<const std::uint64_t*>() == *b.get_ptr<const std::uint64_t*>();
      case value_t::number_float: return *a.get_ptr<const double*>() == *b.get_ptr<const double*>();
      case value_t::boolean: return *a.get_ptr<const bool*>() == *b.get_ptr<const bool*>();
      case value_t::null: return true;
      default: break;
    }
  }
  const bool a_float = a.is_number_float();
  const bool b_float = b.is_number_float();
  if (a.is_number() && b.is_number()) {
    if (a_float != b_float) return false;
    if (a_float) return a.get<double>() == b.get<double>();
    // Integers by value, whichever sign kind holds them (nlohmann's == would
    // take the largest unsigned for -1).
    const bool a_unsigned = a.is_number_unsigned();
    const bool b_unsigned = b.is_number_unsigned();
    if (a_unsigned == b_unsigned)
      return a_unsigned ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                        : a.get<std::int64_t>() == b.get<std::int64_t>();
    // One signed and one unsigned value remain here. The sign is tested before the cast, because
    // -1 would otherwise turn into 18446744073709551615 and match it; a signed 5 and an unsigned 5
    // are equal.
    const auto s = (a_unsigned ? b : a).get<std::int64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == (a_unsigned ? a : b).get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_identical(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Objects of this type iterate in key order, so equal objects have the same key at each
    // position and one pass in step is enough. The size check above keeps ib from running past its
    // end.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !json_identical(ia.value(), ib.value())) return false;
    return true;
  }
  return a == b;
}

// A scalar counts 0, an empty array or object 1, and [[1]] counts 2.
std::size_t json_nesting(const JsonValue& value) {
  // Recursion is bounded: values are parsed under kMaxJsonDepth.
  if (!value.is_structured()) return 0;
  std::size_t inner = 0;
  for (const auto& v : value) inner = std::max(inner, json_nesting(v));
  return inner + 1;
}

namespace {

// Calls opened(depth, offset) at each '[' or '{' of JSON text, strings passed
// over, with the depth it opens; stops where opened gives false.
template <class Opened>
void walk_nesting(std::string_view text, Opened opened) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the character after a backslash, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (!opened(++depth, i)) return;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace

// Counts as json_nesting does for valid text: [1,{"a":"["}] gives 2, because the bracket inside
// the string is passed over.
std::size_t json_text_nesting(std::string_view text) {
  std::size_t deepest = 0;
  walk_nesting(text, [&](std::size_t depth, std::size_t) {
    deepest = std::max(deepest, depth);
    return true;
  });
  return deepest;
}

// Gives the offset of the first bracket that opens the wanted depth, or the text's length if none
// does. For "[1,[2]]" and depth 2 the offset is 3.
std::size_t json_text_depth_at(std::string_view text, std::size_t depth) {
  std::size_t at = text.size();
  walk_nesting(text, [&](std::size_t opened, std::size_t offset) {
    if (opened < depth) return true;
    at = offset;
    return false;
  });
  return at;
}

OrderedJson to_ordered(const JsonValue& value) { return convert<OrderedJson>(value); }
JsonValue to_sorted(const OrderedJson& value) { return convert<JsonValue>(value); }

// Maps NaN and the infinities to null, in line with float_text, so the value in memory agrees with
// its written form.
OrderedJson json_number(double value) {
  if (!std::isfinite(value)) return OrderedJson(nullptr);
  return OrderedJson(value);
}

// Scalars are shown with their value and containers by kind only, which keeps messages short for
// large values. Strings go through the JSON escaper, so control characters cannot break up a
// message.
std::string describe_json_value(const JsonValue& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded: return "null";
    case value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case value_t::string: {
      std::string s = "string ";
      append_json_string(s, value.get_ref<const std::string&>());
      return s;
    }
    case value_t::array: return "sequence";
    case value_t::object: return "map";
    case value_t::binary: return "byte array";
  }
  return "value";
}

JsonError invalid_type(const JsonValue& value, std::string_view expected) {
  return {JsonErrorKind::InvalidType,
          fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected)};
}
JsonError invalid_value(const JsonValue& value, std::string_view expected) {
  return {JsonErrorKind::InvalidValue,
          fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected)};
}
JsonError invalid_length(std::size_t length, std::string_view expected) {
  return {JsonErrorKind::InvalidLength, fmt::format("invalid length {}, expected {}", length, expected)};
}
JsonError missing_field(std::string_view key) {
  return {JsonErrorKind::MissingField, fmt::format("missing field `{}`", key)};
}
JsonError duplicate_field(std::string_view key) {
  return {JsonErrorKind::DuplicateField, fmt::format("duplicate field `{}`", key)};
}
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    fmt::format_to(std::back_inserter(list), "`{}`", names[i]);
  }
  return {JsonErrorKind::UnknownVariant, names.empty()
                                             ? fmt::format("unknown variant `{}`, there are no variants", name)
                                             : fmt::format("unknown variant `{}`, expected one of {}", name, list)};
}

JsonResult<std::string> read_string(const JsonValue& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

JsonResult<bool> read_bool(const JsonValue& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// A number outside 0 to max gives InvalidValue, while any other kind gives InvalidType; that
// includes floats, so 5.0 is refused. The signed branch tests for negatives before its cast, as -1
// would become a huge unsigned number.
JsonResult<std::uint64_t> read_unsigned(const JsonValue& value, std::uint64_t max, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > max) return std::unexpected(invalid_value(value, expected));
    return v;
  }
  if (value.is_number_integer()) {  // signed kind: values built in code, or negative ones
    auto v = value.get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return std::unexpected(invalid_value(value, expected));
    return static_cast<std::uint64_t>(v);
  }
  return std::unexpected(invalid_type(value, expected));
}

JsonResult<std::uint32_t> read_u32(const JsonValue& value) {
  auto r = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::uint32_t>(*r);
}

JsonResult<std::uint64_t> read_u64(const JsonValue& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// The parser stores non-negative integers as unsigned, so that kind has to be accepted here too,
// up to the signed maximum.
JsonResult<std::int64_t> read_i64(const JsonValue& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid_value(value, "i64"));
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}

// Integers are accepted and converted; beyond 2^53 the result may be rounded.
JsonResult<double> read_f64(const JsonValue& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

// Returns a deep copy. Its nodes have new addresses, so repeats recorded for the original are not
// found through it.
JsonResult<JsonValue> read_object(const JsonValue& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  return value;
}

// The first member that is not a string fails the whole read, and no partial map is returned.
JsonResult<std::map<std::string, std::string, std::less<>>> read_string_map(const JsonValue& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, std::string, std::less<>> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string()) return std::unexpected(invalid_type(it.value(), "a string"));
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

// Accepts a plain name or an object with that name as its single key and null as its value, such
// as {"Poll": null}. The result is the position in names, so the order of that list must agree
// with how the caller maps the index.
JsonResult<std::size_t> read_enum_name(const JsonValue& value, std::span<const std::string_view> names,
                                       std::string_view enum_description) {
  auto find = [&](std::string_view name) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(unknown_variant(name, names));
  };
  if (value.is_string()) return find(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1)
      return std::unexpected(
          JsonError{JsonErrorKind::InvalidValue, "invalid value: map, expected map with a single key"});
    auto it = value.begin();
    auto index = find(it.key());
    if (!index) return index;
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
    return index;
  }
  return std::unexpected(invalid_type(value, enum_description));
}

// The reader keeps pointers to the shape and to the members of the value, so both must outlive it
// and the value must not change meanwhile. An object is matched by key, and unknown keys are
// ignored even when repeated. An array is matched by position: a short one leaves the later slots
// null, a long one is an error.
JsonResult<RecordReader> RecordReader::open(const JsonValue& value, const ReadContext& ctx, const RecordShape& shape) {
  RecordReader r;
  // Set before anything can fail, because description() reads the name through it for the type
  // error at the end.
  r.shape_ = &shape;
  r.slots_.assign(shape.keys.size(), nullptr);
  if (value.is_object()) {
    for (const auto& dup : ctx.duplicates_of(value)) {
      for (auto key : shape.keys)
        if (key == dup) return std::unexpected(duplicate_field(key));
    }
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
      auto it = value.find(shape.keys[i]);
      if (it != value.end()) r.slots_[i] = &it.value();
    }
    return r;
  }
  if (value.is_array()) {
    r.array_form_ = true;
    if (value.size() > shape.keys.size())
      return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < value.size(); ++i) r.slots_[i] = &value[i];
    return r;
  }
  return std::unexpected(invalid_type(value, r.description()));
}

// Reports the first required slot left empty, so shape.required needs an entry for each key. A
// member that is present with a JSON null counts as filled. In array form the index of the empty
// slot is given as the length.
std::optional<JsonError> RecordReader::finish() const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i] != nullptr || !shape_->required[i]) continue;
    if (array_form_) return invalid_length(i, array_description());
    return missing_field(shape_->keys[i]);
  }
  return std::nullopt;
}

std::string RecordReader::description() const { return fmt::format("{}{}", shape_->description_prefix, shape_->name); }

std::string RecordReader::array_description() const {
  return fmt::format("{}{} with {} elements", shape_->description_prefix, shape_->name, shape_->keys.size());
}

}  // namespace korvidane::core
