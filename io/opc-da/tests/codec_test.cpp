// The byte formats under the OPC DA client: errors and their texts, GUIDs,
// NDR stubs, and the DCE/RPC PDUs built and parsed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/wire.hpp"
#include "io/opc-da/error.hpp"
#include "io/opc-da/guid.hpp"
#include "io/opc-da/ndr.hpp"
#include "io/opc-da/pdu.hpp"

namespace korvidane::io::opcda {
namespace {


// Pins the byte formats with literal bytes and full error texts, so a change in layout or wording
// fails here. The PDU parsing tests share this helper: it takes a written PDU header, overwrites
// the fragment length at bytes 8 and 9 and the authentication length at byte 10, and fills the
// rest with zeros. Each test then pokes the bytes it cares about. The authentication length gets
// its low byte alone, so a caller must stay below 256.
core::Bytes header(std::uint8_t type, std::size_t length, std::uint16_t auth_length = 0) {
  auto h = write_pdu_header(type, 3, 7);
  h[8] = static_cast<std::uint8_t>(length);
  h[9] = static_cast<std::uint8_t>(length >> 8);
  h[10] = static_cast<std::uint8_t>(auth_length);
  h.resize(length, 0);
  return h;
}

TEST(OpcDaError, DisplayTexts) {
  EXPECT_EQ(OpcDaError::hresult(0x80004005).display(), "HRESULT 0x80004005 (E_FAIL)");
  // A code the table has no name for prints as the bare number, with no empty parentheses.
  EXPECT_EQ(OpcDaError::hresult(0x80004002).display(), "HRESULT 0x80004002");
  EXPECT_EQ(OpcDaError::hresult(0xC0040007).display(), "HRESULT 0xC0040007 (OPC_E_UNKNOWNITEMID)");
  EXPECT_EQ(OpcDaError::rpc_fault(5).display(), "RPC fault 0x00000005");
  EXPECT_EQ(OpcDaError::auth("x").display(), "authentication failed: x");
  EXPECT_EQ(OpcDaError::decode("x").display(), "decode error: x");
  EXPECT_EQ(OpcDaError::io("x").display(), "io error: x");
  EXPECT_EQ(OpcDaError::other("x").display(), "x");
  // The phase goes in front and the inner error's own text is kept whole, code name included.
  EXPECT_EQ(opc_da_error_context("activation", OpcDaError::hresult(0x80070005)).display(),
            "OPC DA activation: HRESULT 0x80070005 (E_ACCESSDENIED)");
  EXPECT_EQ(opc_da_error_text("config", "no variables have an OPC item id").display(),
            "OPC DA config: no variables have an OPC item id");
}

TEST(Guid, ParsesEveryTextFormToTheSameValue) {
  const auto expected = Guid::of("39C13A4D-011E-11D0-9675-0020AFD8ADB3");
  // Braces, outer blanks, letter case and hyphens make no difference; the third text even has a
  // hyphen after four digits, where no GUID group ends.
  for (const char* text : {"{39c13a4d-011e-11d0-9675-0020afd8adb3}", " 39C13A4D011E11D096750020AFD8ADB3 ",
                           "39C1-3A4D-011E-11D0-9675-0020AFD8ADB3"}) {
    auto g = Guid::parse(text);
    ASSERT_TRUE(g) << text;
    EXPECT_EQ(*g, expected) << text;
  }
  EXPECT_EQ(expected.to_string(), "39C13A4D-011E-11D0-9675-0020AFD8ADB3");
  // The first three fields go out little-endian and the last eight bytes in text order: 39C13A4D
  // becomes 4D 3A C1 39, while 9675 stays 96 75.
  const core::Bytes wire{0x4D, 0x3A, 0xC1, 0x39, 0x1E, 0x01, 0xD0, 0x11, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3};
  const auto w = expected.to_wire();
  EXPECT_EQ(core::Bytes(w.begin(), w.end()), wire);
  EXPECT_EQ(*Guid::read(wire), expected);
  EXPECT_EQ(Guid::read(core::Bytes(15)).error().display(), "decode error: short GUID");
  // One text has 31 digits, the other 32 characters ending in a G; both come back unchanged in the
  // error.
  for (const char* bad : {"39C13A4D011E11D096750020AFD8ADB", "39C13A4D011E11D096750020AFD8ADBG"})
    EXPECT_EQ(Guid::parse(bad).error().display(), std::string("decode error: invalid GUID: ") + bad);
}

TEST(Ndr, WriterAlignsPointersAndStrings) {
  NdrWriter w;
  w.write_u8(1);
  w.write_u16(0x0203);
  w.write_ptr();
  w.write_ptr();
  w.write_u64(0x1122334455667788ULL);
  // The u16 moves from offset 1 to 2, the two pointers get the distinct referents 0x20000 and
  // 0x20004 at 4 and 8, and the u64 moves from 12 to 16.
  EXPECT_EQ(w.bytes(),
            (core::Bytes{1, 0, 3, 2, 0, 0, 2, 0, 4, 0, 2, 0, 0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));

  NdrWriter s;
  s.write_conformant_wstring("ab");
  // Both counts are 3 because the terminator is included; the zero between them is the offset.
  EXPECT_EQ(s.bytes(), (core::Bytes{3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0x61, 0, 0x62, 0, 0, 0}));
}

TEST(Ndr, ReaderChecksBoundsAfterAlignment) {
  const core::Bytes stub(10, 0xAB);
  NdrReader r(stub);
  // Stopping at 6 makes the order matter: four bytes would just fit in 6 to 10, but alignment
  // moves the read to 8, where only two are left.
  ASSERT_TRUE(r.take(6));
  EXPECT_EQ(r.read_u32().error().display(), "decode error: NDR underrun: need 4 at 8 of 10");

  const core::Bytes counts{0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4};
  NdrReader c(counts);
  EXPECT_FALSE(c.read_count(4));  // a count larger than the stub is refused before any allocation
}

TEST(Ndr, Utf16RefusesLoneSurrogates) {
  EXPECT_EQ(*utf16_to_utf8(u"h\u00e9\U0001F600"), "h\xC3\xA9\xF0\x9F\x98\x80");
  // The unit after 0xD800 is no low surrogate. The array has no terminator, so the view needs its
  // length of 3.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(utf16_to_utf8(std::u16string_view(lone, 3)).error().display(),
            "decode error: invalid utf-16: lone surrogate found");
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80").size(), 2u);
}

TEST(Pdu, BindCarriesContextsAndVerifier) {
  const PresentationContextRequest ctx[] = {{{Guid::of("000001A0-0000-0000-C000-000000000046"), 0, 0}, 0}};
  // The third value, 9, is a pad length that the builder must override, as the check on the ninth
  // byte from the end shows.
  AuthVerifier v{10, 5, 9, 0, core::Bytes{1, 2, 3}};
  const auto pdu = build_bind_pdu(ptype::Bind, 1, ctx, 0, &v);
  // Header, then 12 bytes of fragment sizes, association group and context count, one 44-byte
  // context, the 8-byte trailer and the 3-byte token.
  ASSERT_EQ(pdu.size(), 16u + 12 + 44 + 8 + 3);
  EXPECT_EQ(pdu[2], 11);
  EXPECT_EQ(pdu[3], 0x07);
  EXPECT_EQ(pdu[8] | (pdu[9] << 8), static_cast<int>(pdu.size()));
  EXPECT_EQ(pdu[10], 3);
  EXPECT_EQ(pdu[16] | (pdu[17] << 8), 5840);
  EXPECT_EQ(pdu[24], 1);               // one context
  EXPECT_EQ(pdu[pdu.size() - 9], 0);   // auth_pad_length forced to 0
  EXPECT_EQ(pdu[pdu.size() - 10], 5);  // level
  const auto alter = build_bind_pdu(ptype::AlterContext, 2, ctx, 0x1234, nullptr);
  EXPECT_EQ(alter[3], 0x03);
  EXPECT_EQ(alter[20], 0x34);
  // 16 + 12 + 44: without a verifier neither trailer nor token is added.
  EXPECT_EQ(alter.size(), 72u);
}

TEST(Pdu, RequestsWithAndWithoutObjectAndAuth) {
  const core::Bytes stub{1, 2, 3, 4};
  const auto object = Guid::of("00000131-0000-0000-C000-000000000046");
  const auto plain = build_request_pdu(2, 1, 3, std::nullopt, stub);
  EXPECT_EQ(plain.size(), 28u);
  EXPECT_EQ(plain[3], 0x03);
  EXPECT_EQ(plain[16], 4);  // alloc_hint
  EXPECT_EQ(plain[20], 1);  // context
  EXPECT_EQ(plain[22], 3);  // opnum
  const auto with_object = build_request_pdu(2, 1, 3, object, stub);
  // Bit 0x80 announces the object GUID, whose 16 bytes take the size from 28 to 44.
  EXPECT_EQ(with_object[3], 0x83);
  EXPECT_EQ(with_object.size(), 44u);

  core::Bytes padded(16, 0);
  // The caller pads the stub beforehand and passes the pad length, here 12 for a 4-byte stub grown
  // to 16. The builder leaves 16 bytes at the end for the signature.
  const auto signed_pdu = build_authenticated_request_pdu(2, 1, 3, std::nullopt, padded, 5, 12, 0);
  EXPECT_EQ(signed_pdu.size(), 24u + 16 + 8 + 16);
  EXPECT_EQ(signed_pdu[10], 16);
  EXPECT_EQ(signed_pdu[16], 16);           // alloc_hint counts the padding
  EXPECT_EQ(signed_pdu[24 + 16], 10);      // auth type
  EXPECT_EQ(signed_pdu[24 + 16 + 2], 12);  // auth_pad_length
  const auto auth3 = build_auth3_pdu(1, AuthVerifier{10, 5, 0, 0, core::Bytes{9, 9}});
  // Four bytes stand between the header and the trailer, though this PDU has no stub.
  EXPECT_EQ(auth3.size(), 16u + 4 + 8 + 2);
  EXPECT_EQ(auth3[2], 16);
}

TEST(Pdu, VerificationTrailer) {
  const auto t = build_verification_trailer({Guid::of("39C13A52-011E-11D0-9675-0020AFD8ADB3"), 0, 0});
  // The length 40 at offset 10 covers two 20-byte syntax identifiers: 12 + 40 = 52. The second
  // starts at 32, so its version is at 48.
  ASSERT_EQ(t.size(), 52u);
  EXPECT_EQ(core::Bytes(t.begin(), t.begin() + 12), (core::Bytes{0x8A, 0xE3, 0x13, 0x71, 0x02, 0xF4, 0x36, 0x71, 2, 0x40, 40, 0}));
  EXPECT_EQ(t[48], 2);  // NDR version 2
}

TEST(Pdu, HeaderAndResponseParsing) {
  EXPECT_EQ(parse_pdu_header(core::Bytes(15)).error().display(), "decode error: short PDU header");
  auto v4 = header(ptype::Response, 24);
  v4[0] = 4;
  EXPECT_EQ(parse_pdu_header(v4).error().display(), "decode error: unexpected RPC version 4");

  auto empty = parse_response_pdu(header(ptype::Response, 24));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->stub.empty());
  auto short_response = header(ptype::Response, 24);
  // The header still states 24 bytes while 23 are present.
  short_response.pop_back();
  EXPECT_EQ(parse_response_pdu(short_response).error().display(), "decode error: response too short");

  // The status ends at byte 28, so 27 bytes cut it off; the reply still counts as a fault, with
  // status 0.
  auto fault = parse_response_pdu(header(ptype::Fault, 27));
  ASSERT_TRUE(fault);
  EXPECT_TRUE(fault->fault);
  EXPECT_EQ(OpcDaError::rpc_fault(fault->status).display(), "RPC fault 0x00000000");
  auto fault5 = header(ptype::Fault, 32);
  fault5[24] = 5;
  EXPECT_EQ(parse_response_pdu(fault5)->status, 5u);

  // Stub of 16 bytes (8 of them padding), trailer, 16-byte signature.
  auto signed_reply = header(ptype::Response, 24 + 16 + 8 + 16, 16);
  signed_reply[24 + 16 + 2] = 8;
  signed_reply.back() = 0xEE;
  auto r = parse_response_pdu(signed_reply);
  ASSERT_TRUE(r);
  // The padding stays in the stub and is reported beside it, so whoever decodes the stub must
  // allow for it.
  EXPECT_EQ(r->stub.size(), 16u);
  EXPECT_EQ(r->auth_pad_length, 8);
  EXPECT_EQ(r->auth_value.size(), 16u);
  EXPECT_EQ(r->auth_value.back(), 0xEE);
  // A 16-byte signature and 8-byte trailer would put the trailer at 30 - 24 = 6, inside the
  // header. With 20 bytes in total the subtraction itself would go below zero.
  EXPECT_EQ(parse_response_pdu(header(ptype::Response, 30, 16)).error().display(),
            "decode error: response too short for trailer");
  EXPECT_EQ(parse_response_pdu(header(ptype::Response, 20, 16)).error().display(),
            "decode error: auth trailer underflow");
  EXPECT_EQ(parse_response_pdu(header(ptype::BindAck, 24)).error().display(), "decode error: unexpected PDU type 12");
}

TEST(Pdu, BindAckResultsAndRefusals) {
  // bind_ack: frags, assoc group 0x55, secondary address "135\0" (4), pad to 4,
  // one result (acceptance) and no auth value.
  core::Bytes ack = header(ptype::BindAck, 16);
  const core::Bytes body{0xB0, 0x16, 0xB0, 0x16, 0x55, 0, 0, 0, 4, 0, '1', '3', '5', 0, 0, 0, 1, 0, 0, 0};
  ack.insert(ack.end(), body.begin(), body.end());
  ack.resize(ack.size() + 24, 0);
  // The helper recorded a length of 16, so the real one, 60, must be written once the body is
  // attached.
  ack[8] = static_cast<std::uint8_t>(ack.size());
  auto parsed = parse_bind_ack(ack);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->assoc_group_id, 0x55u);
  EXPECT_TRUE(parsed->accepted);
  EXPECT_TRUE(parsed->server_auth.empty());
  ack[16 + 20] = 2;  // provider rejection
  EXPECT_FALSE(parse_bind_ack(ack)->accepted);
  // A result count claiming more results than the PDU carries.
  ack[16 + 16] = 3;
  // Three results of 24 bytes need 72, but 24 follow the count.
  EXPECT_EQ(parse_bind_ack(ack).error().display(), "decode error: bind_ack result list of 3 entries runs past its end");

  EXPECT_EQ(parse_bind_ack(header(ptype::BindNak, 24)).error().display(),
            "authentication failed: server rejected bind (bind_nak)");
  auto fault = header(ptype::Fault, 32);
  fault[24] = 0x1C;
  fault[25] = 0x01;
  // A fault in answer to a bind keeps its status, 0x1C + 0x01 * 256 = 0x11C, and is not turned
  // into a decode error.
  EXPECT_EQ(parse_bind_ack(fault).error(), OpcDaError::rpc_fault(0x11C));
  EXPECT_EQ(parse_bind_ack(header(ptype::BindAck, 20)).error().display(), "decode error: bind_ack underrun");
}

}  // namespace
}  // namespace korvidane::io::opcda
