/*
 * Decodes and encodes the OPC UA binary format. Reader methods consume the buffer strictly in wire
 * order and throw DecodeFailure on bad input, which lets them return plain values; open_response
 * runs them inside guarded and hands back a Result. Array counts pass through Reader::count, which
 * holds them against the bytes left and a decode budget before callers loop. Values that are not
 * wanted must still be read to their last byte, or whatever follows is misread. Writer produces
 * the matching layouts, and write_request_header and open_response handle what surrounds a
 * service's own fields.
 */
#include "io/opc-ua/encoding.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "io/opc-ua/node_text.hpp"
#include "io/opc-ua/status.hpp"

namespace korvidane::io::opcua {

namespace {

[[noreturn]] void fail(std::string text) { throw DecodeFailure{OpcUaError::decode(std::move(text))}; }

// Nested DiagnosticInfos and Variants inside skipped values stop here, so a
// hostile message cannot exhaust the stack.
constexpr int kMaxNesting = 32;

// Empty when `s` is valid UTF-8, else why not.
std::string utf8_problem(std::span<const std::uint8_t> s) {
  // The lead byte gives the number n of continuation bytes and the first bits of the code point;
  // each continuation byte adds six more. C3 A9 starts with 3 and becomes (3 << 6) | 0x29 = 0xE9.
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return fmt::format("invalid byte 0x{:02X} at offset {}", c, i);
    }
    // i + n is the index of the last continuation byte, so it must lie inside the span before the
    // loop reads it.
    if (i + n >= s.size()) return fmt::format("incomplete sequence at offset {}", i);
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return fmt::format("invalid continuation byte at offset {}", i + k);
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin, indexed by n, refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two
    // bytes must reach. Surrogates and values beyond Unicode's range are refused too.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return fmt::format("invalid code point at offset {}", i);
    i += n + 1;
  }
  return {};
}

// The fewest bytes one value of a built-in type takes on the wire: an array
// count can never exceed the bytes left divided by this.
std::size_t min_encoded_size(std::uint8_t type) {
  // A figure above the true minimum would make count refuse valid arrays, while one below it
  // merely loosens the bound. When in doubt, go lower.
  switch (type) {
    case type_id::Int16:
    case type_id::UInt16:
    case type_id::NodeId:          // the two-byte form
    case type_id::ExpandedNodeId:  // the same
      return 2;
    case type_id::Int32:
    case type_id::UInt32:
    case type_id::Float:
    case type_id::String:  // the length alone
    case type_id::ByteString:
    case type_id::XmlElement:
    case type_id::StatusCode:
      return 4;
    case type_id::Int64:
    case type_id::UInt64:
    case type_id::Double:
    case type_id::DateTime:
      return 8;
    case type_id::Guid: return 16;
    case type_id::QualifiedName: return 6;    // namespace and a null name
    case type_id::ExtensionObject: return 3;  // a two-byte NodeId and the encoding byte
    default: return 1;  // Boolean, SByte, Byte, LocalizedText, DataValue, Variant, DiagnosticInfo
  }
}

}  // namespace

std::optional<std::uint8_t> variant_type_id(const Variant& v) {
  std::size_t i = v.value.index();
  if (i == 0) return std::nullopt;
  // Alternatives 1 to 15 sit at the index equal to their built-in type id, so reordering them
  // would change the type byte Writer::variant sends. The later ones are mapped by hand.
  if (i <= 15) return static_cast<std::uint8_t>(i);
  switch (i) {
    case 16: return type_id::NodeId;
    case 17: return type_id::StatusCode;
    case 18: return type_id::QualifiedName;
    case 19: return type_id::LocalizedText;
    case 20: return std::get<VariantArray>(v.value).element_type;
    default: return std::get<Unsupported>(v.value).type_id;
  }
}

// ---- Reader ----

void Reader::short_of(std::size_t n) const {
  fail(fmt::format("unexpected end of buffer (need {}, have {})", n, in_.remaining()));
}

std::span<const std::uint8_t> Reader::take(std::size_t n) {
  need(n);
  return in_.bytes(n);
}

std::uint8_t Reader::u8() {
  need(1);
  return in_.u8();
}
bool Reader::boolean() { return u8() != 0; }
std::uint16_t Reader::u16() {
  need(2);
  return in_.u16le();
}
// The signed readers reinterpret the unsigned bits, so FF FF FF FF reads as -1.
std::int32_t Reader::i32() { return static_cast<std::int32_t>(u32()); }
std::uint32_t Reader::u32() {
  need(4);
  return in_.u32le();
}
std::int64_t Reader::i64() { return static_cast<std::int64_t>(u64()); }
std::uint64_t Reader::u64() {
  need(8);
  return in_.u64le();
}
float Reader::f32() { return std::bit_cast<float>(u32()); }
double Reader::f64() { return std::bit_cast<double>(u64()); }

Guid Reader::guid() {
  Guid g;
  auto b = take(16);
  std::copy(b.begin(), b.end(), g.begin());
  return g;
}

std::optional<std::string> Reader::string() {
  std::int32_t len = i32();
  // A negative length marks a null string, kept distinct from an empty one of length 0. The test
  // must come before the cast, which would turn -1 into a huge size.
  if (len < 0) return std::nullopt;
  auto b = take(static_cast<std::size_t>(len));
  if (auto problem = utf8_problem(b); !problem.empty()) fail(fmt::format("invalid UTF-8 string: {}", problem));
  return std::string(b.begin(), b.end());
}

std::optional<core::Bytes> Reader::bytestring() {
  std::int32_t len = i32();
  if (len < 0) return std::nullopt;
  auto b = take(static_cast<std::size_t>(len));
  return core::Bytes(b.begin(), b.end());
}

void DecodeBudget::charge(std::size_t count, std::size_t each) {
  // Dividing avoids the overflow that count * each could suffer. With 1000 bytes left and 48 per
  // element, 1000 / 48 allows 20 elements; those leave 40 bytes for the rest of the message. A
  // size of 0 costs nothing.
  if (each != 0 && count > left_ / each)
    fail(fmt::format("message decodes to more than {} MiB ({} elements of {} bytes)", kMaxDecodedSize >> 20, count,
                     each));
  left_ -= count * each;
}

// Reads an array length and vouches for it before the caller reserves or loops. Null (-1) and
// empty arrays both give 0. A count of 1,000,000 with a minimum of 4 bytes needs 4,000,000 bytes
// still in the buffer; a minimum of 0 is raised to 1 so that the bound always applies.
std::size_t Reader::count(std::size_t min_element_size, std::size_t decoded_element_size) {
  std::int32_t n = i32();
  if (n < 1) return 0;
  const auto want = static_cast<std::size_t>(n) * std::max<std::size_t>(min_element_size, 1);
  need(want);
  budget_->charge(static_cast<std::size_t>(n), decoded_element_size);
  return static_cast<std::size_t>(n);
}

NodeId Reader::node_id_inner() {
  std::uint8_t first = u8();
  NodeId n;
  // The low six bits select the form. The top two announce extra fields that exist only in an
  // ExpandedNodeId, so they are kept for expanded_node_id to act on.
  n.flags = first & 0xC0;
  switch (first & 0x3F) {
    case 0: n.numeric = u8(); break;
    case 1:
      n.ns = u8();
      n.numeric = u16();
      break;
    case 2:
      n.ns = u16();
      n.numeric = u32();
      break;
    case 3:
      n.ns = u16();
      n.kind = NodeId::Kind::String;
      // A null identifier becomes an empty one, here and in the opaque form.
      n.text = string().value_or("");
      break;
    case 4:
      n.ns = u16();
      n.kind = NodeId::Kind::Guid;
      n.guid = guid();
      break;
    case 5:
      n.ns = u16();
      n.kind = NodeId::Kind::Opaque;
      n.opaque = bytestring().value_or(core::Bytes{});
      break;
    default: fail(fmt::format("unknown NodeId encoding 0x{:02X}", first & 0x3F));
  }
  return n;
}

NodeId Reader::node_id() {
  NodeId n = node_id_inner();
  n.flags = 0;
  return n;
}

NodeId Reader::expanded_node_id() {
  NodeId n = node_id_inner();
  // The namespace URI comes before the server index on the wire. Both are consumed and dropped, so
  // the result carries only the namespace index.
  if (n.flags & 0x80) (void)string();
  if (n.flags & 0x40) (void)u32();
  n.flags = 0;
  return n;
}

ExtensionObject Reader::extension_object() {
  ExtensionObject e;
  e.type_id = node_id();
  std::uint8_t enc = u8();
  switch (enc) {
    case 0: break;
    // A null byte string still counts as a present, empty body. Encodings 0 and 2 both leave the
    // body unset, the latter after its XML content has been consumed.
    case 1: e.body = bytestring().value_or(core::Bytes{}); break;
    case 2: (void)bytestring(); break;
    default: fail(fmt::format("unknown ExtensionObject encoding 0x{:02X}", enc));
  }
  return e;
}

void Reader::skip_diagnostic_info() { skip_diagnostic_info(0); }

void Reader::skip_diagnostic_info(int depth) {
  // The outermost call has depth 0, so depths 0 to 32 are accepted and 33 fails.
  if (depth > kMaxNesting) fail("DiagnosticInfo nested too deeply");
  // Each mask bit announces one field, and the fields follow in the order of these tests. Bit 0x40
  // is a nested DiagnosticInfo.
  std::uint8_t mask = u8();
  if (mask & 0x01) (void)i32();
  if (mask & 0x02) (void)i32();
  if (mask & 0x04) (void)i32();
  if (mask & 0x08) (void)i32();
  if (mask & 0x10) (void)string();
  if (mask & 0x20) (void)u32();
  if (mask & 0x40) skip_diagnostic_info(depth + 1);
}

QualifiedName Reader::qualified_name() {
  QualifiedName q;
  q.ns = u16();
  q.name = string();
  return q;
}

LocalizedText Reader::localized_text() {
  LocalizedText t;
  std::uint8_t mask = u8();
  // Fields missing from the mask take no bytes and stay unset.
  if (mask & 0x01) t.locale = string();
  if (mask & 0x02) t.text = string();
  return t;
}

Variant Reader::scalar_body(std::uint8_t type) {
  switch (type) {
    case type_id::Boolean: return boolean();
    // The casts matter beyond the sign: the C++ type picks the Variant alternative, from which
    // variant_type_id later derives the type id.
    case type_id::SByte: return static_cast<std::int8_t>(u8());
    case type_id::Byte: return u8();
    case type_id::Int16: return static_cast<std::int16_t>(u16());
    case type_id::UInt16: return u16();
    case type_id::Int32: return i32();
    case type_id::UInt32: return u32();
    case type_id::Int64: return i64();
    case type_id::UInt64: return u64();
    case type_id::Float: return f32();
    case type_id::Double: return f64();
    case type_id::String: return UaString{string()};
    case type_id::DateTime: return DateTime{i64()};
    case type_id::Guid: return guid();
    case type_id::ByteString: return UaByteString{bytestring()};
    case type_id::NodeId: return node_id();
    case type_id::StatusCode: return StatusCode{u32()};
    case type_id::QualifiedName: return qualified_name();
    case type_id::LocalizedText: return localized_text();
    default: break;
  }
  fail(fmt::format("unsupported Variant built-in type id {}", type));
}

// Advances past one value without keeping it. depth is handed on through nested Variants,
// DataValues and DiagnosticInfos, so mixing them does not restart the nesting limit.
void Reader::skip_scalar(std::uint8_t type, int depth) {
  if (depth > kMaxNesting) fail("Variant nested too deeply");
  switch (type) {
    case type_id::XmlElement: (void)bytestring(); return;
    case type_id::ExpandedNodeId: (void)expanded_node_id(); return;
    case type_id::ExtensionObject: (void)extension_object(); return;
    case type_id::DiagnosticInfo: skip_diagnostic_info(depth); return;
    case type_id::Variant: (void)variant(depth + 1); return;
    case type_id::DataValue: {
      std::uint8_t mask = u8();
      if (mask & 0x01) (void)variant(depth + 1);
      if (mask & 0x02) (void)u32();
      if (mask & 0x04) (void)i64();
      // Bit 0x10, the source picoseconds, is read before bit 0x08, the server timestamp: the wire
      // order differs from the bit order here.
      if (mask & 0x10) (void)u16();
      if (mask & 0x08) (void)i64();
      if (mask & 0x20) (void)u16();
      return;
    }
    default: (void)scalar_body(type);
  }
}

Variant Reader::variant() { return variant(0); }

// Values of the types that scalar_body refuses are still consumed, so that the
// rest of the message decodes; they come back as Unsupported.
Variant Reader::variant(int depth) {
  // The low six bits are the type, 0x80 marks an array and 0x40 array dimensions. 0x06 is one
  // Int32, 0x86 an array of them, and 0xC6 an array followed by its dimensions.
  std::uint8_t enc = u8();
  std::uint8_t type = enc & 0x3F;
  if (type == 0) return {};
  bool known = type <= type_id::LocalizedText && type != type_id::XmlElement && type != type_id::ExpandedNodeId;
  if (type > type_id::DiagnosticInfo) fail(fmt::format("unsupported Variant built-in type id {}", type));
  if (!(enc & 0x80)) {
    if (known) return scalar_body(type);
    skip_scalar(type, depth);
    return Unsupported{type};
  }
  std::size_t n = count(min_encoded_size(type), known ? sizeof(Variant) : 0);
  VariantArray a;
  a.element_type = type;
  a.elements.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (known)
      a.elements.push_back(scalar_body(type));
    else
      skip_scalar(type, depth);
  }
  if (enc & 0x40) {
    // The dimensions are consumed but not kept, so a matrix comes back as a flat array of its
    // elements.
    std::size_t dims = count(4);
    for (std::size_t i = 0; i < dims; ++i) (void)i32();
  }
  if (!known) return Unsupported{type};
  return a;
}

DataValue Reader::data_value() {
  DataValue d;
  std::uint8_t mask = u8();
  if (mask & 0x01) d.value = variant();
  if (mask & 0x02) d.status = u32();
  if (mask & 0x04) d.source_timestamp = i64();
  // Picoseconds are dropped. As in skip_scalar, this field precedes the server timestamp despite
  // its higher bit.
  if (mask & 0x10) (void)u16();
  if (mask & 0x08) d.server_timestamp = i64();
  if (mask & 0x20) (void)u16();
  return d;
}

// Returns the request handle and the service result, leaving the reader at the first field of the
// service's own response. The timestamp, diagnostics, string table and additional header are read
// only to get there.
std::pair<std::uint32_t, std::uint32_t> read_response_header(Reader& r) {
  (void)r.i64();
  std::uint32_t handle = r.u32();
  std::uint32_t result = r.u32();
  r.skip_diagnostic_info();
  std::size_t strings = r.count(4);
  for (std::size_t i = 0; i < strings; ++i) (void)r.string();
  (void)r.extension_object();
  return {handle, result};
}

// ---- Writer ----

void Writer::string(const std::optional<std::string_view>& s) {
  // Null and empty differ on the wire: an empty string is written with length 0.
  if (!s) return null_string();
  i32(static_cast<std::int32_t>(s->size()));
  out_.chars(*s);
}

void Writer::bytestring(const std::optional<std::span<const std::uint8_t>>& b) {
  if (!b) return null_string();
  i32(static_cast<std::int32_t>(b->size()));
  raw(*b);
}

void Writer::node_id(const NodeId& n) {
  switch (n.kind) {
    case NodeId::Kind::Numeric:
      // Picks the shortest form that fits. ns=0 with id 85 becomes 00 55, ns=2 with id 1000
      // becomes 01 02 E8 03, and ns=2 with id 70000 needs the seven-byte form.
      if (n.ns == 0 && n.numeric <= 255) {
        u8(0x00);
        u8(static_cast<std::uint8_t>(n.numeric));
      } else if (n.ns <= 255 && n.numeric <= 65535) {
        u8(0x01);
        u8(static_cast<std::uint8_t>(n.ns));
        u16(static_cast<std::uint16_t>(n.numeric));
      } else {
        u8(0x02);
        u16(n.ns);
        u32(n.numeric);
      }
      return;
    case NodeId::Kind::String:
      u8(0x03);
      u16(n.ns);
      string(std::string_view(n.text));
      return;
    case NodeId::Kind::Guid:
      u8(0x04);
      u16(n.ns);
      guid(n.guid);
      return;
    case NodeId::Kind::Opaque:
      u8(0x05);
      u16(n.ns);
      bytestring(std::span<const std::uint8_t>(n.opaque));
      return;
  }
}

void Writer::qualified_name(const QualifiedName& q) {
  u16(q.ns);
  string(q.name ? std::optional<std::string_view>(*q.name) : std::nullopt);
}

void Writer::localized_text(const LocalizedText& t) {
  // The mask has to agree with the fields written after it, as the receiver uses it to decide what
  // to read.
  u8(static_cast<std::uint8_t>((t.locale ? 0x01 : 0) | (t.text ? 0x02 : 0)));
  if (t.locale) string(std::string_view(*t.locale));
  if (t.text) string(std::string_view(*t.text));
}

void Writer::extension_object(const ExtensionObject& e) {
  node_id(e.type_id);
  // An unset body is written as encoding 0, whereas an empty one keeps encoding 1 and a length of
  // 0.
  if (!e.body) return u8(0x00);
  u8(0x01);
  bytestring(std::span<const std::uint8_t>(*e.body));
}

void Writer::scalar_body(const Variant& v) {
  // Writes the value's bytes without a type byte, which variant has already sent. Signed integers
  // are cast to unsigned with their bits unchanged, so an Int16 of -1 goes out as FF FF.
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>)
          boolean(x);
        else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>)
          u8(static_cast<std::uint8_t>(x));
        else if constexpr (std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t>)
          u16(static_cast<std::uint16_t>(x));
        else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>)
          u32(static_cast<std::uint32_t>(x));
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
          u64(static_cast<std::uint64_t>(x));
        else if constexpr (std::is_same_v<T, float>)
          f32(x);
        else if constexpr (std::is_same_v<T, double>)
          f64(x);
        else if constexpr (std::is_same_v<T, UaString>)
          string(x.value ? std::optional<std::string_view>(*x.value) : std::nullopt);
        else if constexpr (std::is_same_v<T, DateTime>)
          i64(x.ticks);
        else if constexpr (std::is_same_v<T, Guid>)
          guid(x);
        else if constexpr (std::is_same_v<T, UaByteString>)
          bytestring(x.value ? std::optional<std::span<const std::uint8_t>>(*x.value) : std::nullopt);
        else if constexpr (std::is_same_v<T, NodeId>)
          node_id(x);
        else if constexpr (std::is_same_v<T, StatusCode>)
          u32(x.code);
        else if constexpr (std::is_same_v<T, QualifiedName>)
          qualified_name(x);
        else if constexpr (std::is_same_v<T, LocalizedText>)
          localized_text(x);
      },
      v.value);
}

void Writer::variant(const Variant& v) {
  auto type = variant_type_id(v);
  if (!type) return u8(0x00);  // the null Variant is its encoding byte alone
  // Arrays share a single type byte, so each element must hold the alternative that element_type
  // names; the loop does not check this. No dimensions are sent.
  if (auto* a = std::get_if<VariantArray>(&v.value)) {
    u8(static_cast<std::uint8_t>(a->element_type | 0x80));
    i32(static_cast<std::int32_t>(a->elements.size()));
    for (const auto& e : a->elements) scalar_body(e);
    return;
  }
  u8(*type);
  scalar_body(v);
}

void Writer::data_value(const Variant& v) {
  // An empty value sends a mask of 0. Otherwise only the value bit is set, with no status or
  // timestamps.
  if (v.is_empty()) return u8(0x00);
  u8(0x01);
  variant(v);
}

void write_request_header(Writer& w, const NodeId& auth_token, std::uint32_t request_handle,
                          std::uint32_t timeout_hint_ms) {
  w.node_id(auth_token);
  // The zeros stand for no timestamp and, after the handle, no requested diagnostics; the null
  // string is the audit entry.
  w.i64(0);
  w.u32(request_handle);
  w.u32(0);
  w.null_string();
  w.u32(timeout_hint_ms);
  // These three bytes form an empty additional header: the two-byte NodeId 00 00 and an
  // ExtensionObject encoding of 0.
  w.u8(0x00);
  w.u8(0x00);
  w.u8(0x00);
}

Result<std::uint32_t> numeric_id(const NodeId& n) {
  if (n.ns != 0 || n.kind != NodeId::Kind::Numeric)
    return std::unexpected(
        OpcUaError::protocol(fmt::format("expected numeric ns=0 NodeId, got {}", format_node_id(n))));
  return n.numeric;
}

OpcUaError service_error(std::uint32_t code) { return OpcUaError::service_fault(status_name(code), code); }

// On success the reader stands just past the response header, ready for the service's own fields.
// Every throw inside the lambda is meant to leave through guarded as an error.
Result<Reader> open_response(std::span<const std::uint8_t> body, std::uint32_t expected_type) {
  return guarded([&]() -> Reader {
    Reader r(body);
    auto id = numeric_id(r.node_id());
    if (!id) throw DecodeFailure{id.error()};
    // Tested before the expected type, so that a fault reports the server's status code and not a
    // type mismatch.
    if (*id == encoding_id::ServiceFault) {
      auto [handle, result] = read_response_header(r);
      throw DecodeFailure{service_error(result)};
    }
    if (*id != expected_type)
      throw DecodeFailure{
          OpcUaError::protocol(fmt::format("unexpected response type i={} (wanted i={})", *id, expected_type))};
    auto [handle, result] = read_response_header(r);
    // A response of the right type can still carry a bad service result, in which case its
    // remaining fields are not handed out.
    if (!status_is_good(result)) throw DecodeFailure{service_error(result)};
    return r;
  });
}

}  // namespace korvidane::io::opcua
