// DF1 frames, both check sums, the receiver's states, and CSP headers.

#include <gtest/gtest.h>

#include <string_view>

#include "io/abx/framing.hpp"

namespace korvidane::io::abx {
namespace {

using K = Df1Event::Kind;

// An SLC read of 4 bytes of N7:0 with TNS 1, behind destination 0 and source 0.
const Bytes kBody{0x00, 0x00, 0x0F, 0x00, 0x01, 0x00, 0xA2, 0x04, 0x07, 0x89, 0x00, 0x00};

// Reduces the events to their kinds, so that one comparison checks what was reported, how many
// times and in which order.
std::vector<K> kinds(const std::vector<Df1Event>& events) {
  std::vector<K> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

// Both check sums are pinned against fixed bytes rather than against the receiver, so an error
// shared by encoder and receiver cannot pass. The BCC is the two's complement of the body's byte
// sum: the body adds up to 0x146, the low byte is 0x46, and 0x100 - 0x46 gives 0xBA.
TEST(Df1, FrameAndCheckSums) {
  Bytes bcc = encode_df1_frame(kBody, Df1Check::Bcc);
  Bytes expect{0x10, 0x02};
  expect.insert(expect.end(), kBody.begin(), kBody.end());
  expect.insert(expect.end(), {0x10, 0x03, 0xBA});
  EXPECT_EQ(bcc, expect);

  Bytes crc = encode_df1_frame(kBody, Df1Check::Crc16);
  // The two variants differ after DLE ETX alone: the single BCC byte gives way to two CRC bytes,
  // so the last byte is overwritten before the second is appended.
  expect.back() = 0x60;
  expect.push_back(0x57);
  EXPECT_EQ(crc, expect);

  // 0xBB3D is the well-known check value of CRC-16/ARC for these nine ASCII digits, which pins
  // polynomial, bit order and start value apart from any framing.
  constexpr std::string_view digits = "123456789";
  EXPECT_EQ(df1_crc16(Bytes(digits.begin(), digits.end())), 0xBB3D);
}

// The doubling belongs to the wire and not to the sum. The BCC here is -(0x13) = 0xED; counting
// the 0x10 twice would give 0xDD.
TEST(Df1, DleInTheBodyIsDoubledAndCountedOnce) {
  const Bytes body{0x01, 0x10, 0x02};
  EXPECT_EQ(encode_df1_frame(body, Df1Check::Bcc),
            (Bytes{0x10, 0x02, 0x01, 0x10, 0x10, 0x02, 0x10, 0x03, static_cast<std::uint8_t>(-(0x01 + 0x10 + 0x02))}));
  for (Df1Check check : {Df1Check::Bcc, Df1Check::Crc16}) {
    Df1Receiver rx(check);
    auto ev = rx.receive(encode_df1_frame(body, check));
    ASSERT_EQ(kinds(ev), std::vector<K>{K::Frame});
    EXPECT_EQ(ev[0].body, body);
  }
}

TEST(Df1, FrameSplitAnywhereIsReportedOnce) {
  for (Df1Check check : {Df1Check::Bcc, Df1Check::Crc16}) {
    const Bytes wire = encode_df1_frame(kBody, check);
    // Both ends are included, so an empty chunk is fed first once and last once. The cuts also
    // fall between a DLE and its partner and in front of the check bytes, where the receiver has
    // to carry its state into the next call.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
      Df1Receiver rx(check);
      auto a = rx.receive(std::span(wire).first(cut));
      auto b = rx.receive(std::span(wire).subspan(cut));
      a.insert(a.end(), b.begin(), b.end());
      ASSERT_EQ(kinds(a), std::vector<K>{K::Frame}) << "cut at " << cut;
      EXPECT_EQ(a[0].body, kBody);
    }
  }
}

TEST(Df1, ReceiverStates) {
  struct Case {
    const char* what;
    Bytes wire;
    std::vector<K> events;
    Bytes body;  // of the frame, when one is reported
  };
  // The BCC covers 01 02 alone, so the frame passes only if AA BB was thrown away at the second
  // DLE STX.
  Bytes restart{0x10, 0x02, 0xAA, 0xBB, 0x10, 0x02, 0x01, 0x02, 0x10, 0x03, static_cast<std::uint8_t>(-(0x01 + 0x02))};
  // 0xFD is the right BCC for a body of 01 02. A receiver that merely skipped the DLE 07 pair
  // would therefore report a frame here.
  Bytes dropped{0x10, 0x02, 0x01, 0x10, 0x07, 0x02, 0x10, 0x03, 0xFD};
  Bytes bad_bcc = encode_df1_frame(kBody, Df1Check::Bcc);
  bad_bcc.back() ^= 0xFF;
  Bytes controls{0x10, 0x06, 0x33, 0x10, 0x15, 0x10, 0x05, 0x10, 0x10};
  Bytes controls_then_frame = controls;
  const Bytes frame = encode_df1_frame(kBody, Df1Check::Bcc);
  controls_then_frame.insert(controls_then_frame.end(), frame.begin(), frame.end());
  const Case cases[] = {
      {"DLE STX inside a frame starts it again", restart, {K::Frame}, {0x01, 0x02}},
      {"DLE and another byte inside a frame drops it silently", dropped, {}, {}},
      {"a wrong BCC", bad_bcc, {K::ChecksumError}, {}},
      {"ACK, NAK and ENQ between frames; noise and DLE DLE ignored", controls, {K::Ack, K::Nak, K::Enq}, {}},
      {"a frame after control bytes", controls_then_frame, {K::Ack, K::Nak, K::Enq, K::Frame}, kBody},
  };
  for (const Case& c : cases) {
    Df1Receiver rx(Df1Check::Bcc);
    auto ev = rx.receive(c.wire);
    EXPECT_EQ(kinds(ev), c.events) << c.what;
    if (!ev.empty() && ev.back().kind == K::Frame) {
      EXPECT_EQ(ev.back().body, c.body) << c.what;
    }
  }
}

TEST(Df1, WrongCrcIsAChecksumError) {
  Bytes wire = encode_df1_frame(kBody, Df1Check::Crc16);
  wire[wire.size() - 1] ^= 0x01;
  Df1Receiver rx(Df1Check::Crc16);
  EXPECT_EQ(kinds(rx.receive(wire)), std::vector<K>{K::ChecksumError});
}

// After DLE STX no DLE ETX follows, so the receiver has to give up by length. It reports nothing,
// and the same receiver object must take the next good frame.
TEST(Df1, RunawayFrameIsDroppedAndTheNextOneStillComes) {
  Df1Receiver rx(Df1Check::Bcc);
  Bytes flood{0x10, 0x02};
  flood.insert(flood.end(), 100'000, 0x55);
  EXPECT_TRUE(rx.receive(flood).empty());
  EXPECT_EQ(rx.state(), Df1Receiver::State::Idle);
  auto ev = rx.receive(encode_df1_frame(kBody, Df1Check::Bcc));
  ASSERT_EQ(kinds(ev), std::vector<K>{K::Frame});
  EXPECT_EQ(ev[0].body, kBody);
}

// Multi-byte header fields go out high byte first: length 0x0010 at byte 2, session at byte 4. The
// context starts at byte 12 and fills the header up to byte 28. The length counts the payload
// alone, here the 4-byte PCCC head plus 12 data bytes.
TEST(Csp, HeaderBytes) {
  CspHeader h;
  h.mode = kCspRequest;
  h.function = kCspPccc;
  h.session = 0x08010100;
  h.context = {0xEE, 0xDD, 0x01, 0x02};
  h.payload = csp_pccc_payload(Bytes(12, 0xAB));
  Bytes wire = h.encode();
  ASSERT_EQ(wire.size(), 28u + 16u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 16),
            (Bytes{0x01, 0x07, 0x00, 0x10, 0x08, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0xEE, 0xDD, 0x01, 0x02}));
  EXPECT_EQ(Bytes(wire.begin() + 28, wire.begin() + 32), (Bytes{0x00, 0x05, 0x00, 0x00}));

  CspHeader back = CspHeader::parse(wire);
  EXPECT_EQ(back.session, 0x08010100u);
  EXPECT_EQ(back.context, h.context);
  EXPECT_EQ(csp_pccc_of(back.payload), Bytes(12, 0xAB));
}

TEST(Csp, ParseIsLenient) {
  CspHeader shortened = CspHeader::parse(Bytes{0x02, 0x07, 0x00, 0x08, 0x00, 0x00});
  EXPECT_EQ(shortened.function, kCspPccc);
  EXPECT_TRUE(shortened.payload.empty());  // announced 8 bytes, none there
  EXPECT_EQ(shortened.context, (std::array<std::uint8_t, 16>{}));
  // A payload of 3 bytes is shorter than the 4-byte PCCC head, so nothing is left to hand out and
  // the result is empty.
  Bytes three(28, 0);
  three[3] = 3;
  three.insert(three.end(), {0x00, 0x05, 0x00});
  EXPECT_TRUE(csp_pccc_of(CspHeader::parse(three).payload).empty());
}

}  // namespace
}  // namespace korvidane::io::abx
