/*
 * Writes and reads .NET binary XML, a run of records that each start with a type byte. The writer
 * appends records to one buffer in call order and does not track open elements. The reader turns a
 * document into a flat list of events, resolving dictionary ids on the way, and keeps the events
 * read before an error. Inside it, failures travel as a ParseFailure exception, which
 * parse_nbfx_checked() turns into an error text and position. Text records use the low bit of the
 * type byte to say that the enclosing element ends as well, which both halves depend on.
 */
#include "wcf/nettcp/nbfx.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

#include "core/wire.hpp"
#include "wcf/nettcp/static_dictionary.hpp"
#include "wcf/nettcp/utf.hpp"

namespace korvidane::wcf {

// ---- writer ----------------------------------------------------------------

void NbfxWriter::write_mbint(std::uint32_t value) { core::WireWriter(out_).varint(value); }

// The length prefix counts bytes, not characters.
void NbfxWriter::write_nbfx_string(std::string_view text) {
  write_mbint(static_cast<std::uint32_t>(text.size()));
  out_.insert(out_.end(), text.begin(), text.end());
}

void NbfxWriter::write_end_element() { out_.push_back(0x01); }

// An element without a prefix, which therefore takes the default namespace in force.
void NbfxWriter::write_short_element(std::string_view name) {
  out_.push_back(0x40);
  write_nbfx_string(name);
}

void NbfxWriter::write_prefix_element(char letter, std::string_view name) {
  if (letter < 'a' || letter > 'z') throw std::logic_error("prefix element letter outside a..z");
  // The prefix letter is folded into the type byte: 's' is 18 after 'a', so it gives 0x5E + 18 =
  // 0x70. Only the 26 lower-case letters have such a byte, hence the check above.
  out_.push_back(static_cast<std::uint8_t>(0x5E + (letter - 'a')));
  write_nbfx_string(name);
}

// Must directly follow an element's start, as must the other attribute writers: an attribute
// attaches to the element just opened.
void NbfxWriter::write_short_xmlns(std::string_view ns) {
  out_.push_back(0x08);
  write_nbfx_string(ns);
}

void NbfxWriter::write_prefixed_xmlns(std::string_view prefix, std::string_view ns) {
  out_.push_back(0x09);
  write_nbfx_string(prefix);
  write_nbfx_string(ns);
}

// The value may have at most 255 bytes; a longer one throws after the name has been written, and
// leaves the buffer with half a record.
void NbfxWriter::write_short_attribute(std::string_view name, std::string_view value) {
  out_.push_back(0x04);
  write_nbfx_string(name);
  write_chars8_text(value);
}

void NbfxWriter::write_must_understand() {
  // Prefix s, giving 0x26 + 18 = 0x38. The prefix must already be bound to the SOAP namespace by
  // an enclosing element.
  out_.push_back(0x26 + ('s' - 'a'));
  write_nbfx_string("mustUnderstand");
  // A text of length one, "1". The type is the even 0x98 because an attribute's value must not end
  // the element.
  out_.insert(out_.end(), {0x98, 0x01, '1'});
}

void NbfxWriter::write_chars8_text(std::string_view text) {
  if (text.size() > 255) throw std::logic_error("text too long for chars8");
  out_.push_back(0x98);
  out_.push_back(static_cast<std::uint8_t>(text.size()));
  out_.insert(out_.end(), text.begin(), text.end());
}

// Writes the text and closes the current element in one record, so no write_end_element() may
// follow for that element.
void NbfxWriter::write_text_end(std::string_view text) {
  if (text.size() <= 255) {
    // The odd types 0x99 and 0x9D are 0x98 and 0x9C with the closing bit set. A text of 255 bytes
    // still takes the one-byte length; one of 300 takes the long form, 9D 2C 01 00 00.
    out_.push_back(0x99);
    out_.push_back(static_cast<std::uint8_t>(text.size()));
  } else {
    out_.push_back(0x9D);
    core::WireWriter(out_).u32le(static_cast<std::uint32_t>(text.size()));
  }
  out_.insert(out_.end(), text.begin(), text.end());
}

// The bytes are not checked, so they must be whole records.
void NbfxWriter::append(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

// ---- reader ----------------------------------------------------------------

std::string guid_wire_text(std::span<const std::uint8_t, 16> b) {
  // The first three groups are little-endian on the wire and are turned round: the bytes 33 22 11
  // 00 print as 00112233. The last eight bytes keep their order.
  return fmt::format(
      "urn:uuid:{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

namespace {

// Thrown within the reader and caught in parse_nbfx_checked(), so it does not leave this code.
struct ParseFailure {
  std::string text;  // XmlError text, without prefix
};

// A cursor over the document that checks the remaining length before it takes fixed-size or
// counted data. It borrows both the document and the dictionary, which must outlive it.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> doc, const SessionDictionary& dict) : in_(doc), dict_(dict) {}

  std::size_t pos() const { return in_.position(); }
  bool at_end() const { return in_.empty(); }

  std::uint8_t byte() {
    if (in_.empty()) throw ParseFailure{"Unexpected end of NBFX buffer"};
    return in_.u8();
  }

  // The span points into the document; nothing is copied.
  std::span<const std::uint8_t> take(std::size_t n) {
    need(n);
    return in_.bytes(n);
  }

  // A little-endian number of n bytes (1, 2, 4 or 8).
  template <class T>
  T little(std::size_t n) {
    need(n);
    switch (n) {
      case 1: return static_cast<T>(in_.u8());
      case 2: return static_cast<T>(in_.u16le());
      case 4: return static_cast<T>(in_.u32le());
      default: return static_cast<T>(in_.u64le());
    }
  }

  // Takes at most five bytes, enough for 32 bits in groups of seven. A number that runs on past
  // them and one cut off by the end of the document get different errors.
  std::uint32_t mbint() {
    const auto value = in_.varint(5);
    if (!in_.ok()) {
      if (in_.error()->over_cap) throw ParseFailure{"Multi-byte int overflow in NBFX"};
      throw ParseFailure{"Unexpected end of NBFX buffer"};
    }
    return static_cast<std::uint32_t>(value);
  }

  std::string inline_string() {
    const std::uint32_t n = mbint();
    return lenient_utf8(take(n));
  }

  std::string dictionary_string() {
    const std::uint32_t id = mbint();
    // The low bit selects the dictionary: id 5 is session entry 2, while id 4 is looked up under 4
    // in the static one.
    if (id & 1) {
      const std::size_t index = id >> 1;
      if (auto s = dict_.at(index)) return std::string(*s);
      // An unknown session id becomes a visible placeholder and the parse goes on; an unknown
      // static id ends it.
      return fmt::format("__session_dict_{}", index);
    }
    if (auto s = static_dictionary_string(id)) return std::string(*s);
    throw ParseFailure{fmt::format("Unknown static dict key {}", id)};
  }

  // A text record whose type byte was already read.
  std::string text_record(std::uint8_t t) {
    // Clears the closing bit, so 0x98 and 0x99 read alike. Acting on that bit is left to the
    // caller.
    const std::uint8_t base = t & 0xFE;
    switch (base) {
      case 0x80: return "0";
      case 0x82: return "1";
      case 0x84: return "false";
      case 0x86: return "true";
      case 0x88: return std::to_string(little<std::int8_t>(1));
      case 0x8A: return std::to_string(little<std::int16_t>(2));
      case 0x8C: return std::to_string(little<std::int32_t>(4));
      case 0x8E: return std::to_string(little<std::int64_t>(8));
      case 0x90: return float_text(std::bit_cast<float>(little<std::uint32_t>(4)));
      case 0x92: return float_text(std::bit_cast<double>(little<std::uint64_t>(8)));
      case 0x94: {
        auto s = take(16);
        // The 16 bytes are shown as 32 hex digits in wire order, not converted to a number. Dates
        // and timespans likewise keep their raw 64-bit value behind a label.
        std::string out = "decimal:";
        for (auto b : s) out += fmt::format("{:02x}", b);
        return out;
      }
      case 0x96: return "datetime:" + std::to_string(little<std::int64_t>(8));
      case 0x98: return lenient_utf8(take(little<std::uint32_t>(1)));
      case 0x9A: return lenient_utf8(take(little<std::uint32_t>(2)));
      case 0x9C: return lenient_utf8(take(little<std::uint32_t>(4)));
      case 0x9E: return base64(take(little<std::uint32_t>(1)));
      case 0xA0: return base64(take(little<std::uint32_t>(2)));
      case 0xA2: return base64(take(little<std::uint32_t>(4)));
      case 0xA8: return {};
      case 0xAA: return dictionary_string();
      case 0xAC:
      case 0xB0: {
        auto s = take(16);
        return guid_wire_text(std::span<const std::uint8_t, 16>(s.data(), 16));
      }
      case 0xAE: return "timespan:" + std::to_string(little<std::int64_t>(8));
      case 0xB2: return std::to_string(little<std::uint64_t>(8));
      case 0xB4: return byte() != 0 ? "true" : "false";
      case 0xB6: {
        // The length counts bytes, so a text of two UTF-16 units has length 4.
        auto s = take(little<std::uint32_t>(1));
        auto u = utf16le_to_utf8(s);
        if (!u) throw ParseFailure{"Invalid UTF-16 in NBFX: " + u.error()};
        return *u;
      }
      case 0xB8: {
        auto s = take(little<std::uint32_t>(2));
        auto u = utf16le_to_utf8(s);
        if (!u) throw ParseFailure{"UTF-16 error: " + u.error()};
        return *u;
      }
      case 0xBC: {
        byte();  // the prefix letter; the text is the name alone
        return dictionary_string();
      }
      // The length of an unknown record is unknown too, so the reader could not find the next one
      // and has to stop.
      default: throw ParseFailure{fmt::format("Unknown text token 0x{:02X} (base=0x{:02X})", t, base)};
    }
  }

  // Reads an attribute's value. The closing bit has no effect here, since only the main loop acts
  // on it.
  std::string value_record() {
    const std::uint8_t t = byte();
    if (t < 0x80 || t > 0xBF)
      throw ParseFailure{fmt::format("Unknown text token 0x{:02X} (base=0x{:02X})", t, t & 0xFE)};
    return text_record(t);
  }

 private:
  template <class F>
  static std::string float_text(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation writes out every digit: the largest double has 309 before the point, and the
    // smallest need well over 300 after it. 400 leaves room for both and the sign.
    char buf[400];
    // Gives the shortest digits that read back as the same value of type F, without an exponent.
    // Because a float is not widened first, 0.1f prints as 0.1.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }

  static std::string base64(std::span<const std::uint8_t> s) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((s.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
      const std::uint32_t v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
      out += kAlphabet[v >> 18];
      out += kAlphabet[(v >> 12) & 63];
      out += kAlphabet[(v >> 6) & 63];
      out += kAlphabet[v & 63];
    }
    // One or two bytes are left over and are padded to four characters. The single byte 0x4D gives
    // v = 0x4D0000, then indices 19 and 16, so "TQ==".
    if (const std::size_t rest = s.size() - i; rest > 0) {
      const std::uint32_t v = (s[i] << 16) | (rest == 2 ? s[i + 1] << 8 : 0);
      out += kAlphabet[v >> 18];
      out += kAlphabet[(v >> 12) & 63];
      out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  }

  void need(std::size_t n) const {
    // Compares with what remains instead of adding to the position, so a huge length from the
    // document cannot overflow the test.
    if (n > in_.remaining()) throw ParseFailure{fmt::format("Need {} bytes, only {} remain", n, in_.remaining())};
  }

  core::WireReader in_;
  const SessionDictionary& dict_;
};

// The reverse of the writer's folding: 0x70 with first 0x5E is 18, so 's'.
char prefix_letter(std::uint8_t t, std::uint8_t first) { return static_cast<char>('a' + (t - first)); }

}  // namespace

// Does not throw for malformed input: the error is set and the events before it are kept. Reaching
// the end with elements still open is not an error, so callers cannot assume balanced events.
NbfxParse parse_nbfx_checked(std::span<const std::uint8_t> doc, const SessionDictionary& dict) {
  NbfxParse out;
  Reader r(doc, dict);
  std::size_t depth = 0;
  std::size_t record = 0;
  try {
    while (!r.at_end()) {
      // Remembers where the record starts, so an error deep inside it is reported at its type
      // byte.
      record = r.pos();
      const std::uint8_t t = r.byte();
      auto open = [&](std::string prefix, std::string name) {
        // Checked before the event is added, so the list never holds an element beyond the limit.
        if (++depth > kMaxNbfxDepth) throw ParseFailure{fmt::format("Elements nested deeper than {}", kMaxNbfxDepth)};
        out.events.push_back(XmlEvent::start(std::move(prefix), std::move(name)));
      };
      auto close = [&] {
        // A surplus end leaves the depth at zero instead of wrapping, but its event is still
        // added.
        if (depth > 0) --depth;
        out.events.push_back(XmlEvent::end());
      };
      if (t == 0x01) {
        close();
      } else if (t == 0x02) {
        // A comment: read to move past it, with no event.
        r.inline_string();
      } else if (t == 0x04) {
        // Name and value are read in separate statements because the order in which function
        // arguments are evaluated is not fixed, and the records must be read in wire order.
        auto name = r.inline_string();
        auto value = r.value_record();
        out.events.push_back(XmlEvent::attribute({}, std::move(name), std::move(value)));
      } else if (t == 0x05) {
        auto prefix = r.inline_string();
        auto name = r.inline_string();
        auto value = r.value_record();
        out.events.push_back(XmlEvent::attribute(std::move(prefix), std::move(name), std::move(value)));
      } else if (t == 0x06) {
        auto name = r.dictionary_string();
        auto value = r.value_record();
        out.events.push_back(XmlEvent::attribute({}, std::move(name), std::move(value)));
      } else if (t == 0x07) {
        auto prefix = r.inline_string();
        auto name = r.dictionary_string();
        auto value = r.value_record();
        out.events.push_back(XmlEvent::attribute(std::move(prefix), std::move(name), std::move(value)));
      } else if (t == 0x08) {
        out.events.push_back(XmlEvent::xmlns({}, r.inline_string()));
      } else if (t == 0x09) {
        auto prefix = r.inline_string();
        // The prefix is already read at this point, so only one read is left among the arguments.
        out.events.push_back(XmlEvent::xmlns(std::move(prefix), r.inline_string()));
      } else if (t == 0x0A) {
        out.events.push_back(XmlEvent::xmlns({}, r.dictionary_string()));
      } else if (t == 0x0B) {
        auto prefix = r.inline_string();
        out.events.push_back(XmlEvent::xmlns(std::move(prefix), r.dictionary_string()));
      } else if (t >= 0x0C && t <= 0x25) {
        auto name = r.dictionary_string();
        auto value = r.value_record();
        out.events.push_back(
            XmlEvent::attribute(std::string(1, prefix_letter(t, 0x0C)), std::move(name), std::move(value)));
      } else if (t >= 0x26 && t <= 0x3F) {
        auto name = r.inline_string();
        auto value = r.value_record();
        out.events.push_back(
            XmlEvent::attribute(std::string(1, prefix_letter(t, 0x26)), std::move(name), std::move(value)));
      } else if (t == 0x40) {
        open({}, r.inline_string());
      } else if (t == 0x41) {
        auto prefix = r.inline_string();
        open(std::move(prefix), r.inline_string());
      } else if (t == 0x42) {
        open({}, r.dictionary_string());
      } else if (t == 0x43) {
        auto prefix = r.inline_string();
        open(std::move(prefix), r.dictionary_string());
      } else if (t >= 0x44 && t <= 0x5D) {
        open(std::string(1, prefix_letter(t, 0x44)), r.dictionary_string());
      } else if (t >= 0x5E && t <= 0x77) {
        open(std::string(1, prefix_letter(t, 0x5E)), r.inline_string());
      } else if (t >= 0x80 && t <= 0xBF) {
        out.events.push_back(XmlEvent::text(r.text_record(t)));
        // An odd type such as 0x99 yields two events, the text and then the end of its element.
        if (t & 1) close();
      } else {
        throw ParseFailure{fmt::format("Unknown NBFX token 0x{:02X} at pos {}", t, record)};
      }
    }
  } catch (const ParseFailure& f) {
    out.error = "XML Error: " + f.text;
    out.error_pos = record;
  }
  return out;
}

// Logs an error to stderr and returns the events read so far; a caller that must tell a partial
// document from a whole one needs parse_nbfx_checked().
XmlEvents parse_nbfx(std::span<const std::uint8_t> doc, const SessionDictionary& dict) {
  NbfxParse p = parse_nbfx_checked(doc, dict);
  if (p.error) {
    const std::size_t at = std::min(p.error_pos, doc.size());
    const std::uint8_t token = p.error_pos < doc.size() ? doc[p.error_pos] : 0;
    // Shows up to 32 bytes on either side. An error at 100 in a document of 120 bytes prints bytes
    // 68 up to, but not including, 120.
    const std::size_t from = at >= 32 ? at - 32 : 0;
    const std::size_t to = std::min(at + 32, doc.size());
    std::string window;
    window.reserve((to - from) * 3);
    for (std::size_t i = from; i < to; ++i) window += fmt::format("{:02x} ", doc[i]);
    const std::string line =
        fmt::format("[nbfx] parse error at pos {} (token=0x{:02x}): {}\n  bytes 0x{:04x}..0x{:04x}: {}\n", p.error_pos,
                    token, *p.error, from, to, window);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // A member of a local is not moved on return by itself, so without std::move the list would be
  // copied.
  return std::move(p.events);
}

// Returns the first text record inside an element of that name, at any depth: for <a><b>5</b></a>,
// both "a" and "b" give 5. A text split over several records is not joined. If a matching element
// holds no text, the search goes on to the next one.
std::optional<std::string> element_text_by_name(const XmlEvents& events, std::string_view local_name) {
  std::size_t depth = 0;
  std::size_t match = 0;  // depth of the matching element, 0 outside one
  for (const auto& e : events) {
    switch (e.kind) {
      case XmlEvent::Kind::StartElement:
        ++depth;
        // While inside a match, a nested element of the same name does not replace it, so the
        // match ends with the outer one.
        if (match == 0 && e.name == local_name) match = depth;
        break;
      case XmlEvent::Kind::EndElement:
        if (match != 0 && depth == match) match = 0;
        if (depth > 0) --depth;
        break;
      case XmlEvent::Kind::Text:
        if (match != 0) return e.value;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> element_text_by_name(std::span<const std::uint8_t> doc, const SessionDictionary& dict,
                                                std::string_view local_name) {
  // A malformed document is searched as far as it could be read, so nullopt can also mean that the
  // parse stopped before the element.
  return element_text_by_name(parse_nbfx(doc, dict), local_name);
}

}  // namespace korvidane::wcf
