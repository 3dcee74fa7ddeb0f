/*
 * Walks JSON text by hand and records where members, elements and arrays lie as byte spans,
 * without building their values. Walk is a cursor that checks the grammar as it moves and keeps
 * the first error; array_layout and value_layout drive it and fill in the spans. The scan
 * functions at the end start a Walk at the right nesting depth, return its error as text, and
 * reject anything but whitespace after the value. Spans and error positions count from the
 * caller's base, so a piece of a file can be scanned with positions that hold for the whole file.
 */
#include "host/json_layout.hpp"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "core/json.hpp"
#include "host/array_skip.hpp"

namespace korvidane::host {

namespace {

// A hand-written walk, not the JSON library: the point is to pass over the
// large arrays of a file without building anything for their values.
class Walk {
 public:
  // The walk only points into the text, which must outlive it and every raw key taken from it.
  Walk(std::string_view text, std::uint64_t base, const FileText* file = nullptr)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), base_(base), file_(file) {}

  // Position with the base added, for spans and messages; offset() is the position within the
  // text, for indexing. With base 1000 and the cursor five bytes in, at() is 1005 and offset() is
  // 5.
  std::uint64_t at() const noexcept { return base_ + static_cast<std::uint64_t>(p_ - begin_); }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  bool failed() const noexcept { return !error_.empty(); }
  const std::string& error() const noexcept { return error_; }
  bool at_end() const noexcept { return p_ == end_; }
  // Gives NUL at the end so that callers can compare without a bounds check. A NUL byte in the
  // text looks the same, which is why the error paths test p_ against end_ to tell the two apart.
  char peek() const noexcept { return p_ < end_ ? *p_ : '\0'; }

  // Keeps only the first error, the one nearest the cause, and returns false so that callers can
  // pass the failure straight on.
  bool fail(std::string_view what) {
    if (error_.empty()) error_ = fmt::format("{} at byte {}", what, at());
    return false;
  }
  bool fail_at(std::size_t offset, std::string_view what) {
    if (error_.empty()) error_ = fmt::format("{} at byte {}", what, base_ + offset);
    return false;
  }

  std::string_view text() const noexcept { return std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)); }
  void jump(std::size_t offset) noexcept { p_ = begin_ + offset; }
  // The file the text is also in, or null.
  const FileText* file() const noexcept { return file_; }

  void skip_ws() {
    // Pretty files are mostly indentation: eight spaces at a time first.
    while (end_ - p_ >= 8) {
      // Copied with memcpy because p_ may be unaligned. All eight bytes of the pattern are equal,
      // so byte order does not matter. With 19 spaces, two rounds pass 16 and the byte loop below
      // takes the other three.
      std::uint64_t word;
      std::memcpy(&word, p_, 8);
      if (word != 0x2020202020202020ULL) break;
      p_ += 8;
    }
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool expect(char c) {
    if (p_ >= end_ || *p_ != c) return fail(p_ >= end_ ? "unexpected end" : fmt::format("expected '{}'", c));
    ++p_;
    return true;
  }

  // A string at p_ (which is '"'); `raw` gets the bytes between the quotes.
  bool string(std::string_view* raw = nullptr) {
    // The content starts after the opening quote. Escapes are checked but not decoded, so raw
    // still holds them as written.
    const char* start = ++p_;
    for (;;) {
      // Plain ASCII text runs until a quote, a backslash or a control byte.
      while (p_ < end_) {
        // The cast keeps bytes from 0x80 up from being negative, which would make them pass for
        // control characters.
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ >= end_) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (raw) *raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
  }

  // The first byte decides the kind. A scalar ends where its grammar ends, and what follows is
  // left to the caller: in "12x" the walk stops at the x, which the caller then finds in place of
  // a comma or a closing bracket.
  bool scalar() {
    const char c = peek();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return fail(p_ >= end_ ? "unexpected end" : "unexpected character");
  }

  // Any value at p_, `depth` containers deep already.
  bool value(std::size_t depth) {
    const char c = peek();
    if (c == '"') return string();
    // Strings and scalars are done here, so the stack is only needed for containers.
    if (c != '{' && c != '[') return scalar();
    // Containers without recursion: a stack of what each open one is.
    std::string stack;
    for (;;) {
      // A value starts at p_.
      const char v = peek();
      if (v == '{' || v == '[') {
        // Counts the containers around the value, those open on the stack and the one about to
        // open. At depth 2 with two open, the next one makes 5, which must stay below the limit.
        if (depth + stack.size() + 1 >= core::kMaxJsonDepth) return fail("nested too deep");
        stack.push_back(v);
        ++p_;
        skip_ws();
        const char close = v == '{' ? '}' : ']';
        // An empty container is complete at once and goes on to the code after a value. A filled
        // one goes round again with p_ at its first value, which in an object means after the key.
        if (peek() == close) {
          ++p_;
          stack.pop_back();
        } else {
          if (v == '{' && !member_key()) return false;
          continue;
        }
      } else if (v == '"') {
        if (!string()) return false;
      } else if (!scalar()) {
        return false;
      }
      // After a value: close what ends here, or go on to the next value.
      for (;;) {
        // The outermost container has closed. p_ is left right behind it, before any whitespace,
        // because callers take this position as the end of the span.
        if (stack.empty()) return true;
        skip_ws();
        const char n = peek();
        if (n == ',') {
          ++p_;
          skip_ws();
          // A comma must be followed by another item: in an object the missing name fails here,
          // and in an array the closing bracket fails as a value in the next round.
          if (stack.back() == '{' && !member_key()) return false;
          break;
        }
        // The bracket must match the innermost open container, so "[1}" is refused.
        if ((n == '}' && stack.back() == '{') || (n == ']' && stack.back() == '[')) {
          ++p_;
          stack.pop_back();
          continue;
        }
        return fail(p_ >= end_ ? "unexpected end" : "expected ',' or the end of the container");
      }
    }
  }

  // `"key"` and the colon, leaving p_ at the member's value.
  bool member_key(std::string_view* raw = nullptr) {
    if (peek() != '"') return fail("expected a member name");
    if (!string(raw)) return false;
    skip_ws();
    if (!expect(':')) return false;
    skip_ws();
    return true;
  }

 private:
  bool literal(std::string_view word) {
    // The length is tested first so that memcmp cannot read past the end of the text.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return fail("invalid literal");
    p_ += word.size();
    return true;
  }

  // Passes over a run of digits and is false when there is none, which rejects "-", "1." and "1e".
  bool digits() {
    const char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != s;
  }

  bool number() {
    if (peek() == '-') ++p_;
    // A leading zero stands alone: "01" ends after the 0, and the 1 is left for the caller to
    // refuse.
    if (peek() == '0') {
      ++p_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (peek() == '.') {
      ++p_;
      if (!digits()) return fail("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!digits()) return fail("invalid number");
    }
    return true;
  }

  // Returns the value of four hex digits, or a negative number. On failure p_ still moves when
  // four bytes are there: for "12G4" it ends behind the G.
  int hex4() {
    const int v = json_hex4(text(), offset());
    if (v >= 0) {
      p_ += 4;
    } else if (end_ - p_ >= 4) {
      // Past the first byte that is no hex digit, where the error is reported.
      while (std::isxdigit(static_cast<unsigned char>(*p_))) ++p_;
      ++p_;
    }
    return v;
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ >= end_) return fail("unterminated string");
    const char c = *p_++;
    // strchr also finds the terminating NUL of its list, so a NUL byte after the backslash has to
    // be ruled out separately.
    if (std::strchr("\"\\/bfnrt", c) != nullptr && c != '\0') return true;
    if (c != 'u') return fail("invalid escape");
    const int unit = hex4();
    if (unit < 0) return fail("invalid \\u escape");
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone low surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone high surrogate");
      p_ += 2;
      const int low = hex4();
      // A negative result for bad hex digits is below 0xDC00 too, so this one test covers both
      // cases.
      if (low < 0xDC00 || low > 0xDFFF) return fail("invalid surrogate pair");
    }
    return true;
  }

  bool utf8_sequence() {
    const std::size_t n = utf8_sequence_length(text(), offset());
    if (n == 0) return fail("invalid UTF-8");
    p_ += n;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::uint64_t base_;
  const FileText* file_;
  std::string error_;
};

std::string decode_key(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted += '"';
  quoted += raw;
  quoted += '"';
  auto parsed = core::parse_json(quoted);
  return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string(raw);
}

// The elements of the array at p_, `depth` containers deep (the array not counted).
bool array_layout(Walk& w, std::size_t depth, ArrayLayout& out) {
  if (depth + 1 >= core::kMaxJsonDepth) return w.fail("nested too deep");
  // Spans run from the first byte to one past the last. For "[10, 20, 30]" at base 0 the array is
  // 0 to 12, the first element 1 to 3, the last 9 to 11, and the count is 3.
  out.span.begin = w.at();
  w.expect('[');
  w.skip_ws();
  if (w.peek() == ']') {
    w.expect(']');
    out.span.end = w.at();
    return true;
  }
  const std::uint64_t first = w.at();
  if (!w.value(depth + 1)) return false;
  out.count = 1;
  // With a single element, first and last are the same span.
  out.first = out.last = ByteSpan{first, w.at()};
  w.skip_ws();
  if (w.peek() != ']') {
    if (!w.expect(',')) return false;
    // The elements after the first are passed over by blocks, and the last
    // one is then walked in full, so that the array's two ends are checked as
    // closely as its first element.
    auto rest = w.file() != nullptr ? skip_array_rest(w.text(), *w.file(), w.offset(), depth + 1)
                                    : skip_array_rest(w.text(), w.offset(), depth + 1);
    // The skip reports its position within the text, and fail_at adds the base.
    if (!rest) return w.fail_at(rest.error().at, rest.error().what);
    // The comma after the first element is already consumed, so the 1 stands for the element
    // behind it and each further comma adds one more: three elements leave one comma, and 1 + 1 +
    // 1 is 3.
    out.count += 1 + rest->commas;
    // With two elements there is no further comma, and p_ already stands before the last one.
    if (rest->commas != 0) w.jump(rest->last_comma + 1);
    w.skip_ws();
    const std::uint64_t last = w.at();
    if (!w.value(depth + 1)) return false;
    out.last = ByteSpan{last, w.at()};
    w.skip_ws();
    // The last element must end right at the bracket where the skip saw the array close; the end
    // it reports is one past that bracket.
    if (w.offset() + 1 != rest->end) return w.fail("expected ',' or the end of the container");
  }
  w.expect(']');
  out.span.end = w.at();
  return true;
}

// The value at p_, `depth` containers deep: an object lists its members and
// the layouts of the arrays among them.
bool value_layout(Walk& w, std::size_t depth, ValueLayout& out) {
  out.span.begin = w.at();
  if (w.peek() != '{') {
    // A value that is itself an array is only marked as one and gets its span; count, first and
    // last are recorded just for arrays that are members of an object.
    out.is_array = w.peek() == '[';
    if (!w.value(depth)) return false;
    out.span.end = w.at();
    return true;
  }
  if (depth + 1 >= core::kMaxJsonDepth) return w.fail("nested too deep");
  out.is_object = true;
  w.expect('{');
  w.skip_ws();
  if (w.peek() == '}') {
    w.expect('}');
    out.span.end = w.at();
    return true;
  }
  for (;;) {
    std::string_view raw;
    if (!w.member_key(&raw)) return false;
    // The reference holds until the next emplace_back, so it must not be used beyond this round.
    MemberLayout& m = out.members.emplace_back();
    m.key = decode_key(raw);
    m.value.begin = w.at();
    if (w.peek() == '[') {
      m.is_array = true;
      if (!array_layout(w, depth + 1, m.array)) return false;
    } else if (!w.value(depth + 1)) {
      return false;
    }
    m.value.end = w.at();
    w.skip_ws();
    if (w.peek() == ',') {
      w.expect(',');
      w.skip_ws();
      continue;
    }
    if (!w.expect('}')) return false;
    out.span.end = w.at();
    return true;
  }
}

}  // namespace

std::expected<std::vector<TopMemberLayout>, std::string> scan_object_file(std::string_view text, std::uint64_t base,
                                                                          const FileText* file) {
  Walk w(text, base, file);
  std::vector<TopMemberLayout> out;
  w.skip_ws();
  if (w.peek() != '{') return std::unexpected(std::string("not a JSON object"));
  w.expect('{');
  w.skip_ws();
  if (w.peek() == '}') {
    w.expect('}');
  } else {
    for (;;) {
      std::string_view raw;
      if (!w.member_key(&raw)) return std::unexpected(w.error());
      TopMemberLayout& m = out.emplace_back();
      m.key = decode_key(raw);
      m.value.begin = w.at();
      if (w.peek() == '[') {
        m.is_array = true;
        w.expect('[');
        w.skip_ws();
        if (w.peek() == ']') {
          w.expect(']');
        } else {
          for (;;) {
            // The elements of a top-level array are each laid out, at depth 2 for the file's
            // object and the array around them.
            if (!value_layout(w, 2, m.elements.emplace_back())) return std::unexpected(w.error());
            w.skip_ws();
            if (w.peek() == ',') {
              w.expect(',');
              w.skip_ws();
              continue;
            }
            if (!w.expect(']')) return std::unexpected(w.error());
            break;
          }
        }
      } else if (!w.value(1)) {
        return std::unexpected(w.error());
      }
      m.value.end = w.at();
      w.skip_ws();
      if (w.peek() == ',') {
        w.expect(',');
        w.skip_ws();
        continue;
      }
      if (!w.expect('}')) return std::unexpected(w.error());
      break;
    }
  }
  w.skip_ws();
  if (!w.at_end()) return std::unexpected(fmt::format("text after the object at byte {}", w.at()));
  return out;
}

// Starts at depth 2, like an element in scan_object_file, so an element scanned by itself meets
// the same nesting limit.
std::expected<ValueLayout, std::string> scan_value(std::string_view text, std::uint64_t base, const FileText* file) {
  Walk w(text, base, file);
  ValueLayout out;
  w.skip_ws();
  if (!value_layout(w, 2, out)) return std::unexpected(w.error());
  w.skip_ws();
  if (!w.at_end()) return std::unexpected(fmt::format("text after the value at byte {}", w.at()));
  return out;
}

std::expected<ArrayLayout, std::string> scan_array(std::string_view text, std::uint64_t base) {
  Walk w(text, base);
  ArrayLayout out;
  w.skip_ws();
  if (w.peek() != '[') return std::unexpected(std::string("not a JSON array"));
  // The array counts as the outermost container here, hence depth 0.
  if (!array_layout(w, 0, out)) return std::unexpected(w.error());
  w.skip_ws();
  if (!w.at_end()) return std::unexpected(fmt::format("text after the array at byte {}", w.at()));
  return out;
}

// Returns the number of bytes the value takes, and text may follow it: {"a":1},x gives 7. Leading
// whitespace is not skipped, so the value must start at the first byte.
std::expected<std::size_t, std::string> skip_json_value(std::string_view text, std::size_t depth) {
  Walk w(text, 0);
  if (!w.value(depth)) return std::unexpected(w.error());
  return w.offset();
}

}  // namespace korvidane::host
