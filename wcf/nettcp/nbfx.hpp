#pragma once
// .NET Binary XML: a writer that puts every name and text inline, and a reader
// that turns a document into a flat list of events, resolving dictionary ids
// through the static dictionary and the connection's session dictionary.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wcf/nettcp/session_dictionary.hpp"

namespace korvidane::wcf {

struct XmlEvent {
  enum class Kind : std::uint8_t { StartElement, EndElement, Xmlns, Attribute, Text };
  Kind kind = Kind::Text;
  std::string prefix;  // StartElement, Xmlns, Attribute
  std::string name;    // StartElement local name, Attribute name
  std::string value;   // Text value, Attribute value, Xmlns namespace

  static XmlEvent start(std::string prefix, std::string name) {
    return {Kind::StartElement, std::move(prefix), std::move(name), {}};
  }
  static XmlEvent end() { return {Kind::EndElement, {}, {}, {}}; }
  static XmlEvent xmlns(std::string prefix, std::string ns) {
    return {Kind::Xmlns, std::move(prefix), {}, std::move(ns)};
  }
  static XmlEvent attribute(std::string prefix, std::string name, std::string value) {
    return {Kind::Attribute, std::move(prefix), std::move(name), std::move(value)};
  }
  static XmlEvent text(std::string value) { return {Kind::Text, {}, {}, std::move(value)}; }
  bool operator==(const XmlEvent&) const = default;
};

using XmlEvents = std::vector<XmlEvent>;

class NbfxWriter {
 public:
  void write_end_element();
  void write_short_element(std::string_view name);
  // Prefix letters a to z.
  void write_prefix_element(char letter, std::string_view name);
  void write_short_xmlns(std::string_view ns);
  void write_prefixed_xmlns(std::string_view prefix, std::string_view ns);
  void write_short_attribute(std::string_view name, std::string_view value);
  // s:mustUnderstand="1"
  void write_must_understand();
  // Texts of at most 255 bytes (numbers and GUIDs).
  void write_chars8_text(std::string_view text);
  // A text that also closes its element.
  void write_text_end(std::string_view text);
  void write_nbfx_string(std::string_view text);
  // Bytes of an already written fragment, copied verbatim.
  void append(std::span<const std::uint8_t> bytes);

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void write_mbint(std::uint32_t value);
  std::vector<std::uint8_t> out_;
};

// Never fails: on a decoding error it writes one "[nbfx] parse error at pos …"
// line to the error output and returns the events completed before the
// failing record.
XmlEvents parse_nbfx(std::span<const std::uint8_t> doc, const SessionDictionary& dict);

// As parse_nbfx, and also the error text (the XmlError display) when decoding
// stopped early; no diagnostic is written.
struct NbfxParse {
  XmlEvents events;
  std::optional<std::string> error;
  std::size_t error_pos = 0;
};
NbfxParse parse_nbfx_checked(std::span<const std::uint8_t> doc, const SessionDictionary& dict);

// The first text inside the first element with this local name (prefix not compared).
std::optional<std::string> element_text_by_name(const XmlEvents& events, std::string_view local_name);
std::optional<std::string> element_text_by_name(std::span<const std::uint8_t> doc, const SessionDictionary& dict,
                                                std::string_view local_name);

// Upper bound of elements open at once in a document we read.
inline constexpr std::size_t kMaxNbfxDepth = 512;

// "urn:uuid:" and the lower-case 8-4-4-4-12 form of 16 GUID bytes in wire
// order (first three groups little-endian).
std::string guid_wire_text(std::span<const std::uint8_t, 16> bytes);

}  // namespace korvidane::wcf
