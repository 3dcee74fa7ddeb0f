// TPKT, COTP and S7 PDU codecs against byte vectors.

#include <gtest/gtest.h>

#include "io/siemens/cotp.hpp"
#include "io/siemens/s7_pdu.hpp"
#include "io/siemens/tests/hex.hpp"
#include "io/siemens/tpkt.hpp"

namespace korvidane::io::siemens {
namespace {

using test::hex;
using test::to_hex;

TEST(Tpkt, FramesAndParsesWithoutCheckingHeader) {
  // The length field counts its own header: 4 + 6 = 10, or 0x0A.
  EXPECT_EQ(to_hex(TpktPacket::encode(hex("02 F0 80 01 02 03"))), "03 00 00 0A 02 F0 80 01 02 03");
  // Parsing only removes the first 4 bytes. Whoever cuts the stream into frames must look at the
  // length field itself, as the server does with length_field.
  auto p = TpktPacket::parse(hex("00 00 00 63 AA BB"));  // version 0, wrong length
  ASSERT_TRUE(p);
  EXPECT_EQ(to_hex(*p), "AA BB");
  auto bad = TpktPacket::parse(hex("03 00 00"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "protocol error: TPKT packet must be at least 4 bytes");
}

TEST(Cotp, EncodesRequestDataAndDisconnect) {
  CotpPacket cr;
  cr.type = CotpPduType::ConnectionRequest;
  cr.src_ref = 1;
  cr.parameters = {{0xC0, hex("0A")}, {0xC1, hex("01 00")}, {0xC2, hex("01 02")}};
  // The first byte counts what follows it in the header: 6 fixed bytes and 3 + 4 + 4 of parameters
  // make 17, or 0x11.
  EXPECT_EQ(to_hex(cr.encode()), "11 E0 00 00 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 02");

  EXPECT_EQ(to_hex(CotpPacket::data_tpdu(0x80, hex("01 02 03")).encode()), "02 F0 80 01 02 03");

  CotpPacket dc;
  dc.type = CotpPduType::DisconnectConfirm;
  dc.dst_ref = 0x1234;
  dc.src_ref = 1;
  // The destination reference comes before the source reference, each with its high byte first.
  EXPECT_EQ(to_hex(dc.encode()), "06 C0 12 34 00 01 00");
}

TEST(Cotp, DecodesTable) {
  struct Case {
    const char* bytes;
    CotpPduType type;
    const char* name;
    std::size_t params;
    const char* data;
  };
  // Data starts right after the header whose length the first byte gives: for 02 that is the
  // fourth byte. An unknown type still parses and shows its number in the name. In the row with
  // length 0B the header takes 12 of the 13 bytes, which leaves 01 as data.
  const Case cases[] = {
      {"02 F0 80 32 01", CotpPduType::Data, "Data", 0, "32 01"},
      {"00 30", CotpPduType::Unknown, "Unknown(3)", 0, ""},
      // LI 20 while only 15 bytes arrived: references kept, no parameters, data from byte 7.
      {"14 D0 00 01 00 02 00 C0 01 0A C1 02 01 00 C2", CotpPduType::ConnectionConfirm, "ConnectionConfirm", 0,
       "C0 01 0A C1 02 01 00 C2"},
      // A parameter running past the header ends the scan; the earlier ones stay.
      {"0B D0 00 01 00 02 00 C0 01 0A C1 05 01", CotpPduType::ConnectionConfirm, "ConnectionConfirm", 1, "01"},
      {"06 80 00 01 00 02 00", CotpPduType::DisconnectRequest, "DisconnectRequest", 0, ""},
      {"01 60", CotpPduType::Acknowledgement, "Acknowledgement", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto p = CotpPacket::parse(hex(c.bytes));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(cotp_type_name(*p), c.name);
    EXPECT_EQ(p->parameters.size(), c.params);
    EXPECT_EQ(to_hex(p->data), c.data);
  }
  // The announced length is again longer than the packet, yet the references and the class are
  // still read from their fixed places.
  auto cc = CotpPacket::parse(hex("14 D0 00 01 00 02 07 C0 01 0A"));
  EXPECT_EQ(cc->dst_ref, 1);
  EXPECT_EQ(cc->src_ref, 2);
  EXPECT_EQ(cc->class_options, 7);
  // A bare header is valid and gives empty data, which the server leaves unanswered.
  EXPECT_EQ(to_hex(CotpPacket::parse(hex("02 F0 80"))->data), "");
  // One byte cannot hold both the length and the type.
  auto bad = CotpPacket::parse(hex("02"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "COTP packet must be at least 2 bytes");
}

TEST(Cotp, RoundTripsConnectionRequestAndFiltersParameters) {
  CotpPacket cr;
  cr.type = CotpPduType::ConnectionRequest;
  // The fields get values other than zero, so that one lost in encoding or parsing would show in
  // the comparison.
  cr.src_ref = 0x4142;
  cr.class_options = 0x42;
  cr.credit = 1;
  cr.parameters = {{0xC1, hex("01 00")}, {0xC3, hex("12 34")}, {0xC2, hex("01 01")}, {0x87, hex("00 00")},
                   {0xC0, hex("0A")},    {0xC6, hex("02")},    {0xC4, hex("01")}};
  auto back = CotpPacket::parse(cr.encode());
  ASSERT_TRUE(back);
  // Compares the whole packet, including parameters that the filters below remove and the order
  // they stand in.
  EXPECT_EQ(*back, cr);
  std::vector<std::uint8_t> codes;
  for (const auto& p : cr_params_for_cc(cr.parameters)) codes.push_back(p.code);
  // 0xC3 and 0x87 are gone, and the others keep the order of the request.
  EXPECT_EQ(to_hex(codes), "C1 C2 C0 C6 C4");
  codes.clear();
  // Added for the second filter, which has to drop it along with the same two codes as before.
  cr.parameters.push_back({0xC8, hex("00")});
  for (const auto& p : cr_params_for_tp4_cc(cr.parameters)) codes.push_back(p.code);
  EXPECT_EQ(to_hex(codes), "C1 C2 C0 C6 C4");
}

TEST(S7Pdu, EncodesSetupAndReadParameter) {
  S7Packet setup;
  setup.pdu_ref = 1;
  setup.parameter = encode_setup_param(1, 1, 480);
  // A job has a 10-byte header: the parameter length is 8, the data length 0, and the PDU length
  // 480 ends the parameter as 01 E0.
  EXPECT_EQ(to_hex(setup.encode()), "32 01 00 00 00 01 00 08 00 00 F0 00 00 01 00 01 01 E0");

  S7VariableItem item;
  item.transport_size = kTsByte;
  item.length = 1;
  item.db = 5;
  item.area = 0x84;
  item.address = 80;
  // Address 80 is byte 10 times 8 bits, sent in three bytes as 00 00 50.
  EXPECT_EQ(to_hex(encode_read_var_param(item)), "04 01 12 0A 10 02 00 01 00 05 84 00 00 50");

  S7Packet ack;
  ack.type = S7Rosctr::AckData;
  ack.pdu_ref = 0x0203;
  ack.error_class = 0x85;
  ack.parameter = hex("04 01");
  ack.data = hex("FF 04 00 08 AA");
  // An acknowledgement carries two error bytes after the lengths, so its parameter starts at byte
  // 12 and not at byte 10.
  EXPECT_EQ(to_hex(ack.encode()), "32 03 00 00 02 03 00 02 00 05 85 00 04 01 FF 04 00 08 AA");
}

TEST(S7Pdu, ParsesHeaderForms) {
  // AckData of 11 bytes: 10-byte header, error bytes 0.
  auto short_ack = S7Packet::parse(hex("32 03 00 00 00 07 00 00 00 00 99"));
  ASSERT_TRUE(short_ack);
  // 11 bytes are too few for the 12-byte header, yet the packet is accepted in the shorter form.
  EXPECT_EQ(short_ack->type, S7Rosctr::AckData);
  EXPECT_EQ(short_ack->error_class, 0);
  EXPECT_EQ(short_ack->pdu_ref, 7);

  auto ack = S7Packet::parse(hex("32 03 00 00 00 02 00 02 00 01 81 04 04 01 FF"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->error_class, 0x81);
  EXPECT_EQ(ack->error_code, 0x04);
  EXPECT_EQ(to_hex(ack->parameter), "04 01");
  // The two lengths in the header divide what follows it: 2 bytes of parameter, then 1 of data.
  EXPECT_EQ(to_hex(ack->data), "FF");

  // A type that is not known, here 08, reads as a job and is not refused.
  EXPECT_EQ(S7Packet::parse(hex("32 08 00 00 00 01 00 00 00 00"))->type, S7Rosctr::Job);

  // Parameter length 100 with 20 bytes: empty parameter, data from the header's end.
  auto odd = S7Packet::parse(hex("32 03 00 00 00 01 00 64 00 02 00 00 AB CD 00 00 00 00 00 00"));
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->parameter.empty());
  // The data length of 2 still applies, counted from byte 12, and the zeros after it are ignored.
  EXPECT_EQ(to_hex(odd->data), "AB CD");

  auto bad = S7Packet::parse(hex("32 03 00 00 00 01 00 00 00"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "S7 packet must be at least 10 bytes");
}

TEST(S7Pdu, ResponseItemLengths) {
  struct Case {
    const char* bytes;
    std::uint8_t rc;
    const char* data;
  };
  // The second byte decides the unit of the length. For type 04 a length of 0x10 is 16 bits, or 2
  // bytes, while for type 09 a length of 3 is 3 bytes. Data that was cut short is not an error at
  // this level, so read_bytes compares the announced size with the carried one itself.
  const Case cases[] = {
      {"FF 04 00 10 AB CD", 0xFF, "AB CD"},        // byte data, length in bits
      {"FF 04 00 20 AB", 0xFF, "AB"},              // cut to what arrived
      {"FF 09 00 03 01 02 03", 0xFF, "01 02 03"},  // octet string, length in bytes
      {"FF 03 00 01 01", 0xFF, "01"},              // one bit
      {"FF 05 00 10 12 34", 0xFF, "12 34"},        // integers count bits
      {"0A 00 00 00", 0x0A, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto item = S7ResponseItem::parse(hex(c.bytes));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->return_code, c.rc);
    EXPECT_EQ(to_hex(item->data), c.data);
  }
  // Three bytes do not fill the 4-byte item header.
  EXPECT_EQ(S7ResponseItem::parse(hex("FF 04 00")).error().text(), "insufficient data for S7ResponseItem");

  // Items of a multi-item reply: a fill byte after an odd-length item, none
  // for a refused item without data.
  auto list = S7ResponseItem::parse_list(hex("FF 04 00 08 AA 00 0A 00 00 00 FF 04 00 10 BB CC"), 3);
  // The first item takes 5 bytes and a fill byte, so the second starts at byte 6. That one is a
  // bare header of 4 bytes, and the third follows directly at byte 10.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(to_hex(list[0].data), "AA");
  EXPECT_EQ(list[1].return_code, 0x0A);
  EXPECT_EQ(to_hex(list[2].data), "BB CC");
}

TEST(S7Pdu, VariableItemsParseWhatIsWhole) {
  // Two items announced, one present; area 0x99 reads as DB, transport size 0x05 as byte.
  auto items = S7VariableItem::parse(hex("04 02 12 0A 10 05 00 04 00 01 99 00 03 20 12 0A 10"));
  // An item that is cut off is dropped without an error, so callers must go by the size of the
  // list and not by the announced count.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].area, 0x84);
  EXPECT_EQ(items[0].transport_size, kTsByte);
  EXPECT_EQ(items[0].length, 4);
  EXPECT_EQ(items[0].db, 1);
  // 0x320 is 800 bits, which is bit 0 of byte 100.
  EXPECT_EQ(items[0].address, 0x320u);
  // Without the count byte the result is an empty list, not an error.
  EXPECT_TRUE(S7VariableItem::parse(hex("04")).empty());
}

TEST(S7Pdu, CodeNames) {
  // The session puts this text behind "read refused: " and "write refused: ", so a change here
  // also changes the messages users get.
  EXPECT_EQ(return_code_name(0x0A), "object does not exist (0x0A)");
  EXPECT_EQ(header_error_name(0x85, 0x00), "error class 0x85 code 0x00 (error on supplies)");
}

}  // namespace
}  // namespace korvidane::io::siemens
