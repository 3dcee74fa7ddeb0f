/*
 * Pins the MQTT codec to literal bytes: what encode writes, what try_parse reads back and which
 * error text or reason a bad packet gives. The tests share no state and go through try_parse,
 * whose result is a Parsed packet with its size, a NeedMore or an MqttError. decode_one insists on
 * the first and error_of looks for the last, while tests that care about NeedMore inspect the
 * result themselves. The version handed to the codec decides the layout of the packets after the
 * handshake, but a CONNECT goes by the level it carries.
 */
#include <gtest/gtest.h>

#include "io/mqtt/packet.hpp"

namespace korvidane::io::mqtt {
namespace {

using V = ProtocolVersion;

// Taking int lets character literals such as 't' stand among the numbers; each value is cut to its
// low eight bits.
Bytes hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The view carries its own length, so zero bytes are kept only if the caller passes a sized
// std::string; a plain literal would end at its first zero.
Bytes with_text(Bytes head, std::string_view text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

// Decodes exactly one packet that takes the whole buffer.
Packet decode_one(const Bytes& bytes, V version) {
  auto result = try_parse(bytes, version);
  // The failure is recorded before the fallback PingReq is returned, so a case that expects a
  // PingReq still fails.
  if (auto* e = std::get_if<MqttError>(&result)) {
    ADD_FAILURE() << e->text();
    return PingReq{};
  }
  if (std::holds_alternative<NeedMore>(result)) {
    ADD_FAILURE() << "needs more";
    return PingReq{};
  }
  // A smaller size would mean that the parser stopped early and left a tail, which comparing
  // packets alone would not show.
  EXPECT_EQ(std::get<Parsed>(result).size, bytes.size());
  return std::get<Parsed>(result).packet;
}

// Gives "no error" for NeedMore as well as for a parsed packet, so that answer alone does not
// prove that a packet was read.
std::string error_of(const Bytes& bytes, V version) {
  auto result = try_parse(bytes, version);
  auto* e = std::get_if<MqttError>(&result);
  return e ? e->text() : "no error";
}

TEST(MqttVersion, ParsesTheSetting) {
  // Blanks around the text are dropped, but case counts: "v5" is 5.0 while "V5" matches nothing
  // and falls back to 3.1.1, as do "4" and the empty string.
  const std::pair<const char*, V> cases[] = {
      {"3.1", V::V31}, {" v3 ", V::V31}, {"3", V::V31},   {"v3.1", V::V31}, {"5", V::V5},  {"5.0", V::V5},
      {"v5", V::V5},   {"v5.0", V::V5},  {"V5", V::V311}, {"4", V::V311},   {"", V::V311}, {"3.1.1", V::V311},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(parse_protocol_version(text), version) << text;
}

TEST(MqttCodec, EveryKindRoundTripsInEveryVersion) {
  Connect full{V::V311, "dev", false, 60, "user", "pw", Will{"w/t", {1, 2}, 1, true}, std::nullopt};
  // The values are chosen to survive every version. The 3.1.1 forms of UNSUBACK and DISCONNECT
  // have no room for a count or a reason, so only a count of 1 and a reason of 0 come back equal
  // there.
  const std::vector<Packet> packets = {
      ConnAck{true, 0},
      Subscribe{7, {{"a/+", 1}, {"b/#", 2}}},
      SubAck{7, {1, 2, 0x80}},
      Unsubscribe{8, {"a/+", "c"}},
      UnsubAck{8, 1},
      Publish{"a/b", std::nullopt, {'h', 'i'}, 0, true, false},
      Publish{"a/b", std::uint16_t{9}, {}, 2, false, true},
      PubAck{9, 0},
      PubRec{10},
      PubRel{11},
      PubComp{12},
      PingReq{},
      PingResp{},
      Disconnect{0},
  };
  for (const V version : {V::V31, V::V311, V::V5}) {
    SCOPED_TRACE(static_cast<int>(version));
    for (const auto& packet : packets) {
      SCOPED_TRACE(packet.index());
      EXPECT_EQ(decode_one(encode(packet, version), version), packet);
    }
    // Only the level inside the packet changes from round to round; the version argument stays
    // 3.1.1, so equality shows that the argument does not decide how a CONNECT is laid out.
    Connect c = full;
    c.version = version;
    EXPECT_EQ(decode_one(encode(c, V::V311), V::V311), Packet(c)) << "a CONNECT is read by its own level";
  }
}

TEST(MqttCodec, KnownBytes) {
  Connect c31{V::V31, "a", true, 30, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Length 0x0F is 2 + 6 for the name, 1 level, 1 flags, 2 keep-alive, 2 + 1 for the client id.
  // The explicit size 7 keeps the zero bytes in the string, and "a" is a separate literal because
  // \x01a would be read as one escape.
  EXPECT_EQ(encode(c31, V::V311),
            with_text(with_text(hex({0x10, 0x0F, 0x00, 0x06}), "MQIsdp"), std::string("\x03\x02\x00\x1E\x00\x01"
                                                                                      "a",
                                                                                      7)));
  Connect c5 = c31;
  c5.version = V::V5;
  // The name is two bytes shorter and 5.0 adds one byte for an empty property block after the
  // keep-alive, so the length goes from 15 to 14.
  EXPECT_EQ(encode(c5, V::V311),
            with_text(with_text(hex({0x10, 0x0E, 0x00, 0x04}), "MQTT"), std::string("\x05\x02\x00\x1E\x00\x00\x01"
                                                                                    "a",
                                                                                    8)));
  // A 5.0 session that must outlive the link carries its expiry interval.
  Connect kept = c5;
  kept.clean_session = false;
  kept.session_expiry = 0xFFFFFFFF;
  const auto kept_bytes = encode(kept, V::V5);
  // Offset 10 skips the 2-byte fixed header, 2 + 4 bytes of name, the level and the flags. What
  // follows is the keep-alive of 30, a property length of 5, the property id 0x11 and the
  // four-byte interval.
  EXPECT_EQ(Bytes(kept_bytes.begin() + 10, kept_bytes.begin() + 18),
            hex({0x00, 0x1E, 0x05, 0x11, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The client id sits behind the property block, so it comes out right only if the block is
  // stepped over by its exact length.
  EXPECT_EQ(std::get<Connect>(decode_one(kept_bytes, V::V311)).client_id, "a");

  EXPECT_EQ(encode(Disconnect{4}, V::V311), hex({0xE0, 0x00}));
  EXPECT_EQ(encode(Disconnect{4}, V::V5), hex({0xE0, 0x01, 0x04}));
  // In 5.0 the body is the packet id, an empty property block and one reason code per filter: 2 +
  // 1 + 1 = 4, and 6 for three filters. The 3.1.1 form ends after the id whatever the count.
  EXPECT_EQ(encode(UnsubAck{7, 1}, V::V5), hex({0xB0, 0x04, 0x00, 0x07, 0x00, 0x00}));
  EXPECT_EQ(encode(UnsubAck{7, 3}, V::V5), hex({0xB0, 0x06, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(encode(UnsubAck{7, 3}, V::V311), hex({0xB0, 0x02, 0x00, 0x07}));
  // At QoS 1 the id field must be present, so a missing id is written as 0; 0x32 is type 3 with
  // QoS 1 in bits 1 and 2.
  EXPECT_EQ(encode(Publish{"t", std::nullopt, {}, 1, false, false}, V::V311),
            hex({0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x00}));
  // 0x39 is type 3 with the duplicate bit 0x08 and the retain bit 0x01. The zero after the topic
  // is the empty 5.0 property block, not a packet id.
  EXPECT_EQ(encode(Publish{"t", std::nullopt, {'x'}, 0, true, true}, V::V5),
            hex({0x39, 0x05, 0x00, 0x01, 't', 0x00, 'x'}));
  EXPECT_EQ(encode(ConnAck{true, 0x87}, V::V5), hex({0x20, 0x03, 0x01, 0x87, 0x00}));
  EXPECT_EQ(encode(PubRel{1}, V::V311), hex({0x62, 0x02, 0x00, 0x01}));
}

TEST(MqttCodec, ReadingEdges) {
  EXPECT_TRUE(std::holds_alternative<NeedMore>(try_parse(hex({0xC0}), V::V311)));
  // Two packets in one buffer: the first must report a size of 2 so that a reader can drop just
  // those bytes and parse the rest.
  const Bytes two = hex({0xC0, 0x00, 0xD0, 0x00});
  auto first = try_parse(two, V::V311);
  ASSERT_TRUE(std::holds_alternative<Parsed>(first));
  EXPECT_EQ(std::get<Parsed>(first).packet, Packet(PingReq{}));
  EXPECT_EQ(std::get<Parsed>(first).size, 2u);
  EXPECT_EQ(decode_one(Bytes(two.begin() + 2, two.end()), V::V311), Packet(PingResp{}));

  // Remaining length: the largest value, a fifth byte, and a varint cut short.
  auto big = parse_varint(hex({0xFF, 0xFF, 0xFF, 0x7F}), 0);
  // Four bytes of seven bits each give 2^28 - 1, which is 268435455.
  ASSERT_TRUE((std::holds_alternative<std::pair<std::uint32_t, std::size_t>>(big)));
  EXPECT_EQ((std::get<std::pair<std::uint32_t, std::size_t>>(big)),
            (std::pair<std::uint32_t, std::size_t>{268'435'455, 4}));
  EXPECT_TRUE(std::holds_alternative<NeedMore>(try_parse(hex({0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}), V::V311)));
  // The fourth byte still has its continuation bit set, which is already an error without waiting
  // for a fifth; two such bytes, as below, may still be completed.
  EXPECT_EQ(error_of(hex({0x30, 0x80, 0x80, 0x80, 0x80}), V::V311), "malformed remaining-length varint");
  EXPECT_TRUE(std::holds_alternative<NeedMore>(try_parse(hex({0x30, 0x80, 0x80}), V::V311)));
  for (const std::uint32_t n : {0u, 127u, 128u, 16383u, 16384u, 2097151u, 2097152u, 268435455u}) {
    Bytes out;
    core::WireWriter(out).varint(n);
    auto back = parse_varint(out, 0);
    EXPECT_EQ((std::get<std::pair<std::uint32_t, std::size_t>>(back).first), n);
  }
  // A length above the reader's limit fails before the body arrives.
  EXPECT_TRUE(std::holds_alternative<NeedMore>(try_parse(hex({0x30, 0x81, 0x80, 0x40}), V::V311)));
  // The bytes stand for 1 + 0 * 128 + 64 * 16384 = 1048577, one more than the limit of 1048576.
  // The same bytes under the default limit only ask for more.
  auto limited = try_parse(hex({0x30, 0x81, 0x80, 0x40}), V::V311, 1u << 20);
  ASSERT_TRUE(std::holds_alternative<MqttError>(limited));
  EXPECT_EQ(std::get<MqttError>(limited).text(), "packet too large: 1048577 bytes");

  EXPECT_EQ(error_of(hex({0x00, 0x00}), V::V311), "unknown control packet type 0");
  EXPECT_EQ(error_of(hex({0xF0, 0x00}), V::V311), "unknown control packet type 15");

  // CONNECT levels: 4 with the 3.1 name is 3.1.1, and so is an unknown level.
  for (const int level : {4, 6}) {
    auto bytes = with_text(hex({0x10, 0x0F, 0x00, 0x06}), "MQIsdp");
    // Level and name disagree on purpose: the name alone must not turn the packet into a 3.1
    // CONNECT.
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(level), 0x02, 0x00, 0x1E, 0x00, 0x01, 'a'});
    EXPECT_EQ(std::get<Connect>(decode_one(bytes, V::V311)).version, V::V311);
  }

  // The body is complete at its declared length of 1 but a CONNACK needs two bytes, so more input
  // cannot help and the result is an error, not NeedMore.
  EXPECT_EQ(error_of(hex({0x20, 0x01, 0x00}), V::V311), "truncated packet body");
  EXPECT_EQ(decode_one(hex({0x20, 0x02, 0x01, 0x00}), V::V5), Packet(ConnAck{true, 0}));
  // QoS 1 is read with its packet id; a PUBACK keeps a 5.0 reason code.
  EXPECT_EQ(decode_one(hex({0x32, 0x06, 0x00, 0x01, 't', 0x00, 0x05, 'x'}), V::V311),
            Packet(Publish{"t", std::uint16_t{5}, {'x'}, 1, false, false}));
  // The third body byte is read as the reason even though the version given is 3.1.1; a two-byte
  // body means reason 0.
  EXPECT_EQ(decode_one(hex({0x40, 0x03, 0x00, 0x05, 0x10}), V::V311), Packet(PubAck{5, 0x10}));
  EXPECT_EQ(decode_one(hex({0xE0, 0x01, 0x8D}), V::V311), Packet(Disconnect{0x8D}));
  EXPECT_EQ(decode_one(hex({0x82, 0x02, 0x00, 0x01}), V::V311), Packet(Subscribe{1, {}}));
  EXPECT_EQ(error_of(hex({
                         0x82,
                         0x06,
                         0x00,
                         0x01,
                         0x00,
                         0x01,
                         'a',
                         0x00,
                     }),
                     V::V311),
            "no error");
  // One byte shorter than the case above: the filter has no QoS byte after it.
  EXPECT_EQ(error_of(hex({0x82, 0x05, 0x00, 0x01, 0x00, 0x01, 'a'}), V::V311), "truncated packet body");
}

TEST(MqttCodec, FieldsAndFlagsAreTakenAsTheyCome) {
  // A PUBLISH's topic and QoS are read as they stand: QoS 3 carries a packet id.
  const std::pair<Bytes, Packet> taken[] = {
      {hex({0x36, 0x06, 0x00, 0x01, 't', 0x00, 0x05, 'x'}), Publish{"t", std::uint16_t{5}, {'x'}, 3, false, false}},
      {hex({0x3F, 0x05, 0x00, 0x01, 't', 0x00, 0x05}), Publish{"t", std::uint16_t{5}, {}, 3, true, true}},
      {hex({0x30, 0x05, 0x00, 0x02, 'a', '#', 'x'}), Publish{"a#", std::nullopt, {'x'}, 0, false, false}},
      {with_text(hex({0x30, 0x05, 0x00, 0x03}), "a/+"), Publish{"a/+", std::nullopt, {}, 0, false, false}},
      // The low four bits of any other kind are not looked at, in every version.
      {hex({0xC1, 0x00}), PingReq{}},
      {hex({0xDF, 0x00}), PingResp{}},
      {hex({0x80, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x01}), Subscribe{1, {{"a", 1}}}},
      {hex({0x6A, 0x02, 0x00, 0x01}), PubRel{1}},
      {hex({0x60, 0x02, 0x00, 0x01}), PubRel{1}},
      {hex({0xA0, 0x05, 0x00, 0x01, 0x00, 0x01, 'a'}), Unsubscribe{1, {"a"}}},
      {hex({0x4F, 0x02, 0x00, 0x01}), PubAck{1, 0}},
  };
  // The PUBLISH bytes hold no property block, which 5.0 expects before the payload, so the table
  // runs for the 3.x versions only.
  for (const V version : {V::V31, V::V311}) {
    for (const auto& [bytes, packet] : taken) EXPECT_EQ(decode_one(bytes, version), packet);
  }
  // A will's topic and QoS too.
  for (const Will& will : {Will{"w/+", {}, 0, false}, Will{"w/#", {'x'}, 3, true}}) {
    const Connect c{V::V311, "a", true, 0, std::nullopt, std::nullopt, will, std::nullopt};
    EXPECT_EQ(decode_one(encode(c, V::V311), V::V311), Packet(c));
  }
  // What is written keeps the flags each kind is sent with.
  EXPECT_EQ(encode(Subscribe{1, {{"a", 1}}}, V::V311)[0], 0x82);
  // The low bits 0010 belong to SUBSCRIBE, UNSUBSCRIBE and PUBREL. Since the reader ignores them,
  // a round trip would not notice their loss.
  EXPECT_EQ(encode(Unsubscribe{1, {"a"}}, V::V311)[0], 0xA2);
  EXPECT_EQ(encode(PubRel{1}, V::V311)[0], 0x62);
  EXPECT_EQ(encode(PingReq{}, V::V311)[0], 0xC0);
}

// The bodies in the table arrive whole, so the errors come from the fields inside: 0x28 cannot
// continue 0xC3, a topic of 5 has one byte left, and an id has one byte of two.
TEST(MqttCodec, WhatDoesNotRead) {
  const std::pair<Bytes, std::string> cases[] = {
      {hex({0x30, 0x04, 0x00, 0x02, 0xC3, 0x28}), "invalid UTF-8 string in packet"},
      {hex({0x30, 0x03, 0x00, 0x05, 'a'}), "truncated packet body"},
      {hex({0x36, 0x04, 0x00, 0x01, 't', 0x00}), "truncated packet body"},  // QoS 3 without its packet id
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(error_of(bytes, V::V311), text);

  // A password that is not UTF-8.
  Connect c{V::V311, "a", true, 0, "u", "pw", std::nullopt, std::nullopt};
  auto bytes = encode(c, V::V311);
  // The password is the last field of a CONNECT, so this overwrites the 'w' of "pw" and leaves
  // every length intact.
  bytes[bytes.size() - 1] = 0xFF;
  EXPECT_EQ(error_of(bytes, V::V311), "invalid UTF-8 string in packet");
  // A 5.0 property block running past the body.
  EXPECT_EQ(error_of(hex({0x90, 0x04, 0x00, 0x01, 0x05, 0x00}), V::V5), "truncated packet body");

  // Why the broker closes a 5.0 link.
  EXPECT_EQ(MqttError::too_large(2u << 20).disconnect_reason(), kReasonPacketTooLarge);
  EXPECT_EQ(MqttError::unknown_type(0).disconnect_reason(), kReasonProtocolError);
  EXPECT_EQ(MqttError::truncated().disconnect_reason(), kReasonMalformed);
  EXPECT_EQ(MqttError::connect_refused(0x87).text(), "CONNECT refused, reason code 0x87");
  EXPECT_EQ(MqttError::subscribe_failed(0x80).text(), "SUBSCRIBE failed, reason code 0x80");
}

TEST(MqttCodec, Utf8Rules) {
  EXPECT_TRUE(valid_utf8("plain/ascii"));
  EXPECT_TRUE(valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // These two bytes would decode to 0x2F, a slash, which must be written as one byte.
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));          // overlong
  // Decodes to U+D800, the first surrogate.
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));      // surrogate
  // Decodes to U+110000, one past the last code point.
  EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid_utf8("\xE2\x82"));          // cut short
}

}  // namespace
}  // namespace korvidane::io::mqtt
