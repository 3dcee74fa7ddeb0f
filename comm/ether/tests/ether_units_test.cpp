// MAC text, EtherType text, frame layout, settings, and opening failures that need
// no privileges.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "comm/ether/comm_ether.hpp"
#include "comm/ether/ether_frame.hpp"
#include "comm/ether/mac_address.hpp"
#include "comm/ether/pcap_library.hpp"
#include "core/datagram.hpp"
#include "tests/support/run.hpp"

namespace korvidane::comm::ether {
namespace {

using korvidane::testing::drain;

// Each text is parsed and checked against either the expected bytes or the exact error text.
// ASSERT guards the dereference of the result: a wrong outcome leaves the whole test there, so
// later rows do not run.
TEST(MacText, ParsesAndRejects) {
  struct Case {
    std::string text;
    std::optional<MacAddress> mac;
    std::string error;
  };
  // The value of a part counts, not its digits: '0005' gives 0x05 and '+a' gives 0x0a, while '100'
  // is above 0xff. Errors quote the text with dashes already turned into colons. That is why
  // '00:11:-1:33:44:55' fails on its shape and not on a byte: it becomes '00:11::1:33:44:55',
  // which has seven parts, and the part count is judged before any byte.
  const Case cases[] = {
      {"00-1A-2b-03-04-05", MacAddress{0x00, 0x1a, 0x2b, 0x03, 0x04, 0x05}, ""},
      {"0:11:22:33:44:55", MacAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, ""},
      {"0005:+a:ff:FF:00:01", MacAddress{0x05, 0x0a, 0xff, 0xff, 0x00, 0x01}, ""},
      {"00:11:22:33:44", std::nullopt, "invalid MAC address: '00:11:22:33:44'"},
      {"00-11-22-33-44-55-66", std::nullopt, "invalid MAC address: '00:11:22:33:44:55:66'"},
      {"00:11:22:33:44:1g", std::nullopt, "invalid MAC byte '1g' in '00:11:22:33:44:1g'"},
      {"00-11-22-33-44-100", std::nullopt, "invalid MAC byte '100' in '00:11:22:33:44:100'"},
      {"00:11::33:44:55", std::nullopt, "invalid MAC byte '' in '00:11::33:44:55'"},
      {"00:11:+:33:44:55", std::nullopt, "invalid MAC byte '+' in '00:11:+:33:44:55'"},
      {"00:11:-1:33:44:55", std::nullopt, "invalid MAC address: '00:11::1:33:44:55'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_mac(c.text);
    if (c.mac) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.mac);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), core::CommError::Kind::InvalidSetting);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  EXPECT_EQ(format_mac({0x02, 0x00, 0xab, 0x0c, 0xff, 0x01}), "02:00:ab:0c:ff:01");
}

// Unusable text yields an absent value and no error, unlike parse_mac. Surrounding blanks, a plus
// sign and either case of the 0x prefix are accepted; without the prefix the digits are decimal,
// so '2048' equals 0x0800. Values must fit 16 bits: 0xffff passes, 65536 does not.
TEST(EtherTypeText, ParsesOrLeavesAbsent) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {" 0x0800\t", 0x0800},   {"0X800", 0x0800},     {"2048", 0x0800},     {"+2048", 0x0800},
      {"0xffff", 0xffff},      {"abc", std::nullopt}, {"0x", std::nullopt}, {"0x10000", std::nullopt},
      {"65536", std::nullopt}, {"-1", std::nullopt},  {"", std::nullopt},   {"0x+", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_ether_type(text), want);
  }
}

// A frame is 6 bytes destination, 6 bytes source, a 2-byte field with the high byte first, then
// the payload from offset 14. Stream frames keep their exact size, here 14 + 3 = 17, while
// datagram frames are filled up to 60 bytes.
TEST(EtherFrames, StreamFramesAreExactAndDatagramFramesArePadded) {
  const MacAddress dst{0x02, 0, 0, 0, 0, 0x02}, src{0x02, 0, 0, 0, 0, 0x01};
  const std::uint8_t three[] = {1, 2, 3};
  auto stream = build_ether_frame(dst, src, three);
  ASSERT_EQ(stream.size(), 17u);
  EXPECT_EQ(MacAddress(frame_destination(stream)), dst);
  EXPECT_EQ(MacAddress(frame_source(stream)), src);
  EXPECT_EQ(stream[12], 0x00);
  EXPECT_EQ(stream[13], 0x03);
  EXPECT_EQ(build_ether_frame(dst, src, {}).size(), 14u);

  // Without an EtherType the field holds the payload length. The 3 in byte 13 is what lets a
  // receiver tell the data in bytes 14 to 16 from the zero fill in bytes 17 to 59.
  auto by_length = build_datagram_frame(dst, src, std::nullopt, three);
  ASSERT_EQ(by_length.size(), 60u);
  EXPECT_EQ(by_length[13], 0x03);
  EXPECT_EQ(by_length[16], 3);
  for (std::size_t i = 17; i < 60; ++i) EXPECT_EQ(by_length[i], 0) << i;

  // With an EtherType the field holds the type, so the header says nothing about the payload's
  // length. Ten bytes occupy offsets 14 to 23, which makes 24 the first fill byte; the nines make
  // that edge visible.
  const std::uint8_t ten[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  auto by_type = build_datagram_frame(dst, src, 0x8892, ten);
  ASSERT_EQ(by_type.size(), 60u);
  EXPECT_EQ(by_type[12], 0x88);
  EXPECT_EQ(by_type[13], 0x92);
  EXPECT_EQ(by_type[23], 9);
  EXPECT_EQ(by_type[24], 0);

  // 14 + 100 is already past the 60-byte minimum, so nothing is added.
  std::vector<std::uint8_t> big(100, 7);
  EXPECT_EQ(build_datagram_frame(dst, src, 0x8892, big).size(), 114u);
}

// length_field_payload trusts the field only as far as the frame bears it out: the claimed length
// must fit in the bytes after the header. In a 1513-byte frame 1499 bytes follow the header, so a
// claim of 1500 yields no payload.
TEST(EtherFrames, LengthFieldDecidesThePayload) {
  // Writes the field high byte first, as the frame builders do. The 0xee filling is nonzero,
  // unlike real padding, so the payload size has to come from the field and not from the content.
  auto frame_with = [](std::size_t size, std::uint16_t field) {
    // At least a header's room for the type field; shorter cases are cut after.
    std::vector<std::uint8_t> f(std::max<std::size_t>(size, 14), 0xee);
    f[12] = static_cast<std::uint8_t>(field >> 8);
    f[13] = static_cast<std::uint8_t>(field);
    return f;
  };
  struct Case {
    std::size_t size;
    std::uint16_t field;
    std::optional<std::size_t> payload;
  };
  const Case cases[] = {
      {60, 3, 3},                  // fill after the data is not data
      {14, 0, 0},                  // an empty payload
      {1514, 1500, 1500},          // the largest
      {1513, 1500, std::nullopt},  // claims more than was captured
      {60, 0x0800, std::nullopt},  // an EtherType
      {60, 1501, std::nullopt},
      {13, 0, std::nullopt},  // shorter than a header
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto f = frame_with(c.size, c.field);
    // Cut only now, because the helper needs bytes 12 and 13 to exist while it writes the field.
    if (c.size < 14) f.resize(c.size);
    auto p = length_field_payload(f);
    ASSERT_EQ(p.has_value(), c.payload.has_value());
    if (p) {
      EXPECT_EQ(p->size(), *c.payload);
    }
  }
}

// The comparison covers the whole object, so a new default key also has to be added here. The
// defaults name no device, yet a connector can be created from them: the device is looked up only
// on opening.
TEST(EtherSettings, DescriptorAndDefaults) {
  CommEtherFactory f;
  EXPECT_EQ(f.comm_type(), core::ECommType::RawEther);
  EXPECT_EQ(f.view_id(), "comm.ether");
  EXPECT_FALSE(f.is_server());
  auto d = f.default_settings("Siemens S7");
  EXPECT_EQ(
      d, (core::JsonValue{{"network_device", ""}, {"mac", "00:00:00:00:00:00"}, {"local_mac", "00:00:00:00:00:00"}}));
  EXPECT_TRUE(f.create_connector(d, core::MessageLog()).has_value());
}

// Each row changes one key of a complete object and expects the error for that key alone. A value
// of the wrong type, such as the number 5 for 'mac', is reported like a missing one.
TEST(EtherSettings, ReadsKeysInOrder) {
  // 'abc' is no valid EtherType, yet the failing rows still expect the error of the key they
  // changed.
  const core::JsonValue full = {{"network_device", "eth0"},
                                {"mac", "02:00:00:00:00:02"},
                                {"local_mac", "02:00:00:00:00:01"},
                                {"ether_type", "abc"}};
  struct Case {
    const char* drop;
    core::JsonValue replace;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"network_device", nullptr, "'network_device' is required"},
      {"mac", nullptr, "'mac' is required"},
      {"local_mac", nullptr, "'local_mac' is required"},
      {"ether_type", nullptr, nullptr},
      {"mac", 5, "'mac' is required"},
      {"mac", "00:11:22:33:44", "invalid MAC address: '00:11:22:33:44'"},
      {"local_mac", "zz:11:22:33:44:55", "invalid MAC byte 'zz' in 'zz:11:22:33:44:55'"},
      {"ether_type", 2048, nullptr},
  };
  CommEtherFactory f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drop);
    // A fresh copy per row keeps one row's change from leaking into the next.
    core::JsonValue s = full;
    // A null replacement stands for removing the key, so rows cannot express a key that is present
    // with a null value.
    if (c.replace.is_null()) {
      s.erase(c.drop);
    } else {
      s[c.drop] = c.replace;
    }
    auto r = f.create_connector(s, core::MessageLog());
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), core::CommError::Kind::InvalidSetting);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(EtherOpen, LibraryLoadsAndUnknownDevicesAreRefusedInBothModes) {
  // Without the capture library the opens below could not reach the device lookup, so the test
  // stops here with a clear message.
  ASSERT_TRUE(pcap_available()) << kPcapSoname << " is part of the project's setup";
  CommEtherFactory f;
  boost::asio::io_context ctx;
  // Names must match exactly: 'LO' is refused although Linux calls its loopback device 'lo'.
  for (const char* device : {"", "LO", "kv-no-such-dev"}) {
    SCOPED_TRACE(device);
    core::MessageLog log;
    core::JsonValue s = f.default_settings("");
    s["network_device"] = device;
    auto connector = f.create_connector(s, log);
    ASSERT_TRUE(connector.has_value());
    auto stream = drain(ctx, (*connector)->open());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().kind(), core::CommError::Kind::ConnectionFailed);
    EXPECT_EQ(stream.error().text(), fmt::format("device '{}' not found", device));
    auto datagram = drain(ctx, (*connector)->open_datagram());
    ASSERT_FALSE(datagram.has_value());
    EXPECT_EQ(datagram.error().text(), fmt::format("device '{}' not found", device));
    // Both refusals reach the caller only as returned errors; nothing is logged for them.
    EXPECT_EQ(log.size(), 0u);
  }
}

}  // namespace
}  // namespace korvidane::comm::ether
