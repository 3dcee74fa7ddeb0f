#pragma once
// The OPC UA binary encoding of the built-in types that the client's services
// use: Reader decodes received bodies, Writer encodes requests. Structures are
// carried only as opaque ExtensionObject bodies.
//
// Reader operations throw DecodeFailure (error.hpp); the functions that hand a
// result out of this module catch it (guarded).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/wire.hpp"
#include "io/opc-ua/error.hpp"

namespace korvidane::io::opcua {

/// Kept in wire order.
using Guid = std::array<std::uint8_t, 16>;

namespace type_id {
inline constexpr std::uint8_t Boolean = 1, SByte = 2, Byte = 3, Int16 = 4, UInt16 = 5, Int32 = 6, UInt32 = 7, Int64 = 8,
                              UInt64 = 9, Float = 10, Double = 11, String = 12, DateTime = 13, Guid = 14,
                              ByteString = 15, XmlElement = 16, NodeId = 17, ExpandedNodeId = 18, StatusCode = 19,
                              QualifiedName = 20, LocalizedText = 21, ExtensionObject = 22, DataValue = 23,
                              Variant = 24, DiagnosticInfo = 25;
}

struct NodeId {
  enum class Kind : std::uint8_t { Numeric, String, Guid, Opaque };

  std::uint16_t ns = 0;
  Kind kind = Kind::Numeric;
  std::uint32_t numeric = 0;
  std::string text;  // String
  Guid guid{};       // Guid
  core::Bytes opaque;      // Opaque
  /// 0x80 (namespace URI follows) and 0x40 (server index follows) as read; never written.
  std::uint8_t flags = 0;

  static NodeId num(std::uint16_t ns, std::uint32_t id) {
    NodeId n;
    n.ns = ns;
    n.numeric = id;
    return n;
  }
  static NodeId str(std::uint16_t ns, std::string id) {
    NodeId n;
    n.ns = ns;
    n.kind = Kind::String;
    n.text = std::move(id);
    return n;
  }

  bool is_null() const { return ns == 0 && kind == Kind::Numeric && numeric == 0; }
  /// Equal namespace and identifier; the flags take no part.
  bool operator==(const NodeId& o) const {
    return ns == o.ns && kind == o.kind && numeric == o.numeric && text == o.text && guid == o.guid &&
           opaque == o.opaque;
  }
};

struct QualifiedName {
  std::uint16_t ns = 0;
  std::optional<std::string> name;
  bool operator==(const QualifiedName&) const = default;
};

/// An absent field and a null String are the same.
struct LocalizedText {
  std::optional<std::string> locale;
  std::optional<std::string> text;
  bool operator==(const LocalizedText&) const = default;
};

struct ExtensionObject {
  NodeId type_id;
  std::optional<core::Bytes> body;
  bool operator==(const ExtensionObject&) const = default;
};

struct UaString {
  std::optional<std::string> value;
  bool operator==(const UaString&) const = default;
};
struct UaByteString {
  std::optional<core::Bytes> value;
  bool operator==(const UaByteString&) const = default;
};
/// 100-nanosecond ticks since 1601-01-01 UTC, carried unconverted.
struct DateTime {
  std::int64_t ticks = 0;
  bool operator==(const DateTime&) const = default;
};
struct StatusCode {
  std::uint32_t code = 0;
  bool operator==(const StatusCode&) const = default;
};
/// A value of a built-in type that this client does not decode; it was
/// skipped on the wire and fails only the item that carried it.
struct Unsupported {
  std::uint8_t type_id = 0;
  bool operator==(const Unsupported&) const = default;
};

struct Variant;
struct VariantArray {
  std::uint8_t element_type = 0;
  std::vector<Variant> elements;
  bool operator==(const VariantArray&) const;
};

struct Variant {
  // The alternatives up to UaByteString stand at the index of their built-in type id.
  using Value = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                             std::uint32_t, std::int64_t, std::uint64_t, float, double, UaString, DateTime, Guid,
                             UaByteString, NodeId, StatusCode, QualifiedName, LocalizedText, VariantArray, Unsupported>;
  Value value;

  Variant() = default;
  // Only from what an alternative takes: left open, the constructor would also
  // claim std::expected<Variant, …>, whose own constructors then depend on
  // themselves (clang refuses to compile that).
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Variant> && std::is_constructible_v<Value, T>)
  Variant(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  bool is_empty() const { return std::holds_alternative<std::monostate>(value); }
  bool operator==(const Variant&) const = default;
};

inline bool VariantArray::operator==(const VariantArray& o) const {
  return element_type == o.element_type && elements == o.elements;
}

/// The built-in type id: none for Empty, the element type for an Array.
std::optional<std::uint8_t> variant_type_id(const Variant& v);

struct DataValue {
  Variant value;
  std::uint32_t status = 0;
  std::int64_t source_timestamp = 0;
  std::int64_t server_timestamp = 0;
};

/// The most memory that the decoded values of one received message may take.
/// The decoded form of an element can be far larger than its encoding (a
/// one-byte Boolean becomes a whole Variant), so every array is charged at its
/// decoded size; a message whose arrays would take more is refused. The bound
/// still takes an array of 4-byte values that fills the largest message the
/// channel accepts (16 MiB of Float or Int32 decode to 384 MiB), so that only
/// arrays of one- and two-byte elements near that size are refused.
inline constexpr std::size_t kMaxDecodedSize = std::size_t{512} << 20;

/// What is left of kMaxDecodedSize for one message and the bodies nested in it.
class DecodeBudget {
 public:
  /// Takes `count` elements of `each` bytes; throws DecodeFailure when they do not fit.
  void charge(std::size_t count, std::size_t each);

 private:
  std::size_t left_ = kMaxDecodedSize;
};

/// The reader of received bodies: core's wire reader, throwing DecodeFailure
/// ("unexpected end of buffer (need {}, have {})") where a read finds too few bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : in_(data), budget_(&own_budget_) {}
  /// A body nested in another message: its arrays draw on that message's budget.
  Reader(std::span<const std::uint8_t> data, DecodeBudget& budget) : in_(data), budget_(&budget) {}
  // A copy reads on from the same place and keeps drawing on the same budget
  // (its own copy of the budget when the original had its own).
  Reader(const Reader& o) : in_(o.in_), own_budget_(o.own_budget_), budget_(o.owns_budget() ? &own_budget_ : o.budget_) {}
  Reader& operator=(const Reader& o) {
    if (this != &o) {
      in_ = o.in_;
      own_budget_ = o.own_budget_;
      budget_ = o.owns_budget() ? &own_budget_ : o.budget_;
    }
    return *this;
  }

  DecodeBudget& budget() { return *budget_; }

  std::size_t remaining() const { return in_.remaining(); }
  std::size_t position() const { return in_.position(); }

  std::span<const std::uint8_t> take(std::size_t n);
  std::uint8_t u8();
  bool boolean();
  std::uint16_t u16();
  std::int32_t i32();
  std::uint32_t u32();
  std::int64_t i64();
  std::uint64_t u64();
  float f32();
  double f64();
  Guid guid();
  std::optional<std::string> string();
  std::optional<core::Bytes> bytestring();
  /// An Int32 array length: negative reads as 0. Checked against the bytes left,
  /// given the smallest encoded size of one element, and charged to the budget
  /// at `decoded_element_size` bytes an element (0: the caller keeps nothing).
  std::size_t count(std::size_t min_element_size = 1, std::size_t decoded_element_size = 0);
  NodeId node_id_inner();
  NodeId node_id();
  NodeId expanded_node_id();
  ExtensionObject extension_object();
  void skip_diagnostic_info();
  QualifiedName qualified_name();
  LocalizedText localized_text();
  Variant scalar_body(std::uint8_t type);
  Variant variant();
  DataValue data_value();

 private:
  bool owns_budget() const { return budget_ == &own_budget_; }
  void skip_diagnostic_info(int depth);
  Variant variant(int depth);
  void skip_scalar(std::uint8_t type, int depth);

  // Throws unless n bytes are left.
  void need(std::size_t n) const {
    if (in_.remaining() < n) short_of(n);
  }
  [[noreturn]] void short_of(std::size_t n) const;

  core::WireReader in_;
  DecodeBudget own_budget_;
  DecodeBudget* budget_;
};

/// Reads a ResponseHeader: (request handle, service result).
std::pair<std::uint32_t, std::uint32_t> read_response_header(Reader& r);

/// The writer of requests: core's wire writer over a buffer of its own.
class Writer {
 public:
  Writer() = default;
  // The writer appends to its own buffer, whatever it was copied or moved from.
  Writer(const Writer& o) : buf_(o.buf_) {}
  Writer(Writer&& o) noexcept : buf_(std::move(o.buf_)) {}
  Writer& operator=(const Writer& o) {
    buf_ = o.buf_;
    return *this;
  }
  Writer& operator=(Writer&& o) noexcept {
    buf_ = std::move(o.buf_);
    return *this;
  }
  core::Bytes& bytes() { return buf_; }
  const core::Bytes& bytes() const { return buf_; }
  core::Bytes take() { return std::move(buf_); }

  void u8(std::uint8_t v) { out_.u8(v); }
  void boolean(bool v) { out_.u8(v ? 1 : 0); }
  void u16(std::uint16_t v) { out_.u16le(v); }
  void u32(std::uint32_t v) { out_.u32le(v); }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void u64(std::uint64_t v) { out_.u64le(v); }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f32(float v) { out_.f32le(v); }
  void f64(double v) { out_.f64le(v); }
  void guid(const Guid& g) { raw(g); }
  void raw(std::span<const std::uint8_t> b) { out_.bytes(b); }
  /// A String; none is the null String.
  void string(const std::optional<std::string_view>& s);
  void string(std::string_view s) { string(std::optional<std::string_view>(s)); }
  void string(const char* s) { string(std::string_view(s)); }
  void string(const std::string& s) { string(std::string_view(s)); }
  void bytestring(const std::optional<std::span<const std::uint8_t>>& b);
  void null_string() { i32(-1); }
  void node_id(const NodeId& n);
  void qualified_name(const QualifiedName& q);
  void localized_text(const LocalizedText& t);
  void extension_object(const ExtensionObject& e);
  void scalar_body(const Variant& v);
  void variant(const Variant& v);
  void data_value(const Variant& v);

 private:
  core::Bytes buf_;
  core::WireWriter out_{buf_};
};

/// A RequestHeader: token, timestamp 0, handle, no diagnostics, null audit id,
/// the timeout hint and an empty additional header.
void write_request_header(Writer& w, const NodeId& auth_token, std::uint32_t request_handle,
                          std::uint32_t timeout_hint_ms);

/// Checks the head of a service response: its type id and ResponseHeader; the
/// reader stands after the header.
Result<Reader> open_response(std::span<const std::uint8_t> body, std::uint32_t expected_type);

/// The identifier of a numeric ns=0 NodeId, else a Protocol error.
Result<std::uint32_t> numeric_id(const NodeId& n);

inline bool status_is_good(std::uint32_t code) { return code < 0x40000000u; }
OpcUaError service_error(std::uint32_t code);

namespace encoding_id {
inline constexpr std::uint32_t ServiceFault = 397, ReadRequest = 631, ReadResponse = 634, WriteRequest = 673,
                               WriteResponse = 676, BrowseRequest = 527, BrowseResponse = 530,
                               CreateSubscriptionRequest = 787, CreateSubscriptionResponse = 790,
                               CreateMonitoredItemsRequest = 751, CreateMonitoredItemsResponse = 754,
                               PublishRequest = 826, PublishResponse = 829, DataChangeNotification = 811,
                               CloseSessionRequest = 473, CloseSessionResponse = 476, OpenSecureChannelRequest = 446,
                               OpenSecureChannelResponse = 449, CloseSecureChannelRequest = 452,
                               CreateSessionRequest = 461, CreateSessionResponse = 464, ActivateSessionRequest = 467,
                               ActivateSessionResponse = 470, AnonymousIdentityToken = 321, UserNameIdentityToken = 324,
                               StatusChangeNotification = 820, GetEndpointsRequest = 428, GetEndpointsResponse = 431;
}

}  // namespace korvidane::io::opcua
