// PCCC command bytes, reply decoding with the status texts, the TNS counter
// and the word swap.

#include <gtest/gtest.h>

#include "io/abx/pccc.hpp"

namespace korvidane::io::abx {
namespace {

// The counter never hands out 0: after 0x7FFF it goes back to 1. The loop uses up the values 3 to
// 0x7FFE, so the call after it has to return the last value before the wrap.
TEST(Pccc, TnsRunsFromOneTo7fffAndWraps) {
  TnsCounter c;
  EXPECT_EQ(c.next(), 1);
  EXPECT_EQ(c.next(), 2);
  for (int i = 3; i < 0x7FFF; ++i) c.next();
  EXPECT_EQ(c.next(), 0x7FFF);
  EXPECT_EQ(c.next(), 1);
}

// Numbers up to 254 take one byte. From 255 on, 0xFF marks a wide field and the number follows low
// byte first, so 300 = 0x012C becomes FF 2C 01. 255 itself has to be wide, as its single byte
// would read as the marker.
TEST(Pccc, AddressFields) {
  const std::pair<std::uint16_t, Bytes> cases[] = {
      {7, {0x07}}, {254, {0xFE}}, {255, {0xFF, 0xFF, 0x00}}, {300, {0xFF, 0x2C, 0x01}}, {65535, {0xFF, 0xFF, 0xFF}},
  };
  for (const auto& [n, bytes] : cases) {
    Bytes out;
    encode_address_field(out, n);
    EXPECT_EQ(out, bytes) << n;
  }
}

TEST(Pccc, CommandBytes) {
  // Each command starts with the command byte, a zero status and the TNS low byte first, so 0x0102
  // goes out as 02 01. PLC-5 totals count words from the packet offset's origin: writing one word
  // at offset 2 gives a total of 3. The 16-bit masks are low byte first as well, so 0xDFFF becomes
  // FF DF.
  const std::pair<const char*, std::pair<Bytes, Bytes>> cases[] = {
      {"SLC read of 240 bytes from N7 element 10",
       {slc_read_command(0x0102, PcccFileType::N, 7, 10, 240),
        {0x0F, 0x00, 0x02, 0x01, 0xA2, 0xF0, 0x07, 0x89, 0x0A, 0x00}}},
      {"SLC read with three-byte file and element fields",
       {slc_read_command(1, PcccFileType::ST, 300, 255, 84),
        {0x0F, 0x00, 0x01, 0x00, 0xA2, 0x54, 0xFF, 0x2C, 0x01, 0x8D, 0xFF, 0xFF, 0x00, 0x00}}},
      {"SLC write of T4:0.PRE addresses sub-element 1",
       {slc_write_command(5, PcccFileType::T, 4, 0, 1, Bytes{0x34, 0x12}),
        {0x0F, 0x00, 0x05, 0x00, 0xAA, 0x02, 0x04, 0x86, 0x00, 0x01, 0x34, 0x12}}},
      {"SLC masked write of one bit of B3 element 1",
       {slc_masked_write_command(6, PcccFileType::B, 3, 1, 0, 0x0010, 0x0010),
        {0x0F, 0x00, 0x06, 0x00, 0xAB, 0x02, 0x03, 0x85, 0x01, 0x00, 0x10, 0x00, 0x10, 0x00}}},
      {"PLC-5 read of 4 bytes from file 9 element 0",
       {plc5_read_command(3, 9, 0, 4),
        {0x0F, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x07, 0x00, 0x09, 0x00, 0x04}}},
      {"PLC-5 write of T4:0.ACC: packet offset 2, total 3 words, data to the end",
       {plc5_write_command(4, 4, 0, 2, Bytes{0x0A, 0x00}),
        {0x0F, 0x00, 0x04, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x07, 0x00, 0x04, 0x00, 0x0A, 0x00}}},
      {"PLC-5 read-modify-write of T4:0 word 0 gains the sub-element level",
       {plc5_rmw_command(8, 4, 0, 0, 0xDFFF, 0x2000),
        {0x0F, 0x00, 0x08, 0x00, 0x26, 0x0F, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDF, 0x00, 0x20}}},
      {"PLC-5 read-modify-write of a word element",
       {plc5_rmw_command(9, 3, 1, std::nullopt, 0xFFEF, 0x0010),
        {0x0F, 0x00, 0x09, 0x00, 0x26, 0x07, 0x00, 0x03, 0x01, 0xEF, 0xFF, 0x10, 0x00}}},
  };
  for (const auto& [what, pair] : cases) EXPECT_EQ(pair.first, pair.second) << what;
}

TEST(Pccc, DecodesReplies) {
  struct Case {
    Bytes reply;
    std::string error;  // empty: success
  };
  // The extended status is the fifth byte and counts as 0x00 when the reply ends before it. Its
  // text is looked up for status 0xF0; the other statuses here take their text from the status
  // byte. Fewer than four bytes cannot hold command, status and TNS, and fail as a protocol error.
  const Case cases[] = {
      {{0x4F, 0x00, 0x01, 0x00}, ""},
      {{0x4F, 0xF0, 0x01, 0x00}, "PCCC status 0xf0/0x00: No error (EXT STS not used)"},
      {{0x4F, 0xF0, 0x01, 0x00, 0x06}, "PCCC status 0xf0/0x06: Address doesn't point to something usable"},
      {{0x4F, 0xF0, 0x01, 0x00, 0x20}, "PCCC status 0xf0/0x20: Unknown PCCC extended status"},
      {{0x4F, 0xF0, 0x01, 0x00, 0x24}, "PCCC status 0xf0/0x24: Unknown error"},
      {{0x4F, 0x10, 0x01, 0x00}, "PCCC status 0x10/0x00: Illegal command or format"},
      {{0x4F, 0x70, 0x01, 0x00}, "PCCC status 0x70/0x00: Processor is in Program mode"},
      {{0x4F, 0x05, 0x01, 0x00}, "PCCC status 0x05/0x00: Unknown PCCC status"},
      {{0x4F, 0xE0, 0x01, 0x00}, "PCCC status 0xe0/0x00: Unknown PCCC status"},
      {{0x4F, 0x00, 0x01}, "protocol error: PCCC reply too short"},
      {{}, "protocol error: PCCC reply too short"},
  };
  for (const Case& c : cases) {
    auto r = decode_pccc_reply(c.reply);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->data.empty());
      EXPECT_EQ(r->tns, 1);
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // The TNS is low byte first, 34 12 being 0x1234, and what follows the fourth byte of a
  // successful reply is data.
  auto data = decode_pccc_reply(Bytes{0x4F, 0x00, 0x34, 0x12, 0xAA, 0xBB});
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->cmd, 0x4F);
  EXPECT_EQ(data->tns, 0x1234);
  EXPECT_EQ(data->data, (Bytes{0xAA, 0xBB}));
}

// A reply carries the command byte with 0x40 added, 0x0F becoming 0x4F, and repeats the TNS bytes.
// A reply too short to compare counts as a match, so that the decoder reports it instead of the
// caller waiting on for another one.
TEST(Pccc, RepliesMatchTheirCommandByCmdAndTns) {
  const Bytes cmd = slc_read_command(0x0203, PcccFileType::N, 7, 0, 2);
  EXPECT_TRUE(reply_matches(cmd, Bytes{0x4F, 0x00, 0x03, 0x02}));
  EXPECT_FALSE(reply_matches(cmd, Bytes{0x4F, 0x00, 0x02, 0x02}));  // an older TNS
  EXPECT_FALSE(reply_matches(cmd, Bytes{0x46, 0x00, 0x03, 0x02}));  // the answer to another command
  EXPECT_TRUE(reply_matches(cmd, Bytes{0x4F, 0x00}));               // too short to tell: decoding fails it
}

// These texts are what callers get to see: a link error keeps the inner message behind a prefix,
// and a free text passes unchanged.
TEST(Pccc, ErrorTexts) {
  EXPECT_EQ(AbxError::closed().display(), "connection closed by peer");
  EXPECT_EQ(AbxError::link(core::CommError::io("broken pipe")).display(), "comm error: i/o error: broken pipe");
  EXPECT_EQ(AbxError::other("value too large").display(), "value too large");
}

// The order of the 16-bit words is reversed inside each element while the two bytes of a word stay
// together. Two trailing bytes that do not fill a 4-byte element stay where they are, and so do
// elements of one word.
TEST(Pccc, SwapWords) {
  struct Case {
    Bytes in;
    std::uint32_t element;
    Bytes out;
  };
  const Case cases[] = {
      {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 4, {0x33, 0x44, 0x11, 0x22, 0x77, 0x88, 0x55, 0x66}},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 6, {0x05, 0x06, 0x03, 0x04, 0x01, 0x02}},
      {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 4, {0x33, 0x44, 0x11, 0x22, 0x55, 0x66}},
      {{0x11, 0x22, 0x33, 0x44}, 2, {0x11, 0x22, 0x33, 0x44}},
  };
  for (const Case& c : cases) {
    Bytes b = c.in;
    swap_words(b, c.element);
    EXPECT_EQ(b, c.out);
    // The swap is its own inverse, so one function serves both reading and writing.
    swap_words(b, c.element);
    EXPECT_EQ(b, c.in);
  }
  Bytes st(84);
  for (std::size_t i = 0; i < st.size(); ++i) st[i] = static_cast<std::uint8_t>(i);
  swap_words(st, 84);
  // A string element of 84 bytes has 42 words. The last one, bytes 82 and 83, comes first, and
  // word 0 ends up at byte 82.
  EXPECT_EQ(st[0], 82);
  EXPECT_EQ(st[1], 83);
  EXPECT_EQ(st[82], 0);
}

}  // namespace
}  // namespace korvidane::io::abx
