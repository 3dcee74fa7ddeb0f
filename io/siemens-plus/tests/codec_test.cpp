// The S7 Plus codec against byte vectors: variable-length integers, values,
// objects, item addresses, PDUs, frames, access strings, write values and the
// certificate pin file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cfloat>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "io/siemens-plus/cert_pin.hpp"
#include "io/siemens-plus/factory.hpp"
#include "io/siemens-plus/frame.hpp"
#include "io/siemens-plus/pdu.hpp"
#include "io/siemens-plus/session.hpp"
#include "io/siemens/tests/hex.hpp"

namespace korvidane::io::siemens_plus {
namespace {

using siemens::test::hex;
using Json = core::JsonValue;

// Produces the same spaced layout as the byte literals, so a mismatch prints as two comparable
// strings.
std::string to_hex(const Bytes& b) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  return out;
}

// The writers append to a buffer they are given; handing them an empty one lets a test state the
// output of a single call.
template <class F>
Bytes written(F f) {
  Bytes out;
  f(out);
  return out;
}

// The integers are split into groups of seven bits, highest first, and a set top bit means another
// byte follows: 300 is 2 * 128 + 44, hence 82 2C.
TEST(S7pVlq, UnsignedWritersAndReaders) {
  EXPECT_EQ(to_hex(written([](Bytes& o) { put_vlq(o, 300); })), "82 2C");
  EXPECT_EQ(to_hex(written([](Bytes& o) { put_vlq_u64(o, 300); })), "82 2C");
  EXPECT_EQ(to_hex(written([](Bytes& o) { put_vlq(o, 5); })), "05");
  // The 64-bit writer puts a zero group before 5 where the 32-bit writer needs one byte, so the
  // two are not interchangeable even for small values.
  EXPECT_EQ(to_hex(written([](Bytes& o) { put_vlq_u64(o, 5); })), "80 05");
  // The nine-byte form holds eight groups of seven bits and then a whole byte, 64 bits in total.
  // Bit 56 is therefore the top bit of the second group, which gives C0 after a leading 80.
  EXPECT_EQ(to_hex(written([](Bytes& o) { put_vlq_u64(o, std::uint64_t{1} << 56); })), "80 C0 80 80 80 80 80 80 00");
  EXPECT_EQ(to_hex(written([](Bytes& o) { put_vlq(o, 0xFFFFFFFF); })), "8F FF FF FF 7F");

  // The values sit on both sides of the length changes: 127 and 128 around one group, 2^56 - 1 and
  // 2^56 around eight groups. The check on remaining() catches a reader that gets the value right
  // but stops at the wrong byte.
  for (std::uint64_t v : {0ull, 127ull, 128ull, 0xFFFFFFFFull, (1ull << 56) - 1, 1ull << 56, ~0ull}) {
    Bytes b = written([&](Bytes& o) { put_vlq_u64(o, v); });
    S7pBuffer in(b);
    EXPECT_EQ(in.get_vlq_u64(), v);
    EXPECT_EQ(in.remaining(), 0u) << v;
  }

  // A u32 stops after five bytes even when the fifth continues.
  Bytes six = hex("FF FF FF FF FF FF");
  S7pBuffer in(six);
  ASSERT_TRUE(in.get_vlq_u32().has_value());
  EXPECT_EQ(in.position(), 5u);

  // The ninth byte of a u64 counts whole.
  Bytes nine = hex("FF FF FF FF FF FF FF FF FF");
  S7pBuffer in64(nine);
  EXPECT_EQ(in64.get_vlq_u64(), ~0ull);

  // A missing byte names its own position.
  Bytes cut = hex("82 83");
  S7pBuffer short_in(cut);
  // Both bytes announce a successor, so the third byte, at offset 2, is the one that is missing.
  EXPECT_EQ(short_in.get_vlq_u32().error().display(), "unexpected end of buffer at offset 2");
}

// One byte covers -64 to 63. In 80 40 the bit counts as data because it is not in the first byte,
// giving 64, whereas a lone 40 is -64. FF 3F starts from -1 and yields -1 * 128 + 63 = -65.
TEST(S7pVlq, SignedFormsTakeTheirSignFromBitSixOfTheFirstByte) {
  struct Case {
    const char* bytes;
    std::int32_t as_s32;
    std::int64_t as_s64;
  };
  // Five groups hold 35 bits: a 32-bit read keeps the low 32 of them.
  for (const Case& c : {Case{"85 00", 640, 640}, Case{"8F FF FF FF 7F", -1, 0xFFFFFFFF}, Case{"7F", -1, -1},
                        Case{"40", -64, -64}, Case{"80 40", 64, 64}, Case{"3F", 63, 63}, Case{"FF 3F", -65, -65}}) {
    Bytes b = hex(c.bytes);
    S7pBuffer in(b);
    EXPECT_EQ(in.get_vlq_s32(), c.as_s32) << c.bytes;
    S7pBuffer in64(b);
    EXPECT_EQ(in64.get_vlq_s64(), c.as_s64) << c.bytes;
  }
  EXPECT_EQ(to_hex(written([](Bytes& o) { put_vlq_s32(o, 64); })), "80 40");
  EXPECT_EQ(to_hex(written([](Bytes& o) { put_vlq_s32(o, -1); })), "7F");
  EXPECT_EQ(to_hex(written([](Bytes& o) { put_vlq_s64(o, 5); })), "80 05");
  // 8192 is 64 * 128, so its highest group has bit six set; without the zero group in front it
  // would read back as negative.
  EXPECT_EQ(to_hex(written([](Bytes& o) { put_vlq_s64(o, 8192); })), "80 C0 00");

  // 63, 64, -64 and -65 lie around the limits of one byte; 8191 and -8192 are the last values that
  // fit two, with 13 bits beside the sign.
  for (std::int32_t v : {0, 1, 63, 64, -64, -65, 8191, -8192, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max()}) {
    Bytes b = written([&](Bytes& o) { put_vlq_s32(o, v); });
    S7pBuffer in(b);
    EXPECT_EQ(in.get_vlq_s32(), v);
    EXPECT_EQ(in.remaining(), 0u) << v;
  }
  // Eight groups with a sign span -2^55 to 2^55 - 1, so the list takes the last value inside and
  // the first outside at either end, plus the extremes of the type.
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, (std::int64_t{1} << 55) - 1, std::int64_t{1} << 55,
                         -(std::int64_t{1} << 55), -(std::int64_t{1} << 55) - 1,
                         std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    Bytes b = written([&](Bytes& o) { put_vlq_s64(o, v); });
    S7pBuffer in(b);
    EXPECT_EQ(in.get_vlq_s64(), v);
    EXPECT_EQ(in.remaining(), 0u) << v;
  }
}

// Each row is a flags byte, a type byte and the payload. Decoding has to keep more than the JSON
// shows, since the value must encode back to the same bytes.
TEST(S7pValue, DecodesToJsonAndEncodesBackUnchanged) {
  struct Case {
    const char* bytes;
    const char* json;
    EDataType type;
  };
  // Several rows lose information in JSON alone: structures and NaN become null, the sparse array
  // drops its keys 1 and 5, a Bool byte of 02 is just true, and the invalid text byte FF becomes a
  // replacement character. The round trip still expects the original bytes from all of them.
  const Case cases[] = {
      {"00 08 85 00", "640", EDataType::DInt},
      {"00 08 8F FF FF FF 7F", "-1", EDataType::DInt},
      {"00 08 7F", "-1", EDataType::DInt},
      {"00 09 80 05", "5", EDataType::LInt},
      {"00 11 40", "-64", EDataType::Timespan},
      {"00 05 82 2C", "300", EDataType::ULInt},
      {"10 04 03 01 02 03", "[1,2,3]", EDataType::UDInt},
      {"20 02 02 07 09", "[7,9]", EDataType::USInt},
      {"40 02 01 0A 05 14 00", "[10,20]", EDataType::USInt},
      {"00 17 00 00 00 2A 01 00 02 05 00", "null", EDataType::Struct},
      {"00 17 90 00 00 01 00 00 00 00 00 00 00 00 00 02 AA BB", "null", EDataType::Struct},
      {"00 17 90 00 00 01 00 00 00 00 00 00 00 00 88 00 09 01 CC", "null", EDataType::Struct},
      {"00 0E 7F C0 00 00", "null", EDataType::Real},
      {"00 0E 3F C0 00 00", "1.5", EDataType::Real},
      {"00 0F C0 04 00 00 00 00 00 00", "-2.5", EDataType::LReal},
      {"00 01 02", "true", EDataType::Bool},
      {"00 06 FE", "-2", EDataType::SInt},
      {"00 07 FF FE", "-2", EDataType::Int},
      {"00 0C 00 01 00 00", "65536", EDataType::DWord},
      {"00 15 03 61 62 63", "\"abc\"", EDataType::WString},
      {"00 15 02 61 FF", "\"a\\ufffd\"", EDataType::WString},
      {"00 14 07 02 AA BB", "[170,187]", EDataType::Blob},
      {"00 00", "null", EDataType::Null},
  };
  for (const Case& c : cases) {
    Bytes b = hex(c.bytes);
    S7pBuffer in(b);
    auto v = decode_value(in);
    ASSERT_TRUE(v.has_value()) << c.bytes << ": " << v.error().display();
    EXPECT_EQ(v->type, c.type) << c.bytes;
    EXPECT_EQ(plus_value_to_value(*v), Json::parse(c.json)) << c.bytes;
    // Leftover bytes would mean the decoder misjudged the value's length, which in a response
    // would shift all the items behind it.
    EXPECT_EQ(in.remaining(), 0u) << c.bytes;
    EXPECT_EQ(to_hex(written([&](Bytes& o) { encode_value(o, *v); })), to_hex(b)) << c.bytes;
  }
}

// The wording of the errors is pinned along with the refusal, including the offset at which
// reading stopped.
TEST(S7pValue, RefusesWhatItCannotRead) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  // For a field of known size the offset is where the field starts, not the first missing byte:
  // the DWord with two of its four bytes reports 2. For text it is the start of the characters:
  // the length 05 sits at offset 2, so the error names 3.
  const Case cases[] = {
      {"00 16", "protocol error: unsupported PValue shape: type Variant flags None"},
      {"10 17", "protocol error: unsupported PValue shape: type Struct flags Array"},
      {"30 01", "protocol error: unknown EDataTypeFlags 0x30"},
      {"00 18", "protocol error: unknown EDataType 0x18"},
      {"00 1A", "protocol error: unknown EDataType 0x1a"},
      {"00 0C 01 02", "unexpected end of buffer at offset 2"},
      {"00 15 05 61", "unexpected end of buffer at offset 3"},
      {"00 14 00 8F FF FF FF 7F", "unexpected end of buffer at offset 8"},
      // A count far beyond the bytes that follow allocates nothing.
      {"10 04 8F FF FF FF 7F 01", "unexpected end of buffer at offset 8"},
      {"00 17 90 00 00 01 00 00 00 00 00 00 00 00 00 8F FF FF FF 7F", "unexpected end of buffer at offset 20"},
  };
  for (const Case& c : cases) {
    Bytes b = hex(c.bytes);
    S7pBuffer in(b);
    auto v = decode_value(in);
    ASSERT_FALSE(v.has_value()) << c.bytes;
    EXPECT_EQ(v.error().display(), c.error) << c.bytes;
  }
  // Structures nested without end are refused, not recursed into.
  Bytes deep;
  // Each round adds seven bytes that open a structure and start its member 1, whose value is the
  // next structure. The buffer ends without closing any of the 200 levels, so the expected message
  // also proves that the depth limit strikes before the data runs out.
  for (int i = 0; i < 200; ++i) {
    for (auto b : hex("00 17 00 00 00 2A 01")) deep.push_back(b);
  }
  S7pBuffer in(deep);
  EXPECT_EQ(decode_value(in).error().display(), "protocol error: value nesting too deep");
}

// These values are built by hand rather than decoded, as a write does it.
TEST(S7pValue, BuiltValuesEncodeInTheTypesWidth) {
  auto encoded = [](EDataType type, S7pScalar s) {
    S7pValue v;
    v.type = type;
    v.payload = std::move(s);
    return to_hex(written([&](Bytes& o) { encode_value(o, v); }));
  };
  EXPECT_EQ(encoded(EDataType::LInt, std::int64_t{5}), "00 09 80 05");
  EXPECT_EQ(encoded(EDataType::ULInt, std::uint64_t{300}), "00 05 82 2C");
  // 300 is 0x12C and the encoder keeps the low byte without complaint; limiting a value to the
  // type's range is left to build_write_scalar.
  EXPECT_EQ(encoded(EDataType::USInt, std::uint64_t{300}), "00 02 2C");
  EXPECT_EQ(encoded(EDataType::DInt, std::int64_t{-1}), "00 08 7F");
  EXPECT_EQ(encoded(EDataType::DInt, std::int64_t{64}), "00 08 80 40");
  EXPECT_EQ(encoded(EDataType::Real, 1.5f), "00 0E 3F C0 00 00");
  // The length counts UTF-8 bytes, so two characters with one accent make three.
  EXPECT_EQ(encoded(EDataType::WString, std::string("hé")), "00 15 03 68 C3 A9");
  EXPECT_EQ(encoded(EDataType::Bool, true), "00 01 01");
}

TEST(S7pPdu, FixedBlocksAndRequests) {
  EXPECT_EQ(to_hex(written([](Bytes& o) { encode_object_qualifier(o); })),
            "00 00 04 E8 89 69 00 12 00 00 00 00 89 6A 00 13 00 89 6B 00 04 00 00");
  // The 03 is the number of LIDs plus one, and 0x0E98 is 29 * 128 + 24, written as 9D 18.
  EXPECT_EQ(to_hex(written([](Bytes& o) {
              encode_item_address(o, {0, 0x52, 0x0E98, {0x1F, 0x03}});
            })),
            "00 52 03 9D 18 1F 03");
  // The first 14 bytes are the request header: opcode, function 0x05B3, sequence number 1, session
  // id 0 and the transport flags 30. Four zero bytes complete the 18.
  EXPECT_EQ(to_hex(init_ssl_request()), "31 00 00 05 B3 00 00 00 01 00 00 00 00 30 00 00 00 00");
  EXPECT_EQ(to_hex(create_object_request()),
            "31 00 00 04 CA 00 00 00 02 00 00 01 20 36 "
            "00 00 01 1D 00 08 00 00 00 00 00 "
            "A1 00 00 00 D3 82 1F 00 00 A3 82 2C 00 12 80 C3 C9 01 "
            "A1 00 00 00 D3 81 7F 00 00 A2 A2 00 00 00 00");
  const S7pItemAddress a{0, 0x1F, 0x09F6, {0x0A}};
  // After the header and four zero bytes come the item count 01 and the field count 05, which is
  // one LID plus four. The address follows, then the object qualifier, the integrity id 02 and
  // four closing zero bytes.
  EXPECT_EQ(to_hex(get_variables_request(5, 0x3A2, 2, std::span(&a, 1))),
            "31 00 00 05 4C 00 00 00 05 00 00 03 A2 34 00 00 00 00 01 05 00 1F 02 93 76 0A "
            "00 00 04 E8 89 69 00 12 00 00 00 00 89 6A 00 13 00 89 6B 00 04 00 00 02 00 00 00 00");
  S7pValue v;
  v.type = EDataType::UInt;
  v.payload = S7pScalar(std::uint64_t{7});
  const WriteEntry w{a, v};
  // Compared with the read, the address is followed by the item number 01 and the value, where the
  // UInt 7 takes a fixed two bytes. The 00 after it ends the item list, which is why items are
  // numbered from 1.
  EXPECT_EQ(to_hex(set_variables_request(6, 0x3A2, 3, std::span(&w, 1))),
            "31 00 00 05 42 00 00 00 06 00 00 03 A2 34 00 00 00 00 01 05 00 1F 02 93 76 0A 01 00 03 00 07 00 "
            "00 00 04 E8 89 69 00 12 00 00 00 00 89 6A 00 13 00 89 6B 00 04 00 00 03 00 00 00 00");
}

TEST(S7pPdu, ObjectsAndTheirTags) {
  Bytes request = create_object_request();
  // The header's 14 bytes and 11 more put the tag at offset 25, so the cursor starts at 26.
  S7pBuffer in(request, 26);  // just after the first 0xA1
  auto o = decode_object(in);
  ASSERT_TRUE(o.has_value()) << o.error().display();
  // Class 287 is the 82 1F of the request, 2 * 128 + 31. The relation id in front of it is a plain
  // four-byte number, not a variable-length one.
  EXPECT_EQ(o->class_id, 287u);
  ASSERT_EQ(o->attributes.size(), 1u);
  EXPECT_EQ(o->attributes[0].first, 300u);
  EXPECT_EQ(plus_value_to_value(o->attributes[0].second), 0x80C3C901u);
  ASSERT_EQ(o->children.size(), 1u);
  EXPECT_EQ(o->children[0].class_id, 255u);

  Bytes list = hex("00 00 00 01 01 00 00 A7");
  S7pBuffer l(list);
  EXPECT_EQ(decode_object(l).error().display(),
            "protocol error: object tag 0xa7 (type/name list) not supported until browse phase");
  Bytes odd = hex("00 00 00 01 01 00 00 55");
  S7pBuffer u(odd, 0);
  // The bad tag is the byte at offset 7; the message gives the cursor after it has been read.
  EXPECT_EQ(decode_object(u).error().display(), "protocol error: unexpected object tag 0x55 at offset 8");
}

TEST(S7pPdu, Responses) {
  // Item 1 a UDInt 5, item 2 refused with code 0x8A, integrity id 2.
  Bytes get = hex("02 32 00 00 05 4C 00 00 00 05 34 00 01 00 04 05 00 02 81 0A 00 02");
  // The lists of values and errors are each closed by a zero item number. The error code 81 0A is
  // 128 + 10 = 0x8A, and the integrity id comes last.
  auto r = parse_get_variables_response(get);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->head.sequence, 5);
  EXPECT_EQ(r->head.function, 0x054C);
  ASSERT_EQ(r->values.size(), 1u);
  EXPECT_EQ(r->values[0].first, 1u);
  EXPECT_EQ(plus_value_to_value(r->values[0].second), 5);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0], (ItemError{2, 0x8A}));
  EXPECT_EQ(r->integrity_id, 2u);

  // This carries the request opcode, so it is refused even though its function code is the
  // expected one.
  Bytes wrong = hex("02 31 00 00 05 4C 00 00");
  EXPECT_EQ(parse_get_variables_response(wrong).error().display(),
            "protocol error: expected response opcode 0x32, got 0x31");
  // The head takes 11 bytes, the return value and the empty error list one each, so the integrity
  // id is missing at offset 13.
  EXPECT_EQ(parse_set_variables_response(hex("02 32 00 00 05 42 00 00 00 03 34 00 00")).error().display(),
            "unexpected end of buffer at offset 13");

  // CreateObject: ids 0x3A2 and 0x3A3, the version as attribute 306.
  Bytes created =
      hex("01 32 00 00 04 CA 00 00 00 02 36 00 02 87 22 87 23 A1 00 00 00 D3 82 1F 00 00 "
          "A3 82 32 00 04 81 01 A2");
  auto c = parse_create_object_response(created);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->object_ids, (std::vector<std::uint32_t>{0x3A2, 0x3A3}));
  ASSERT_EQ(c->object.attributes.size(), 1u);
  EXPECT_EQ(c->object.attributes[0].first, kServerSessionVersion);
  // Offset 17 holds the object's start tag: 11 bytes of head, the return value, the id count and
  // two ids of two bytes each. Inserting anything before it in the literal means moving this
  // index.
  created[17] = 0xA3;
  EXPECT_EQ(parse_create_object_response(created).error().display(),
            "protocol error: expected StartOfObject (0xA1), got 0xa3");

  EXPECT_EQ(return_code(0), 0);
  // The high bits of the return value play no part: the low 16 are 0x0001 here, and 0x8001 below
  // is negative as a signed number.
  EXPECT_EQ(return_code(0x4000000000000001ull), 1);
  EXPECT_EQ(return_code(0xFFFFFFFFFFFFFFFFull), -1);
  EXPECT_LT(return_code(0x8001), 0);
}

// A read response whose count or length field claims more than the PDU still
// holds is refused whole: no value of it is taken.
TEST(S7pPdu, ReadResponseWithALyingLengthIsRefused) {
  struct Case {
    const char* what;
    const char* value;  // item 1's value, followed by the end of the items, no errors, integrity id 2
  };
  // Each row claims 0x20, that is 32, bytes or elements. The decoder can swallow the list ends and
  // integrity id behind the value and still falls short, so it must fail instead of returning them
  // as data.
  const Case cases[] = {
      {"WString length", "00 15 20 61"},
      {"Blob length", "00 14 00 20 AA"},
      {"array count", "10 04 20 05"},
  };
  for (const Case& c : cases) {
    Bytes pdu = hex(std::string("02 32 00 00 05 4C 00 00 00 05 34 00 01 ") + c.value + " 00 00 02");
    auto r = parse_get_variables_response(pdu);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().display().starts_with("unexpected end of buffer at offset ")) << c.what;
  }
  // The frame around a PDU waits for the bytes its length announces.
  Bytes frame = S7pFrame::encode(2, hex("32 00 00 05 4C"));
  // Index 3 is the low byte of the announced length. Raising it from 5 to 6 makes the frame 14
  // bytes long with 13 present, which counts as incomplete and not as an error.
  frame[3] += 1;
  EXPECT_EQ(S7pFrame::take(frame), std::nullopt);
}

// A frame is a four-byte header with marker, version and length, then the PDU, then a four-byte
// trailer whose length is zero. A PDU of 100 bytes therefore makes 108.
TEST(S7pFrame, EncodingAndCompletion) {
  EXPECT_EQ(to_hex(S7pFrame::encode(2, hex("AA BB"))), "72 02 00 02 AA BB 72 02 00 00");
  Bytes frame = S7pFrame::encode(2, Bytes(100, 0x11));
  ASSERT_EQ(frame.size(), 108u);
  // The PDU is complete at this point and just the trailer's last byte is absent, yet the frame
  // must not be handed out.
  EXPECT_EQ(S7pFrame::take(std::span(frame).first(107)), std::nullopt);
  auto whole = S7pFrame::take(frame);
  // Two layers are checked: the outer one tells a valid frame from an error, the inner one a
  // complete frame from one still waiting for bytes.
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  // The result is the version byte followed by the 100 PDU bytes; marker, length and trailer are
  // gone. The response parsers expect that leading version byte.
  EXPECT_EQ((*whole)->size(), 101u);
  EXPECT_EQ((**whole)[0], 2);

  struct Case {
    const char* bytes;
    const char* error;
  };
  for (const Case& c : {Case{"73 02 00 00", "protocol error: expected S7p PDU marker 0x72, got 0x73"},
                        Case{"72 04 00 00", "protocol error: invalid S7p protocol version 0x04"},
                        Case{"72 00 00 00", "protocol error: invalid S7p protocol version 0x00"},
                        Case{"72 FE 00 00", "protocol error: S7p system-event PDUs not supported"}}) {
    // Four bytes without a trailer suffice for the refusal, so a bad header is reported at once
    // rather than treated as an incomplete frame.
    auto t = S7pFrame::take(hex(c.bytes));
    ASSERT_FALSE(t.has_value()) << c.bytes;
    EXPECT_EQ(t.error().display(), c.error);
  }

  // The total length 0x24 is 36 bytes, and the length byte 1F, 31, counts what follows it: 36 less
  // the four-byte outer header and itself.
  EXPECT_EQ(to_hex(cotp_connection_request()),
            "03 00 00 24 1F E0 00 00 00 01 00 C0 01 0A C1 02 06 00 C2 10 "
            "53 49 4D 41 54 49 43 2D 52 4F 4F 54 2D 48 4D 49");
  // The length 0x21 is 33: four bytes of outer header, three of transport header, four of frame
  // header, the 18-byte PDU and the four-byte trailer.
  EXPECT_EQ(to_hex(init_ssl_tpkt()),
            "03 00 00 21 02 F0 80 72 01 00 12 31 00 00 05 B3 00 00 00 01 00 00 00 00 30 00 00 00 00 72 01 00 00");
}

TEST(S7pAddress, AccessStrings) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t area;
    std::uint32_t sub_area;
    std::vector<std::uint32_t> lids;
  };
  // The first number is the area, the rest are LIDs, and the sub-area follows from the area: in
  // these rows 50, 52 and 54 get 3736, the others 2550. Blanks around a number, including the
  // non-ASCII ones, a plus sign and leading zeros are accepted. An empty part, a minus sign or a
  // number beyond 32 bits refuses the whole string.
  const Case cases[] = {
      {"1F.A", true, 0x1F, 2550, {0x0A}},
      {"52.1F.3", true, 0x52, 3736, {0x1F, 0x03}},
      {"55.1", true, 0x55, 2550, {0x01}},
      {"4f.1", true, 0x4F, 2550, {0x01}},
      {"50", true, 0x50, 3736, {}},
      {"54.ffffffff", true, 0x54, 3736, {0xFFFFFFFF}},
      {"  1F . 2 ", true, 0x1F, 2550, {0x02}},
      {"\u00a01F\u3000", true, 0x1F, 2550, {}},
      {"+1F", true, 0x1F, 2550, {}},
      {"00000001F", true, 0x1F, 2550, {}},
      {"-1", false, 0, 0, {}},
      {"+", false, 0, 0, {}},
      {"1F..2", false, 0, 0, {}},
      {"1F.", false, 0, 0, {}},
      {"G1", false, 0, 0, {}},
      {"100000000", false, 0, 0, {}},
      {"1F.+-2", false, 0, 0, {}},
      {"   ", false, 0, 0, {}},
  };
  for (const Case& c : cases) {
    auto a = parse_access_string(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a->access_area, c.area) << c.text;
    EXPECT_EQ(a->access_sub_area, c.sub_area) << c.text;
    EXPECT_EQ(a->lids, c.lids) << c.text;
    EXPECT_EQ(a->symbol_crc, 0u);
  }

  auto var = [](std::string name, std::optional<std::string> access) {
    core::Variable v;
    v.name = std::move(name);
    if (access) v.parameters.emplace("SimPlusAccessString", *access);
    return v;
  };
  // The list mixes usable, missing, blank and malformed access strings with a repeated name. An
  // empty left_out is what the session takes as permission to poll a variable.
  auto vars = parse_plus_address(
      {var("a", "1F.1"), var("b", std::nullopt), var("c", " "), var("a", "2"), var("d", "zz"), var("e", "3")});
  // Every variable stays, in order; those without a usable access string say why.
  ASSERT_EQ(vars.size(), 6u);
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& v : vars) kept.emplace_back(v.name, v.left_out);
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string>>{
                      {"a", ""},
                      {"b", "no SimPlusAccessString parameter"},
                      {"c", "SimPlusAccessString ' ' is not hexadecimal numbers joined by dots"},
                      {"a", ""},
                      {"d", "SimPlusAccessString 'zz' is not hexadecimal numbers joined by dots"},
                      {"e", ""}}));
  // The second "a" keeps its own address, so duplicates are neither merged nor dropped.
  EXPECT_EQ(vars[3].address.access_area, 2u);
}

TEST(S7pWrite, ValuesFromJson) {
  struct Case {
    EDataType type;
    const char* json;
    std::optional<S7pScalar> expected;  // none: refused
  };
  // Text must be a bare number, so the blanks in " -3 " refuse it. Fractions are cut toward zero,
  // 2.9 to 2, and range overflow saturates: 70000.7 becomes 65535 for a UInt. The largest uint64
  // written to an LInt checks that it is clamped to the int64 maximum and not reinterpreted as -1.
  const Case cases[] = {
      {EDataType::DInt, "\"12\"", S7pScalar(std::int64_t{12})},
      {EDataType::DInt, "\" -3 \"", std::nullopt},
      {EDataType::DInt, "\"abc\"", std::nullopt},
      {EDataType::DInt, "{}", std::nullopt},
      {EDataType::DInt, "null", std::nullopt},
      {EDataType::DInt, "[1]", std::nullopt},
      {EDataType::DInt, "true", S7pScalar(std::int64_t{1})},
      {EDataType::DInt, "3000000000", S7pScalar(std::int64_t{2147483647})},
      {EDataType::DInt, "\"2.9\"", S7pScalar(std::int64_t{2})},
      {EDataType::SInt, "-200", S7pScalar(std::int64_t{-128})},
      {EDataType::LInt, "1e30", S7pScalar(std::numeric_limits<std::int64_t>::max())},
      {EDataType::LInt, "18446744073709551615", S7pScalar(std::numeric_limits<std::int64_t>::max())},
      {EDataType::USInt, "300", S7pScalar(std::uint64_t{255})},
      {EDataType::UInt, "-1", S7pScalar(std::uint64_t{0})},
      {EDataType::UInt, "70000.7", S7pScalar(std::uint64_t{65535})},
      {EDataType::UDInt, "-5", S7pScalar(std::uint64_t{0})},
      {EDataType::UDInt, "\"4294967295\"", S7pScalar(std::uint64_t{4294967295u})},
      {EDataType::ULInt, "18446744073709551615", S7pScalar(std::numeric_limits<std::uint64_t>::max())},
      {EDataType::Word, "12.9", S7pScalar(std::uint64_t{12})},
      {EDataType::Bool, "true", S7pScalar(true)},
      {EDataType::Bool, "0", S7pScalar(false)},
      {EDataType::Bool, "\"1\"", S7pScalar(true)},
      {EDataType::Bool, "\"yes\"", std::nullopt},
      {EDataType::Real, "1e39", S7pScalar(FLT_MAX)},
      {EDataType::Real, "\"-1e39\"", S7pScalar(-FLT_MAX)},
      {EDataType::Real, "2", S7pScalar(2.0f)},
      {EDataType::LReal, "\"0.25\"", S7pScalar(0.25)},
      {EDataType::WString, "\"12\"", S7pScalar(std::string("12"))},
      {EDataType::WString, "true", S7pScalar(std::string("true"))},
      {EDataType::WString, "{\"a\":1}", S7pScalar(std::string("{\"a\":1}"))},
      {EDataType::Struct, "1", std::nullopt},
      {EDataType::Blob, "1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto s = build_write_scalar(c.type, Json::parse(c.json));
    ASSERT_EQ(s.has_value(), c.expected.has_value()) << data_type_name(c.type) << " " << c.json;
    if (c.expected) {
      EXPECT_EQ(*s, *c.expected) << data_type_name(c.type) << " " << c.json;
    } else {
      EXPECT_EQ(s.error().display(),
                fmt::format("protocol error: cannot build write value of type {} from JSON", data_type_name(c.type)));
    }
  }
}

class PinFile : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart, and clearing the folder first removes
  // what an aborted run may have left behind.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("kv-s7plus-pin-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    // The "data" folder is not created here, so recording the first pin also has to create the
    // missing directory.
    file = dir / "data" / std::string(kPinFileName);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // A missing file reads as an empty string.
  std::string content() const {
    std::ifstream in(file);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir, file;
  std::vector<std::string> notes;
  std::function<void(const std::string&)> note = [this](const std::string& t) { notes.push_back(t); };
};

TEST_F(PinFile, FirstUseRecordsLaterUseMustMatch) {
  const std::string a = certificate_fingerprint(hex("01 02 03"));
  const std::string b = certificate_fingerprint(hex("01 02 04"));
  // The fingerprint is 32 bytes as two digits each with one separator between neighbours: 32 * 3 -
  // 1 = 95 characters.
  ASSERT_EQ(a.size(), 32u * 3 - 1);
  ASSERT_NE(a, b);

  ASSERT_TRUE(check_certificate_pin(file, "[10.0.0.1]:102", a, note).has_value());
  EXPECT_EQ(content(), "[10.0.0.1]:102 " + a + "\n");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(a), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The pin file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may remain next to the pin file once the check returns.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // The same certificate again: accepted, nothing written or told.
  EXPECT_TRUE(check_certificate_pin(file, "[10.0.0.1]:102", a, note).has_value());
  EXPECT_EQ(notes.size(), 1u);

  // Another certificate on the same entry: refused, naming it and the file.
  auto refused = check_certificate_pin(file, "[10.0.0.1]:102", b, note);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find(b), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find(file.string()), std::string::npos) << refused.error();
  // A refusal must leave the recorded pin as it was; otherwise the next attempt with the other
  // certificate would pass.
  EXPECT_EQ(content(), "[10.0.0.1]:102 " + a + "\n");

  // Only the exact entry vouches: another port or a longer name is a new entry.
  EXPECT_TRUE(check_certificate_pin(file, "[10.0.0.1]:1020", b, note).has_value());
  EXPECT_TRUE(check_certificate_pin(file, "[10.0.0.1]:10", b, note).has_value());
  // New entries go behind the existing ones and leave those unchanged. Ports 10 and 1020 are
  // chosen because 102 begins with the one and is the beginning of the other, which a prefix
  // comparison would confuse.
  EXPECT_EQ(content(), "[10.0.0.1]:102 " + a + "\n[10.0.0.1]:1020 " + b + "\n[10.0.0.1]:10 " + b + "\n");

  // Without a path there is nowhere to record or look up a pin, and the check then refuses instead
  // of accepting the certificate unrecorded.
  EXPECT_FALSE(check_certificate_pin({}, "[10.0.0.1]:102", a, note).has_value());
}

// The factory is built without a data folder, which is enough to describe fields and create
// settings.
TEST(S7pDescriptor, DefaultsAndFields) {
  SystemSiemensPlusFactory factory;
  EXPECT_EQ(factory.name(), "Siemens S7 Plus");
  EXPECT_EQ(factory.settings_view_id(), "io.siemensplus.settings");
  ASSERT_EQ(factory.variable_fields().size(), 2u);
  EXPECT_EQ(factory.variable_fields()[0].name, "SimPlusAccessString");
  auto system = factory.create();
  EXPECT_EQ(system->get("commType"), "TcpClient");
  EXPECT_EQ(system->get("commNetHostname"), "");
  EXPECT_EQ(system->get("commNetPort"), 102);
  EXPECT_EQ(system->get("password"), "");
  // cpuType exists as null, unlike the host name and password, whose defaults are empty strings.
  EXPECT_TRUE(system->get("cpuType").is_null());
}

}  // namespace
}  // namespace korvidane::io::siemens_plus
