/*
 * Checks the client's binary encoding against byte strings written out by hand. Test bytes come
 * from hex() or are built with le32(), response() and a Writer, and decode() runs a Reader over
 * them so that a failed read comes back as an error to inspect. Values are checked both ways: what
 * the Writer puts out, and what the Reader takes in and leaves unread. Other tests feed short,
 * oversized or deeply nested input and expect a particular error, on single values and on whole
 * service responses through open_response().
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <vector>

#include "io/opc-ua/channel.hpp"
#include "io/opc-ua/encoding.hpp"
#include "io/opc-ua/services.hpp"
#include "io/opc-ua/status.hpp"

namespace korvidane::io::opcua {
namespace {

// Spaces are dropped first, so digits may be grouped by byte or by field: "0A 00" and "0A00" give
// the same two bytes. A leftover odd digit is ignored.
core::Bytes hex(std::string_view text) {
  core::Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// f must return a value that owns its data, since the reader is gone when decode() returns and b
// is often a temporary made by hex(). guarded() turns a failed read into the error side of the
// result.
template <class F>
auto decode(const core::Bytes& b, F f) {
  Reader r(b);
  return guarded([&] { return f(r); });
}

struct VariantVector {
  const char* name;
  Variant value;
  const char* wire;
};

// The bytes run from 01 to 10 hex, all different, so a swapped byte shows up in a comparison.
Guid sample_guid() {
  Guid g;
  for (std::size_t i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(i + 1);
  return g;
}

// One vector per built-in type the client reads and writes, plus arrays.
TEST(Encoding, VariantVectorsRoundTrip) {
  // Numbers are little-endian, so UInt16 0x1234 is 34 12. A string's length counts bytes, not
  // characters: "hé" has length 3 because é takes C3 A9, and length -1 marks null. The first byte
  // of a LocalizedText body says which parts follow: 03 for locale and text, 02 for text alone. An
  // array adds 0x80 to the type, so Int32, type 6, becomes 86 followed by a count.
  const VariantVector cases[] = {
      {"Boolean", Variant(true), "01 01"},
      {"SByte", Variant(std::int8_t{-2}), "02 FE"},
      {"Byte", Variant(std::uint8_t{200}), "03 C8"},
      {"Int16", Variant(std::int16_t{-2}), "04 FE FF"},
      {"UInt16", Variant(std::uint16_t{0x1234}), "05 34 12"},
      {"Int32", Variant(std::int32_t{-1}), "06 FF FF FF FF"},
      {"UInt32", Variant(std::uint32_t{0x01020304}), "07 04 03 02 01"},
      {"Int64", Variant(std::int64_t{-2}), "08 FE FF FF FF FF FF FF FF"},
      {"UInt64", Variant(std::uint64_t{1}), "09 01 00 00 00 00 00 00 00"},
      {"Float", Variant(1.5f), "0A 00 00 C0 3F"},
      {"Double", Variant(-2.0), "0B 00 00 00 00 00 00 00 C0"},
      {"String", Variant(UaString{"hé"}), "0C 03 00 00 00 68 C3 A9"},
      {"NullString", Variant(UaString{}), "0C FF FF FF FF"},
      {"DateTime", Variant(DateTime{0x0102030405060708}), "0D 08 07 06 05 04 03 02 01"},
      {"Guid", Variant(sample_guid()), "0E 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
      {"ByteString", Variant(UaByteString{core::Bytes{1, 2}}), "0F 02 00 00 00 01 02"},
      {"NodeId", Variant(NodeId::str(2, "A")), "11 03 02 00 01 00 00 00 41"},
      {"StatusCode", Variant(StatusCode{0x80340000}), "13 00 00 34 80"},
      {"QualifiedName", Variant(QualifiedName{1, "Q"}), "14 01 00 01 00 00 00 51"},
      {"LocalizedText", Variant(LocalizedText{"en", "T"}), "15 03 02 00 00 00 65 6E 01 00 00 00 54"},
      {"LocalizedTextOnlyText", Variant(LocalizedText{std::nullopt, "T"}), "15 02 01 00 00 00 54"},
      {"Int32Array", Variant(VariantArray{6, {Variant(std::int32_t{1}), Variant(std::int32_t{2})}}),
       "86 02 00 00 00 01 00 00 00 02 00 00 00"},
      {"StringArray", Variant(VariantArray{12, {Variant(UaString{"a"})}}), "8C 01 00 00 00 01 00 00 00 61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    w.variant(c.value);
    EXPECT_EQ(w.bytes(), hex(c.wire));
    // The input is the expected hex and not the writer's output, so a mistake made alike by Writer
    // and Reader cannot hide itself.
    auto back = decode(hex(c.wire), [](Reader& r) {
      auto v = r.variant();
      EXPECT_EQ(r.remaining(), 0u);
      return v;
    });
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c.value);
  }
}

// The form depends on both parts. Form 00 holds namespace 0 with an id up to 255, form 01 a
// one-byte namespace with an id up to 65535, form 02 a two-byte namespace with a 32-bit id. So id
// 256 moves to 01, 70000 (0x11170) to 02, and namespace 300 (0x012C) forces 02 although its id is
// only 5.
TEST(Encoding, NodeIdTakesTheSmallestForm) {
  const std::pair<NodeId, const char*> cases[] = {
      {NodeId::num(0, 255), "00 FF"},
      {NodeId::num(0, 256), "01 00 00 01"},
      {NodeId::num(1, 70000), "02 01 00 70 11 01 00"},
      {NodeId::num(300, 5), "02 2C 01 05 00 00 00"},
  };
  for (const auto& [node, wire] : cases) {
    Writer w;
    w.node_id(node);
    EXPECT_EQ(w.bytes(), hex(wire)) << wire;
    auto back = decode(hex(wire), [](Reader& r) { return r.node_id(); });
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, node);
  }
  NodeId g;
  g.kind = NodeId::Kind::Guid;
  g.ns = 1;
  g.guid = sample_guid();
  NodeId b;
  b.kind = NodeId::Kind::Opaque;
  b.ns = 2;
  b.opaque = {9, 8};
  for (const auto& n : {g, b}) {
    Writer w;
    w.node_id(n);
    auto back = decode(w.bytes(), [](Reader& r) { return r.node_id(); });
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, n);
  }
}

TEST(Encoding, NodeIdFlagsAndUnknownForms) {
  // 0x41 is form 01 plus flag 0x40; node_id_inner() hands the flag back beside the id.
  auto flagged = decode(hex("41 02 05 00"), [](Reader& r) { return r.node_id_inner(); });
  ASSERT_TRUE(flagged.has_value());
  EXPECT_EQ(flagged->flags, 0x40);
  EXPECT_EQ(*flagged, NodeId::num(2, 5));
  // The flag bits are stripped before the form is looked up, so 06 and 46 give the same message.
  for (const char* wire : {"06 00", "46 00"}) {
    auto bad = decode(hex(wire), [](Reader& r) { return r.node_id(); });
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "decode error: unknown NodeId encoding 0x06");
  }
  // An ExpandedNodeId drops its namespace URI and server index.
  auto expanded =
      decode(hex("C1 02 05 00 01 00 00 00 75 07 00 00 00 AA"), [](Reader& r) { return r.expanded_node_id(); });
  // C1 is form 01 with both flags: namespace 2, id 5, then the URI as a string of length 1 and a
  // four-byte server index 7. AA lies beyond the value.
  ASSERT_TRUE(expanded.has_value());
  EXPECT_EQ(*expanded, NodeId::num(2, 5));
}

TEST(Encoding, NullStringsAndShortBuffers) {
  // Lengths -1 and -5 both read as null. The one byte left shows that only the length was taken.
  for (const char* wire : {"FF FF FF FF 07", "FB FF FF FF 07"}) {
    auto s = decode(hex(wire), [](Reader& r) {
      auto v = r.string();
      EXPECT_EQ(r.remaining(), 1u);
      return v;
    });
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->has_value());
  }
  // The need is counted after the length field: five bytes are announced and one follows.
  auto short_string = decode(hex("05 00 00 00 61"), [](Reader& r) { return r.string(); });
  EXPECT_EQ(short_string.error().display(), "decode error: unexpected end of buffer (need 5, have 1)");
  auto bad_utf8 = decode(hex("01 00 00 00 FF"), [](Reader& r) { return r.string(); });
  EXPECT_TRUE(bad_utf8.error().text().starts_with("invalid UTF-8 string: ")) << bad_utf8.error().text();
  // A huge count in a short message ends in the end-of-buffer error before allocating.
  auto huge = decode(hex("86 FF FF FF 7F 01 00 00 00"), [](Reader& r) { return r.variant(); });
  EXPECT_TRUE(huge.error().text().starts_with("unexpected end of buffer")) << huge.error().text();
}

core::Bytes le32(std::uint32_t v) {
  return core::Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 24)};
}

// An array's count is checked against the bytes left at its element type's
// smallest encoding, and its decoded size against what one message may take,
// before any element is decoded.
TEST(Encoding, DecodedSizeIsBoundedByTheBytesThatCarryIt) {
  // min_size is the fewest bytes one element can take: a String needs its four-byte length, a
  // QualifiedName a two-byte namespace index and a length, which makes 6.
  struct Case {
    std::uint8_t type;
    std::size_t min_size;
  };
  for (const Case& c : {Case{type_id::Int16, 2}, Case{type_id::Int32, 4}, Case{type_id::Double, 8},
                        Case{type_id::String, 4}, Case{type_id::Guid, 16}, Case{type_id::QualifiedName, 6}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    core::Bytes wire{static_cast<std::uint8_t>(0x80 | c.type)};
    const std::size_t n = 1000;
    const core::Bytes count = le32(n);
    wire.insert(wire.end(), count.begin(), count.end());
    // One byte less than the elements need at the least: 1000 Int16 take 2000 bytes and 1999 are
    // supplied.
    wire.resize(wire.size() + n * c.min_size - 1, 0);
    auto v = decode(wire, [](Reader& r) { return r.variant(); });
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), fmt::format("unexpected end of buffer (need {}, have {})", n * c.min_size,
                                            n * c.min_size - 1));
  }

  // One byte a Boolean, a whole Variant each once decoded: an array whose
  // decoded form exceeds the bound is refused, though its bytes are all there.
  const std::size_t too_many = kMaxDecodedSize / sizeof(Variant) + 1;
  core::Bytes booleans{0x80 | type_id::Boolean};
  const core::Bytes count = le32(static_cast<std::uint32_t>(too_many));
  booleans.insert(booleans.end(), count.begin(), count.end());
  booleans.resize(booleans.size() + too_many, 1);
  auto refused = decode(booleans, [](Reader& r) { return r.variant(); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(
      refused.error().text().starts_with(fmt::format("message decodes to more than {} MiB", kMaxDecodedSize >> 20)))
      << refused.error().text();

  // Notifications nested in one message share its bound.
  core::Bytes changes = le32(10);
  for (std::uint32_t i = 0; i < 10; ++i) {
    const core::Bytes handle = le32(i);
    changes.insert(changes.end(), handle.begin(), handle.end());
    changes.push_back(0);  // a DataValue with no fields
  }
  EXPECT_TRUE(parse_data_change(changes).has_value());
  DecodeBudget nearly_spent;
  // Leaves room for nine changes where the message carries ten, so the same bytes that just parsed
  // without a shared budget now fail.
  nearly_spent.charge(1, kMaxDecodedSize - 9 * sizeof(ValueChange));
  auto nested = parse_data_change(changes, nearly_spent);
  ASSERT_FALSE(nested.has_value());
  EXPECT_TRUE(nested.error().text().starts_with("message decodes to more than")) << nested.error().text();
}

// What the channel takes whole decodes whole: an array of 8-byte values that
// fills the largest message, and the bound leaves room for 4-byte ones too.
TEST(Encoding, AnArrayFillingTheLargestMessageDecodes) {
  EXPECT_GE(kMaxDecodedSize, kMaxMessageSize / 4 * sizeof(Variant));
  // Five bytes go to the encoding byte and the count; the rest is divided into 8-byte doubles.
  const std::size_t n = (kMaxMessageSize - 5) / 8;
  core::Bytes wire{0x80 | type_id::Double};
  const core::Bytes count = le32(static_cast<std::uint32_t>(n));
  wire.insert(wire.end(), count.begin(), count.end());
  wire.resize(wire.size() + n * 8, 0);
  auto v = decode(wire, [](Reader& r) { return r.variant(); });
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const auto* array = std::get_if<VariantArray>(&v->value);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->elements.size(), n);
}

TEST(Encoding, VariantEdgeCases) {
  // Type 0 with the array bit is an empty Variant of one byte: no count is read, so AA stays
  // behind.
  auto empty_array_bit = decode(hex("80 AA"), [](Reader& r) {
    auto v = r.variant();
    EXPECT_EQ(r.remaining(), 1u);
    return v;
  });
  EXPECT_TRUE(empty_array_bit->is_empty());
  // Count -1 gives an array without elements that still carries its type 6.
  auto negative_count = decode(hex("86 FF FF FF FF"), [](Reader& r) { return r.variant(); });
  EXPECT_EQ(*negative_count, Variant(VariantArray{6, {}}));
  // Array dimensions are read and dropped.
  auto dims = decode(hex("C6 01 00 00 00 07 00 00 00 01 00 00 00 01 00 00 00"), [](Reader& r) {
    // C6 is Int32 with the array bit 0x80 and the dimensions bit 0x40: one element 7, then one
    // dimension of length 1. Dimensions left unread would put the next value of a message in the
    // wrong place.
    auto v = r.variant();
    EXPECT_EQ(r.remaining(), 0u);
    return v;
  });
  EXPECT_EQ(*dims, Variant(VariantArray{6, {Variant(std::int32_t{7})}}));
  // The null Variant is written as its encoding byte, not left out.
  Writer w;
  w.variant(Variant{});
  EXPECT_EQ(w.bytes(), hex("00"));
  auto scalar24 = decode(hex("00"), [](Reader& r) { return r.scalar_body(24); });
  EXPECT_EQ(scalar24.error().display(), "decode error: unsupported Variant built-in type id 24");
}

// A value of a type the client does not decode is consumed, so the values after
// it in the same message still decode.
TEST(Encoding, UnsupportedVariantIsSkippedWhole) {
  // type is the id that the Unsupported value must report; for an array it is the id without 0x80.
  struct Case {
    const char* name;
    const char* wire;
    std::uint8_t type;
  };
  // Each wire needs its own length rules. DataValue mask 03 announces an Int32 and a status,
  // DiagnosticInfo 41 a symbolic id and an inner record whose mask 20 announces a status, and each
  // element of the array is a null NodeId and a byte for no body.
  const Case cases[] = {
      {"ExtensionObject", "16 00 2A 01 03 00 00 00 01 02 03", 22},
      {"XmlElement", "10 02 00 00 00 3C 61", 16},
      {"ExpandedNodeId", "12 80 05 01 00 00 00 75", 18},
      {"Variant in Variant", "18 06 05 00 00 00", 24},
      {"DataValue", "17 03 06 05 00 00 00 00 00 34 80", 23},
      {"DiagnosticInfo", "19 41 01 00 00 00 20 00 00 00 00", 25},
      {"ExtensionObject array", "96 02 00 00 00 00 00 00 00 00 00", 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Bytes wire = hex(c.wire);
    // An Int32 of 42 follows as a marker. It decodes only if the skip ended at exactly the right
    // byte.
    for (auto b : hex("06 2A 00 00 00")) wire.push_back(b);
    auto two = decode(wire, [](Reader& r) {
      // The first read needs its own statement, because the order in which function arguments are
      // evaluated is not fixed.
      auto first = r.variant();
      return std::make_pair(first, r.variant());
    });
    ASSERT_TRUE(two.has_value()) << two.error().display();
    EXPECT_EQ(two->first, Variant(Unsupported{c.type}));
    EXPECT_EQ(two->second, Variant(std::int32_t{42}));
  }
}

TEST(Encoding, DiagnosticInfoNestingIsBounded) {
  // Each 0x40 says that another record is nested inside, and the final 00 closes the chain. The
  // bytes are complete, so the error comes from the depth and not from a short buffer.
  core::Bytes deep(200, 0x40);
  deep.push_back(0x00);
  auto r = decode(deep, [](Reader& r) {
    r.skip_diagnostic_info();
    return 0;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), OpcUaError::Kind::Decode);
  auto shallow = decode(hex("40 40 01 05 00 00 00"), [](Reader& r) {
    r.skip_diagnostic_info();
    return r.remaining();
  });
  EXPECT_EQ(*shallow, 0u);
}

TEST(Encoding, DataValueMaskSelectsFields) {
  auto bare = decode(hex("00"), [](Reader& r) { return r.data_value(); });
  EXPECT_TRUE(bare->value.is_empty());
  EXPECT_EQ(bare->status, 0u);
  EXPECT_EQ(bare->source_timestamp, 0);
  auto full = decode(hex("3F 06 07 00 00 00 00 00 34 80 01 00 00 00 00 00 00 00 05 00 02 00 00 00 00 00 00 00 06 00"),
                     [](Reader& r) {
                       // Mask 3F turns on all six fields: Int32 7, the status, source time 1 with
                       // picoseconds 5, server time 2 with picoseconds 6. The picoseconds are not
                       // compared, but leaving them unread would shift the server time.
                       auto d = r.data_value();
                       EXPECT_EQ(r.remaining(), 0u);
                       return d;
                     });
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(full->value, Variant(std::int32_t{7}));
  EXPECT_EQ(full->status, 0x80340000u);
  EXPECT_EQ(full->source_timestamp, 1);
  EXPECT_EQ(full->server_timestamp, 2);

  // Writing emits the value alone, under mask 01. An empty value leaves the mask at 00 instead of
  // adding a null Variant.
  Writer w;
  w.data_value(Variant(std::int32_t{7}));
  EXPECT_EQ(w.bytes(), hex("01 06 07 00 00 00"));
  Writer empty;
  empty.data_value(Variant());
  EXPECT_EQ(empty.bytes(), hex("00"));
}

TEST(Encoding, RequestHeaderLayout) {
  Writer w;
  write_request_header(w, NodeId::num(0, 5), 10, 10000);
  // Field by field: token i=5, a zero timestamp, request handle 10, no diagnostics asked for, a
  // null audit id, a timeout of 10000 ms (0x2710) and an empty additional header of three bytes.
  EXPECT_EQ(w.bytes(), hex("00 05 0000000000000000 0A000000 00000000 FFFFFFFF 10270000 00 00 00"));
}

// Builds a response from its type id and a header with handle 1, the given result, a null string
// table and an empty additional header. tail is hex for the body, where open_response() has to
// leave its reader.
core::Bytes response(std::uint32_t type, std::uint32_t result, const char* tail = "") {
  Writer w;
  w.node_id(NodeId::num(0, type));
  w.i64(0);
  w.u32(1);
  w.u32(result);
  w.u8(0);    // diagnostics
  w.i32(-1);  // string table
  w.raw(hex("00 00 00"));
  w.raw(hex(tail));
  return w.take();
}

TEST(Encoding, OpenResponseChecksTypeAndResult) {
  auto ok = open_response(response(634, 0, "2A"), 634);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->remaining(), 1u);

  // Type 397 is ServiceFault. It counts as a failure whatever its result says, which is why the
  // text can read Good.
  auto fault = open_response(response(397, 0), 634);
  EXPECT_EQ(fault.error().kind(), OpcUaError::Kind::ServiceFault);
  EXPECT_EQ(fault.error().display(), "service fault: Good (0x00000000)");

  // An Uncertain result is refused too, even with the wanted type, and is shown as Bad because it
  // has no name of its own here.
  auto uncertain = open_response(response(634, 0x40000000), 634);
  EXPECT_EQ(uncertain.error().display(), "service fault: Bad (0x40000000)");
  auto named = open_response(response(634, status::BadTooManySessions), 634);
  EXPECT_EQ(named.error().display(), "service fault: BadTooManySessions (0x80560000)");

  auto other_type = open_response(response(676, 0), 634);
  EXPECT_EQ(other_type.error().display(), "protocol error: unexpected response type i=676 (wanted i=634)");

  Writer s;
  s.node_id(NodeId::str(1, "x"));
  auto string_type = open_response(s.bytes(), 634);
  EXPECT_EQ(string_type.error().display(), "protocol error: expected numeric ns=0 NodeId, got ns=1;s=x");

  // Type i=634 takes four bytes in form 01 (01 00 7A 02), so only four of the eight timestamp
  // bytes are left.
  core::Bytes cut = response(634, 0);
  cut.resize(8);
  auto short_header = open_response(cut, 634);
  EXPECT_EQ(short_header.error().display(), "decode error: unexpected end of buffer (need 8, have 4)");
}

// A ReadResponse in which one length or count field at a time claims more
// bytes than follow: the decode fails with the end-of-buffer error, and no
// value comes out of it.
TEST(Encoding, ReadResponseFieldsThatClaimMoreThanTheyCarry) {
  // Byte offsets of the fields to falsify, each noted just before its field is written, so that no
  // position has to be counted by hand.
  struct Fields {
    std::size_t string_table, table_string, results, array, text, blob, diagnostics;
  } at{};
  Writer w;
  w.node_id(NodeId::num(0, encoding_id::ReadResponse));
  w.i64(0);
  w.u32(1);
  w.u32(0);
  w.u8(0);
  at.string_table = w.bytes().size();
  w.i32(1);
  at.table_string = w.bytes().size();
  w.string("en");
  w.raw(hex("00 00 00"));  // no additional header
  at.results = w.bytes().size();
  w.i32(3);
  w.u8(0x01);  // a value only
  w.u8(type_id::Int32 | 0x80);
  at.array = w.bytes().size();
  w.i32(2);
  w.i32(7);
  w.i32(8);
  w.u8(0x01);
  w.u8(type_id::String);
  at.text = w.bytes().size();
  w.string("pump");
  w.u8(0x01);
  w.u8(type_id::ByteString);
  at.blob = w.bytes().size();
  w.bytestring(std::optional<std::span<const std::uint8_t>>(hex("01 02")));
  at.diagnostics = w.bytes().size();
  w.i32(0);
  const core::Bytes whole = w.take();

  // open_response() returns its error while the later reads need guarded(), so failures in the
  // header and in the body reach the caller the same way.
  const auto decode_values = [](std::span<const std::uint8_t> body) -> Result<std::vector<DataValue>> {
    auto r = open_response(body, encoding_id::ReadResponse);
    if (!r) return std::unexpected(r.error());
    return guarded([&] {
      // A result takes at least one byte, its mask, and sizeof(DataValue) once decoded. The count
      // is checked against both before the vector is allocated.
      std::vector<DataValue> values(r->count(1, sizeof(DataValue)));
      for (auto& v : values) v = r->data_value();
      const std::size_t diagnostics = r->count(1);
      for (std::size_t i = 0; i < diagnostics; ++i) r->skip_diagnostic_info();
      return values;
    });
  };
  // The untouched message must decode first, or the failures below would prove nothing about the
  // altered field.
  auto good = decode_values(whole);
  ASSERT_TRUE(good.has_value()) << good.error().display();
  ASSERT_EQ(good->size(), 3u);

  const std::pair<const char*, std::size_t> fields[] = {
      {"string table count", at.string_table}, {"string table entry length", at.table_string},
      {"results count", at.results},           {"Int32 array length", at.array},
      {"String length", at.text},              {"ByteString length", at.blob},
      {"diagnostic infos count", at.diagnostics},
  };
  for (const auto& [what, offset] : fields) {
    SCOPED_TRACE(what);
    core::Bytes lying = whole;
    // 65536 is more than the whole message holds, even at one byte an element. Its little-endian
    // form 00 00 01 00 replaces the field's four bytes.
    const std::uint32_t claimed = 0x10000;
    for (std::size_t i = 0; i < 4; ++i) lying[offset + i] = static_cast<std::uint8_t>(claimed >> (8 * i));
    auto got = decode_values(lying);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), OpcUaError::Kind::Decode);
    EXPECT_TRUE(got.error().text().starts_with("unexpected end of buffer (need ")) << got.error().text();
  }
}

TEST(Encoding, StatusNames) {
  // A Bad name needs the full code: 0x80340001 differs from BadNodeIdUnknown in its last bit and
  // falls back to Bad. Likewise 0x00000001 has no name of its own and is called Good by its
  // severity.
  EXPECT_EQ(status_name(0), "Good");
  EXPECT_EQ(status_name(0x00000001), "Good");
  EXPECT_EQ(status_name(0x80000001), "Bad");
  EXPECT_EQ(status_name(0x80340000), "BadNodeIdUnknown");
  EXPECT_EQ(status_name(0x80870000), "BadSecureChannelTokenUnknown");
  EXPECT_EQ(status_name(0x80240000), "BadNonceInvalid");
  EXPECT_EQ(status_name(0x801A0000), "BadCertificateUntrusted");
  EXPECT_EQ(status_name(0x80340001), "Bad");
}

}  // namespace
}  // namespace korvidane::io::opcua
