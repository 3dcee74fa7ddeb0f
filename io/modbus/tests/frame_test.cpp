/*
 * Checks the byte-level half of Modbus without a link: checksums, request frames in the MBAP, RTU
 * and ASCII framings, and the parsing of replies. Stream replies go through run(), which feeds a
 * ReplyParser from a byte vector, while datagrams are decoded in one call. A decoded reply then
 * passes through check_reply and read_payload, and the tests follow that chain to see at which
 * step a damaged frame is stopped. Failures are compared by their full display text, so a reworded
 * message breaks these tests. The last test covers the server's side, where requests are put
 * together byte by byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/modbus/client.hpp"
#include "io/modbus/frame.hpp"

using namespace korvidane::io::modbus;
using korvidane::core::Bytes;

namespace {

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Runs the parser over a byte vector the way the session reads a stream; the
// second member says how many bytes were consumed.
std::pair<std::expected<ModbusReply, ModbusError>, std::size_t> run(ModbusFraming f, const Bytes& in) {
  // need() says how many bytes the parser wants next and feed() gets exactly that many, so bytes
  // after the frame stay unread. When the input runs out, the count covers just what was fed: in
  // "mbap ends in body" the 6 header bytes are taken, then 5 are wanted and 2 are left, giving a
  // closed error at 6.
  ReplyParser p(f);
  std::size_t at = 0;
  while (!p.done()) {
    std::size_t n = p.need();
    if (at + n > in.size()) return {std::unexpected(ModbusError::closed()), at};
    p.feed(std::span<const std::uint8_t>(in).subspan(at, n));
    at += n;
  }
  return {p.take(), at};
}

}  // namespace

TEST(ModbusChecksums, CrcAndLrcVectors) {
  struct Case {
    Bytes bytes;
    std::uint16_t crc;
    std::uint8_t lrc;
  };
  // The LRC is the two's complement of the byte sum: 01 + 03 + 0A = 0x0E in the first case, which
  // gives 0xF2. Empty input returns the CRC's start value 0xFFFF and an LRC of 0.
  const Case cases[] = {
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5, 0xF2},
      {{}, 0xFFFF, 0x00},
      {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x8776, 0x7E},  // the classic read of 3 registers from unit 17
      {{0x01, 0x83, 0x02}, 0xF1C0, 0x7A},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc16_modbus(c.bytes), c.crc);
    EXPECT_EQ(modbus_lrc(c.bytes), c.lrc);
  }
  EXPECT_TRUE(check_rtu_crc(cases[0].bytes, 0xCDC5).has_value());
  auto bad = check_rtu_crc(cases[0].bytes, 0x1234);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "protocol error: RTU CRC mismatch: received 0x1234, calculated 0xcdc5");
}

TEST(ModbusFrames, RequestInTheThreeFramings) {
  // The fields are data, transaction id 5, unit 1 and function 3. The MBAP length of 6 counts the
  // unit, the function and the 4 data bytes.
  ModbusRequest r{{0x00, 0x00, 0x00, 0x0A}, 5, 1, 3};
  EXPECT_EQ(build_request_frame(r, ModbusFraming::MbapStream, 0),
            (Bytes{0x00, 0x05, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}));
  // Bytes 2 and 3 of an MBAP header hold the protocol identifier. For a datagram the third
  // argument goes there high byte first, so 0x0102 puts 0x01 at index 2.
  EXPECT_EQ(build_request_frame(r, ModbusFraming::MbapDatagram, 0x0102)[2], 0x01);
  // The CRC is sent low byte first: 0xCDC5 appears as C5 CD.
  EXPECT_EQ(build_request_frame(r, ModbusFraming::Rtu, 0), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  Bytes ascii = build_request_frame(r, ModbusFraming::Ascii, 0);
  EXPECT_EQ(ascii, str(":01030000000AF2\r\n"));
  // Two hex digits for each of the 4 data bytes and for the unit, function and LRC, plus the
  // colon, CR and LF: 14 + 3 = 17.
  EXPECT_EQ(ascii.size(), 2 * (4 + 3) + 3u);
}

TEST(ModbusFrames, StreamRepliesParseAndConsumeExactlyOneFrame) {
  struct Case {
    const char* name;
    ModbusFraming framing;
    Bytes in;
    std::uint8_t unit, function;
    Bytes data;
    std::uint16_t tid;
    std::size_t consumed;
  };
  // A trailing 0xEE must stay unread: MBAP takes 6 + 5 = 11 of 12 bytes. RTU carries no frame
  // length, so it follows from the function: a read has 3 bytes, its byte count and a 2-byte CRC
  // (3 + 2 + 2 = 7), a write echo has 8 bytes and an exception 5. RTU and ASCII have no
  // transaction id and report 0. Garbage before the ASCII colon counts as consumed: 4 + 15 = 19.
  const Case cases[] = {
      {"mbap read",
       ModbusFraming::MbapStream,
       {0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x12, 0x34, 0xEE},
       1,
       3,
       {0x02, 0x12, 0x34},
       7,
       11},
      {"rtu read",
       ModbusFraming::Rtu,
       {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33, 0xEE},
       1,
       3,
       {0x02, 0x12, 0x34},
       0,
       7},
      {"rtu write echo",
       ModbusFraming::Rtu,
       {0x01, 0x10, 0x00, 0x0A, 0x00, 0x01, 0x21, 0xCB},
       1,
       16,
       {0x00, 0x0A, 0x00, 0x01},
       0,
       8},
      {"rtu exception", ModbusFraming::Rtu, {0x01, 0x83, 0x02, 0xC0, 0xF1}, 1, 0x83, {0x02}, 0, 5},
      {"ascii with garbage before",
       ModbusFraming::Ascii,
       str("xx\r\n:0103021234B4\r\n"),
       1,
       3,
       {0x02, 0x12, 0x34},
       0,
       19},
      {"ascii lower case", ModbusFraming::Ascii, str(":0103021234b4\r\n"), 1, 3, {0x02, 0x12, 0x34}, 0, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, used] = run(c.framing, c.in);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->unit_id, c.unit);
    EXPECT_EQ(r->function, c.function);
    EXPECT_EQ(r->data, c.data);
    EXPECT_EQ(r->transaction_id, c.tid);
    EXPECT_EQ(used, c.consumed);
  }
}

TEST(ModbusFrames, StreamReplyErrors) {
  struct Case {
    const char* name;
    ModbusFraming framing;
    Bytes in;
    std::string error;
    std::size_t consumed;
  };
  // A colon and 601 digits without a line end: the parser has to give up at 602 bytes instead of
  // reading on for a terminator.
  Bytes long_ascii = str(":");
  long_ascii.insert(long_ascii.end(), 601, '0');
  // The MBAP length counts the unit and function bytes, so 0 and 1 are refused straight after the
  // 6 header bytes and the two 9s stay unread. An ASCII frame needs at least unit, function and
  // LRC, which is why two decoded bytes are too short.
  const Case cases[] = {
      {"mbap length 0", ModbusFraming::MbapStream, {0, 1, 0, 0, 0, 0, 9, 9}, "protocol error: empty reply", 6},
      {"mbap length 1", ModbusFraming::MbapStream, {0, 1, 0, 0, 0, 1, 9, 9}, "protocol error: empty reply", 6},
      {"mbap ends in body", ModbusFraming::MbapStream, {0, 1, 0, 0, 0, 5, 1, 3}, "connection closed by peer", 6},
      {"rtu bad crc",
       ModbusFraming::Rtu,
       {0x01, 0x03, 0x02, 0x12, 0x34, 0x00, 0x00},
       "protocol error: RTU CRC mismatch: received 0x0000, calculated 0x33b5",
       7},
      {"ascii too short", ModbusFraming::Ascii, str(":01\r\n"), "protocol error: invalid ASCII frame terminator", 5},
      {"ascii odd", ModbusFraming::Ascii, str(":0103021\r\n"), "protocol error: ASCII frame hex length is odd", 10},
      {"ascii not hex", ModbusFraming::Ascii, str(":01030G\r\n"), "protocol error: ASCII hex decode failed", 9},
      {"ascii utf8", ModbusFraming::Ascii, Bytes{':', 0xC3, 0x28, '0', '1', '\r', '\n'},
       "protocol error: ASCII frame not valid UTF-8", 7},
      {"ascii two bytes", ModbusFraming::Ascii, str(":0103\r\n"), "protocol error: ASCII frame payload too short", 7},
      {"ascii lrc", ModbusFraming::Ascii, str(":010302123400\r\n"),
       "protocol error: ASCII LRC mismatch: received 0x00, calculated 0xb4", 15},
      {"ascii too long", ModbusFraming::Ascii, long_ascii, "protocol error: ASCII frame too long", 602},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, used] = run(c.framing, c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(used, c.consumed);
  }
}

TEST(ModbusFrames, Datagrams) {
  struct Case {
    Bytes in;
    std::string error;
  };
  // The header's 6 bytes plus its length give the size needed. In the last two cases that is 6 + 5
  // = 11, against the 9 and 10 bytes present.
  const Case cases[] = {
      {{0, 1, 0, 0, 0, 6, 1}, "protocol error: short MBAP reply"},
      {{0, 1, 0, 0, 0, 1, 1, 3}, "protocol error: empty reply"},
      {{0, 1, 0, 0, 0, 5, 1, 3, 2}, "protocol error: truncated MBAP body"},
      {{0, 1, 0, 0, 0, 5, 1, 3, 2, 0}, "protocol error: truncated MBAP body"},  // one byte short
  };
  for (const auto& c : cases) {
    auto r = decode_mbap_datagram(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  // Length 4 covers the unit 9, the function 3 and the bytes 02 AA. The byte count 02 promises
  // more data than follows, yet decoding succeeds: that check is left to the later steps.
  auto ok = decode_mbap_datagram(Bytes{0x12, 0x34, 0, 0, 0, 4, 9, 3, 0x02, 0xAA, 0xFF});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->transaction_id, 0x1234);
  EXPECT_EQ(ok->unit_id, 9);
  EXPECT_EQ(ok->data, (Bytes{0x02, 0xAA}));  // bytes past the length are ignored
}

// A reply to a holding register read whose length or count field claims more
// bytes than it carries gives the block an error, never a value.
TEST(ModbusFrames, LyingLengthsNeverGiveABlockValue) {
  // Appends a correct CRC, low byte first, so that a wrong checksum cannot be the reason an RTU
  // case fails.
  auto rtu = [](Bytes b) {
    const std::uint16_t crc = crc16_modbus(b);
    b.push_back(static_cast<std::uint8_t>(crc));
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
    return b;
  };
  struct Case {
    const char* what;
    ModbusFraming framing;
    Bytes in;
    std::string error;
  };
  const std::string closed = ModbusError::closed().display();
  // Where the lie sits decides the error. Too large an MBAP length leaves a stream waiting until
  // it closes, while a datagram is known at once to be truncated. A wrong byte count inside a
  // sound MBAP frame passes the parser and fails as a short payload. RTU sizes the frame by that
  // count, so 0xFA makes it wait for 250 bytes.
  const Case cases[] = {
      {"stream: MBAP length", ModbusFraming::MbapStream, {0, 1, 0, 0, 0, 0xFF, 1, 3, 2, 0, 7}, closed},
      {"stream: byte count", ModbusFraming::MbapStream, {0, 1, 0, 0, 0, 5, 1, 3, 0xFA, 0, 7},
       "protocol error: short read payload"},
      {"stream: byte count one over", ModbusFraming::MbapStream, {0, 1, 0, 0, 0, 5, 1, 3, 3, 0, 7},
       "protocol error: short read payload"},
      {"stream: exception's MBAP length", ModbusFraming::MbapStream, {0, 1, 0, 0, 0, 4, 1, 0x83, 2}, closed},
      {"datagram: MBAP length", ModbusFraming::MbapDatagram, {0, 1, 0, 0, 0, 0xFF, 1, 3, 2, 0, 7},
       "protocol error: truncated MBAP body"},
      {"datagram: byte count", ModbusFraming::MbapDatagram, {0, 1, 0, 0, 0, 5, 1, 3, 0xFA, 0, 7},
       "protocol error: short read payload"},
      {"RTU: byte count", ModbusFraming::Rtu, rtu({1, 3, 0xFA, 0, 7}), closed},
  };
  for (const auto& c : cases) {
    auto reply = c.framing == ModbusFraming::MbapDatagram ? decode_mbap_datagram(c.in) : run(c.framing, c.in).first;
    // Starts as an error: the parse error if there was one, else an empty placeholder that the
    // branch below replaces.
    std::expected<Bytes, ModbusError> block = std::unexpected(reply ? ModbusError::other("") : reply.error());
    if (reply) {
      auto checked = check_reply(std::move(*reply), 3);
      block = checked ? read_payload(*checked) : std::unexpected(checked.error());
    }
    ASSERT_FALSE(block) << c.what;
    EXPECT_EQ(block.error().display(), c.error) << c.what;
  }
}

TEST(ModbusFrames, CheckReply) {
  std::vector<std::string> log;
  auto notice = [&](const std::string& t) { log.push_back(t); };
  // 0x83 is function 3 with the exception bit 0x80 set, and the first data byte is the exception
  // code. The notice callback gets the same text with a capital M.
  auto e = check_reply(ModbusReply{{0x02}, 0, 1, 0x83}, 3, notice);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ModbusError::Kind::Exception);
  EXPECT_EQ(e.error().code, 2);
  EXPECT_EQ(e.error().display(), "modbus exception 0x02: ILLEGAL DATA ADDRESS");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Modbus exception 0x02: ILLEGAL DATA ADDRESS");

  // An exception reply without a code byte is read as code 0 instead of reading past the empty
  // data.
  auto empty = check_reply(ModbusReply{{}, 0, 1, 0x81}, 1, notice);
  EXPECT_EQ(empty.error().display(), "modbus exception 0x00: UNKNOWN ERROR");

  auto wrong = check_reply(ModbusReply{{0x02, 0, 0}, 0, 1, 4}, 3, notice);
  EXPECT_EQ(wrong.error().display(), "protocol error: unexpected function 0x04 in reply (wanted 0x03)");
  // Unit 9 is accepted: check_reply is told the wanted function but no unit to compare. The notice
  // callback may be left out.
  EXPECT_TRUE(check_reply(ModbusReply{{0x02, 0, 0}, 0, 9, 3}, 3));

  // Gaps between the named codes (7, 9) and values beyond them (12, 255) both give the fallback
  // text.
  const std::pair<int, const char*> names[] = {{0, "UNKNOWN ERROR"},
                                               {1, "ILLEGAL FUNCTION"},
                                               {7, "UNKNOWN ERROR"},
                                               {9, "UNKNOWN ERROR"},
                                               {11, "GATEWAY TARGET DEVICE FAILED TO RESPOND"},
                                               {12, "UNKNOWN ERROR"},
                                               {255, "UNKNOWN ERROR"}};
  for (auto [code, name] : names) EXPECT_STREQ(modbus_exception_name(static_cast<std::uint8_t>(code)), name);
}

TEST(ModbusFrames, ServerSideFrameAssembly) {
  // Two requests in one read, the second split over two reads.
  Bytes a{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  Bytes b{0, 2, 0, 0, 0, 6, 1, 3, 0, 5, 0, 1};
  Bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  MbapFrameAssembler as;
  std::vector<Bytes> frames;
  // push() returns true on the byte that completes a frame, here the 12th (6 header bytes + length
  // 6). The frame is copied out before clear() readies the assembler for the next one.
  for (auto byte : stream)
    if (as.push(byte)) {
      frames.push_back(as.frame());
      as.clear();
    }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], a);
  EXPECT_EQ(frames[1], b);
}
