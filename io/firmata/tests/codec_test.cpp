/*
 * Checks the Firmata codec, the session's input cutter, the pace for dropped bytes, the reading of
 * addresses and the conversion of values, without opening a link. Wire bytes are written as hex
 * text and turned into bytes by the fixture, so cases read as input next to the expected result.
 * The codec tests parse or build one message at a time, while the SessionInput tests go through
 * feed, which repeats the session's cycle of append, next until empty, then finish. The same
 * SessionInput and buffer must stay together through a stream, because the input keeps positions
 * into that buffer between reads.
 */
#include <gtest/gtest.h>

#include "core/coroutine_frames.hpp"
#include "io/firmata/address.hpp"
#include "io/firmata/codec.hpp"
#include "io/firmata/session.hpp"
#include "io/firmata/tests/fixture.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::firmata {
namespace {

using test::hex;

struct ParseCase {
  std::string_view input;
  FirmataMessage message;
  // Counts skipped bytes too: for "05 7F 90 01 01" it is 5, the two stray data bytes plus the
  // three of the message.
  std::size_t consumed;
};

// Values of 14 bits arrive as two 7-bit bytes, low one first: 01 01 is 1 + 1 * 128 = 0x81, and 7F
// 7F is 16383. A complete sysex with an unknown or absent command becomes Other with its last
// field true; a lone command byte that the parser does not know becomes Other with false and takes
// one byte.
TEST(FirmataCodec, ParsesEachMessageKind) {
  const std::vector<ParseCase> cases = {
      {"05 7F 90 01 01", DigitalMessage{0, 0x81}, 5},  // leading data bytes go with the message
      {"E3 7F 7F", AnalogMessage{3, 16383}, 3},
      {"C5 01", ReportAnalog{5, true}, 2},
      {"D2 00", ReportDigital{2, false}, 2},
      {"F4 0D 01", SetPinMode{13, 1}, 3},
      {"F5 0A 01", SetDigitalPinValue{10, true}, 3},
      {"F9 02 06", ReportVersion{2, 6}, 3},
      {"FF", SystemReset{}, 1},
      {"F0 79 F7", ReportFirmware{0, 0, ""}, 3},
      {"F0 79 02 06 46 00 00 00 F7", ReportFirmware{2, 6, "F"}, 9},
      {"F0 6C F7", CapabilityResponse{}, 3},
      {"F0 6A 7F 00 F7", AnalogMappingResponse{{0x7F, 0x00}}, 5},
      {"F0 F7", Other{0, {}, true}, 2},
      {"F0 61 01 02 F7", Other{0x61, {1, 2}, true}, 5},
      {"F7", Other{0xF7, {}, false}, 1},
      {"A5", Other{0xA5, {}, false}, 1},
      {"85", Other{0x85, {}, false}, 1},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.input);
    auto r = try_parse(bytes);
    // This has to be an ASSERT, since std::get below throws when the result holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<Parsed>(r)) << c.input;
    EXPECT_EQ(std::get<Parsed>(r).message, c.message) << c.input;
    EXPECT_EQ(std::get<Parsed>(r).consumed, c.consumed) << c.input;
  }
}

// Input that is only unfinished gives NeedMore, and so does input of nothing but data bytes; a
// message that can no longer be completed gives FirmataError.
TEST(FirmataCodec, IncompleteAndCutMessages) {
  for (const auto* input : {"", "01 02 7F", "90 01", "C0", "F0 6B 01 02 03 04", "F9 02"}) {
    EXPECT_TRUE(std::holds_alternative<NeedMore>(try_parse(hex(input)))) << input;
  }
  // A new command before the data bytes are complete: the receiver drops one byte
  // and the next parse skips the stray data byte.
  auto bytes = hex("90 05 F9 02 06");
  // The command F9 comes where the second data byte of 90 belongs, so more input could not
  // complete the message.
  EXPECT_TRUE(std::holds_alternative<FirmataError>(try_parse(bytes)));
  bytes.erase(bytes.begin());
  auto r = try_parse(bytes);
  ASSERT_TRUE(std::holds_alternative<Parsed>(r));
  EXPECT_EQ(std::get<Parsed>(r).message, FirmataMessage(ReportVersion{2, 6}));
  // Of the 4 bytes used, one is the stray 05 left over from the cut message and three are the
  // version report.
  EXPECT_EQ(std::get<Parsed>(r).consumed, 4u);
}

// Feeds `stream` to a session's input in reads of `read` bytes, as the session
// does; the messages taken, and the most that waited between reads.
struct Fed {
  std::vector<FirmataMessage> messages;
  // Measured after finish, so it is what is carried over to the next read, not the peak within
  // one.
  std::size_t most_waiting = 0;
};
Fed feed(SessionInput& input, Bytes& buffer, std::span<const std::uint8_t> stream, std::size_t read) {
  Fed out;
  for (std::size_t at = 0; at < stream.size(); at += read) {
    const auto piece = stream.subspan(at, std::min(read, stream.size() - at));
    // New bytes go on at the end only; the positions that the input remembers from the last read
    // stay right.
    buffer.insert(buffer.end(), piece.begin(), piece.end());
    while (auto m = input.next(buffer)) out.messages.push_back(std::move(*m));
    // Runs only after next has given nullopt, because next leaves the buffer as it is and finish
    // alone removes what was used.
    input.finish(buffer);
    out.most_waiting = std::max(out.most_waiting, buffer.size());
  }
  return out;
}

// Whatever a board sends, what waits between reads stays within one sysex, and
// the next valid message is read as it is.
TEST(FirmataSessionInput, WhatWaitsStaysWithinOneSysexHoweverMuchArrives) {
  // Each fill byte repeats one way of never completing a message. Only the endless sysex counts as
  // dropped for its length; sysexes cut short by another command byte do not.
  struct Case {
    const char* what;
    Bytes lead;         // sent once first
    std::uint8_t fill;  // then 8 MB of this
    std::uint64_t dropped_sysex;
  };
  const Case cases[] = {
      {"data bytes that follow no command", {}, 0x05, 0},
      {"a sysex that never ends", hex("F0 6B"), 0x01, 1},
      {"analog messages each cut short by the next", {}, 0xE0, 0},
      {"sysex starts each cut short by the next", {}, 0xF0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionInput input;
    Bytes buffer;
    Bytes stream = c.lead;
    // The resize keeps the lead bytes and fills up behind them, so the stream is 8,000,000 bytes
    // long, lead included.
    stream.resize(8'000'000, c.fill);
    const auto fed = feed(input, buffer, stream, 4096);
    EXPECT_TRUE(fed.messages.empty());
    EXPECT_LT(fed.most_waiting, kMaxSysexBytes);
    EXPECT_EQ(input.dropped_sysex(), c.dropped_sysex);
    // F7 closes or cuts whatever was still open, and may itself come out as a message: after the
    // F0 flood it completes an empty sysex, elsewhere it is a stray end byte. That is why only the
    // last message is compared. 68 07 is 104 + 7 * 128 = 1000.
    const auto after = feed(input, buffer, hex("F7 E3 68 07"), 4096);
    ASSERT_FALSE(after.messages.empty());
    EXPECT_EQ(after.messages.back(), FirmataMessage(AnalogMessage{3, 1000}));
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(FirmataSessionInput, SysexBoundsAndMessagesSplitAcrossReads) {
  // The longest sysex taken arrives whole; one byte longer is dropped and the
  // message after it is read.
  auto sysex = [](std::size_t length) {
    // Builds exactly `length` bytes: two at the start, filler up to length - 1, then the end byte.
    // The data part is therefore length - 3 bytes.
    Bytes b = hex("F0 77");
    b.resize(length - 1, 0x01);
    b.push_back(kEndSysex);
    return b;
  };
  // The sizes put the read borders in different places. 4096 divides 65536, so the longest sysex
  // ends exactly with a read; with 131072 both sysexes arrive in the first read except for the end
  // byte of the second, which comes with the analog message.
  for (const std::size_t read : {std::size_t{1000}, std::size_t{4096}, kMaxSysexBytes * 2}) {
    SCOPED_TRACE(read);
    SessionInput input;
    Bytes buffer;
    const auto longest = sysex(kMaxSysexBytes);
    const auto too_long = sysex(kMaxSysexBytes + 1);
    const auto fed = feed(input, buffer, test::concat({longest, too_long, hex("E3 68 07")}), read);
    ASSERT_EQ(fed.messages.size(), 3u);  // the long one, the stray F7 of the dropped one, the analog message
    EXPECT_EQ(std::get<Other>(fed.messages[0]).data.size(), kMaxSysexBytes - 3);
    EXPECT_EQ(fed.messages[1], FirmataMessage(Other{kEndSysex, {}, false}));
    EXPECT_EQ(fed.messages[2], FirmataMessage(AnalogMessage{3, 1000}));
    EXPECT_EQ(input.dropped_sysex(), 1u);
  }
  // Byte by byte: a message split anywhere, stray data bytes, a sysex cut short by
  // a new command (dropped there), a channel message cut short (its bytes dropped).
  SessionInput input;
  Bytes buffer;
  // One byte per read puts a border at each position. 40 01 gives 64 + 128 = 0xC0. The sysex F0 79
  // 02 is cut by 90, and the analog message E1 01 by F9; in both cases the cutting byte starts a
  // message that must still be read.
  const auto fed = feed(input, buffer, hex("05 E5 40 01 F0 79 F7 7F F0 79 02 90 08 00 E1 01 F9 02 06"), 1);
  ASSERT_EQ(fed.messages.size(), 4u);
  EXPECT_EQ(fed.messages[0], FirmataMessage(AnalogMessage{5, 0xC0}));
  EXPECT_EQ(fed.messages[1], FirmataMessage(ReportFirmware{0, 0, ""}));
  EXPECT_EQ(fed.messages[2], FirmataMessage(DigitalMessage{0, 8}));
  EXPECT_EQ(fed.messages[3], FirmataMessage(ReportVersion{2, 6}));
  // The cut sysex is not counted here, as the counter covers only those dropped for their length.
  EXPECT_EQ(input.dropped_sysex(), 0u);
}

// Only the dropped bytes beyond the message bytes of the same read are owed,
// and what is owed is paid once it reaches a millisecond.
TEST(FirmataDropPace, ChargesOnlyWhatNoiseAddsToTheMessages) {
  using us = std::chrono::microseconds;
  struct Case {
    const char* what;
    std::size_t dropped, carried;  // each read
    int reads;
    us paused;  // in all
  };
  const Case cases[] = {
      {"a flood of stray bytes", 4096, 0, 10, us(40'960)},
      {"one stray byte before each report", 1024, 3072, 1000, us(0)},
      {"as many stray bytes as message bytes", 2048, 2048, 1000, us(0)},
      {"stray bytes outweighing the messages", 3072, 1024, 10, us(20'480)},
      {"a small excess, paid once it reaches a millisecond", 600, 400, 9, us(1'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DropPace pace;
    us paused{0};
    for (int i = 0; i < c.reads; ++i) paused += pace.add(c.dropped, c.carried);
    EXPECT_EQ(paused, c.paused);
  }
}

// Numbers wider than 7 bits are split low group first, so 0xFFFFFFFF takes four full groups and 0F
// for the last 4 bits. Stepper positions are magnitude plus sign: -1000 is sent as 1000 with 08
// set in the fifth byte. Encoders carry the sign as 40 in the byte that holds the encoder number,
// giving 41 for encoder 1 at -5. analog_write uses the short message for pin 3, but the extended
// sysex for pin 20, which does not fit the 4-bit channel.
TEST(FirmataCodec, Builders) {
  const std::vector<std::pair<Bytes, std::string_view>> cases = {
      {query_firmware(), "F0 79 F7"},
      {set_pin_mode(13, 0x01), "F4 0D 01"},
      {sampling_interval(16383), "F0 7A 7F 7F F7"},
      {report_analog(3), "C3 01"},
      {report_digital(1), "D1 01"},
      {digital_port_write(1, 0x84), "91 04 01"},
      {set_digital_pin(10, true), "F5 0A 01"},
      {analog_write(3, 1000), "E3 68 07"},
      {analog_write(20, 1000), "F0 6F 14 68 07 F7"},
      {i2c::config(), "F0 78 00 00 F7"},
      {i2c::write(0x48, hex("01 FF")), "F0 76 48 00 01 00 7F 01 F7"},
      {i2c::read(0x48, 0x81, 2), "F0 76 48 10 01 01 02 00 F7"},
      {encoder_report_auto(), "F0 61 04 01 F7"},
      {onewire_config(4), "F0 73 41 04 00 F7"},
      {onewire_read(4, 2), "F0 73 29 04 02 F7"},
      {stepper_report_position(2), "F0 62 06 02 F7"},
      {stepper_step_to(2, 1000), "F0 62 03 02 68 07 00 00 00 F7"},
      {stepper_step_to(2, -1000), "F0 62 03 02 68 07 00 00 08 F7"},
      {encode_7bit_u32(0xFFFFFFFF), "7F 7F 7F 7F 0F"},
      {protocol_version_reply(), "F9 02 06"},
      {firmware_reply("Fé"), "F0 79 02 06 46 00 69 01 F7"},
      {i2c::reply(0x48, 1, hex("C8")), "F0 77 48 00 01 00 48 01 F7"},
      {onewire_read_reply(4, 0x80), "F0 73 43 04 00 01 F7"},
      {stepper_position_reply(1, -5), "F0 62 06 01 05 00 00 00 08 F7"},
      {encoder_position_reply(1, -5), "F0 61 41 05 00 00 00 F7"},
      {capability_reply({{{0, 1}, {1, 1}}, {{2, 10}}}), "F0 6C 00 01 01 01 7F 02 0A 7F F7"},
      {analog_mapping_reply(hex("7F 00")), "F0 6A 7F 00 F7"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(bytes, hex(expected)) << expected;
}

// The parsers take the sysex data without its start byte, command and end byte.
TEST(FirmataCodec, FeatureReplies) {
  // Encoder reports: groups of five straight after the command, as the firmware sends them.
  using Positions = std::vector<std::pair<std::uint8_t, std::int32_t>>;
  // 41 is encoder 1 with the sign bit, and 05 its magnitude, so -5; in the second group 00 01 is
  // 128. The trailing 7F begins a group that never fills and is ignored.
  EXPECT_EQ(parse_encoder_positions(hex("41 05 00 00 00 02 00 01 00 00 7F")), (Positions{{1, -5}, {2, 128}}));
  EXPECT_TRUE(parse_encoder_positions(hex("41 05 00")).empty());

  EXPECT_EQ(parse_stepper_position(hex("06 01 05 00 00 00 08")), (std::pair<std::uint8_t, std::int32_t>{1, -5}));
  // Four groups of 7F give 28 set bits and 07 three more, 31 in all: the largest int32 without the
  // sign bit.
  EXPECT_EQ(parse_stepper_position(hex("0A 7F 7F 7F 7F 7F 07")),
            (std::pair<std::uint8_t, std::int32_t>{0x7F, std::numeric_limits<std::int32_t>::max()}));
  EXPECT_FALSE(parse_stepper_position(hex("02 01 05")));
  EXPECT_FALSE(parse_stepper_position(hex("06")));

  // Each data byte comes as two halves, 00 01 making 0x80; a half left alone at the end is taken
  // as it stands, here 05. The I2C reply below follows the same rule.
  auto ow = parse_onewire_read(hex("43 04 00 01 05"));
  ASSERT_TRUE(ow);
  EXPECT_EQ(ow->first, 4);
  EXPECT_EQ(ow->second, hex("80 05"));
  EXPECT_FALSE(parse_onewire_read(hex("42 04 00 01")));

  auto reply = i2c::parse_reply(hex("48 00 01 00 48 01 07"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->address, 0x48);
  EXPECT_EQ(reply->reg, 1);
  EXPECT_EQ(reply->data, hex("C8 07"));
  // The register number needs two bytes as well, so a reply that stops after its first half is
  // refused.
  EXPECT_FALSE(i2c::parse_reply(hex("48 00 01")));
}

// Mode names match whatever their case, separators or outer spaces; an unknown or empty name falls
// back to DigitalInput. A blank type name gets a default that depends on the mode.
TEST(FirmataAddress, ModesAndDefaults) {
  struct Case {
    std::string_view text;
    EFirmataMode mode;
  };
  for (const auto& c : std::vector<Case>{{"Pull_Up", EFirmataMode::DigitalInputPullup},
                                         {"pwm ", EFirmataMode::PWM},
                                         {"DIGITAL-INPUT", EFirmataMode::DigitalInput},
                                         {"Digital Output", EFirmataMode::DigitalOutput},
                                         {"1wire", EFirmataMode::OneWire},
                                         {"relay", EFirmataMode::DigitalInput},
                                         {"", EFirmataMode::DigitalInput}}) {
    EXPECT_EQ(parse_mode(c.text), c.mode) << c.text;
  }
  const auto vars = to_firmata_var({test::var("a", "AnalogInput", "A5"), test::var("s", "stepper", "", " ")});
  EXPECT_EQ(vars[0].pin, 5);
  EXPECT_EQ(vars[0].type_name, "UInt16 LittleEndian");
  EXPECT_EQ(vars[1].type_name, "Int32 LittleEndian");
}

// 256 must be marked bad rather than wrap to pin 0 in the 8-bit field. Encoder numbers stop at 63,
// since 0x40 in the same byte is the sign.
TEST(FirmataAddress, BadAddressesMarkTheVariable) {
  struct Case {
    core::Variable v;
    std::optional<std::uint8_t> value;  // none: the variable is marked bad
  };
  std::vector<Case> cases = {
      {test::var("p", "din", "5"), 5},
      {test::var("p", "din", "D13"), 13},
      {test::var("p", "din", "+7"), 7},
      {test::var("p", "din", ""), 0},
      {test::var("p", "din", "127"), 127},
      {test::var("p", "din", "128"), std::nullopt},
      {test::var("p", "din", "256"), std::nullopt},
      {test::var("p", "din", "-1"), std::nullopt},
      {test::var("p", "din", "x3"), std::nullopt},
      {test::var("e", "encoder", "", "", {{"Device", "63"}}), 63},
      {test::var("e", "encoder", "", "", {{"Device", "64"}}), std::nullopt},
      {test::var("i", "i2c", "x3", "", {{"I2cAddress", "128"}}), std::nullopt},
      {test::var("i", "i2c", "x3", "", {{"I2cAddress", "72"}, {"I2cRegister", "255"}}), 72},
  };
  for (const auto& c : cases) {
    const auto f = to_firmata_var({c.v}).front();
    // Picks the field that the mode addresses by. For I2C the pin text is not what counts: "x3" is
    // accepted there when the I2C address is good.
    const auto key = f.mode == EFirmataMode::I2C ? f.i2c_address : f.mode == EFirmataMode::Encoder ? f.device : f.pin;
    if (c.value) {
      // The streamed text is evaluated only when the check fails, so the error is not read while
      // it is empty.
      EXPECT_TRUE(f.ok()) << *f.error;
      EXPECT_EQ(key, *c.value);
    } else {
      ASSERT_FALSE(f.ok()) << c.v.parameters.begin()->second;
      EXPECT_NE(f.error->find("is not a number from 0 to"), std::string::npos) << *f.error;
    }
  }
}

// A known type fixes the width. Otherwise the bits are rounded up to whole bytes and kept from 1
// to 16: 20 bits give 3, 200 bits would be 25 and give 16, 0 bits give 1.
TEST(FirmataAddress, ByteWidth) {
  auto width = [](std::string type, std::uint32_t bits) {
    auto v = to_firmata_var({test::var("i", "i2c", "", type)}).front();
    v.size_in_bits = bits;
    return byte_width(v);
  };
  EXPECT_EQ(width("UInt16 LittleEndian", 0), 2u);
  EXPECT_EQ(width("no such type", 20), 3u);
  EXPECT_EQ(width("no such type", 200), 16u);
  EXPECT_EQ(width("no such type", 0), 1u);
}

// The two conversions differ for texts: value_int reads them as numbers, while value_truthy takes
// even "1" as off.
TEST(FirmataValues, IntAndTruth) {
  EXPECT_EQ(value_int(20000), 20000);
  EXPECT_EQ(value_int(-2.9), -2);
  EXPECT_EQ(value_int(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(value_int(std::nan("")), 0);
  EXPECT_EQ(value_int(true), 1);
  EXPECT_EQ(value_int(" -12 "), -12);
  EXPECT_EQ(value_int("12x"), 0);
  EXPECT_EQ(value_int(core::JsonValue::array()), 0);
  EXPECT_TRUE(value_truthy(0.5));
  EXPECT_FALSE(value_truthy("1"));
  EXPECT_FALSE(value_truthy(nullptr));
}

}  // namespace
}  // namespace korvidane::io::firmata

KV_COROUTINE_FRAMES_END
