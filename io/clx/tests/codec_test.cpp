/*
 * Checks the CLX codec against byte sequences written out by hand: encapsulation frames, tag and
 * route texts, type codes, request layouts and reply parsing. The tests share no state and open no
 * connection; each passes values straight to the encoders and parsers. Malformed input is covered
 * next to valid input, often down to the exact error text, so rewording a message breaks a test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/clx/cip.hpp"
#include "io/clx/encap.hpp"
#include "io/clx/error.hpp"
#include "io/clx/tests/tcp_fixture.hpp"

namespace korvidane::io::clx {
namespace {

using test::bytes;

// Adds neither length nor padding, so the expected paths below spell out both.
core::Bytes text_bytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

using test::cat;

// The header is 24 little-endian bytes. The length field, 2 here, is not set by hand but comes
// from the data, and the context 0x0807060504030201 appears on the wire as 1 to 8.
TEST(Encap, HeaderRoundTripAndShortInput) {
  EncapHeader h{0x006F, 0x11223344, 0, 0x0807060504030201ull, 0, {0xAA, 0xBB}};
  const core::Bytes wire = h.encode();
  EXPECT_EQ(wire, cat({bytes({0x6F, 0, 2, 0, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}),
                       bytes({0xAA, 0xBB})}));
  EXPECT_EQ(EncapHeader::parse(wire), h);

  // Only five bytes arrive, one of them from the session handle. The missing bytes count as zero,
  // giving handle 1.
  EncapHeader s = EncapHeader::parse(bytes({0x65, 0x00, 0x04, 0x00, 0x01}));
  EXPECT_EQ(s.command, 0x65);
  EXPECT_EQ(s.session_handle, 1u);
  EXPECT_EQ(s.status, 0u);
  EXPECT_TRUE(s.data.empty());
}

TEST(Encap, CpfParseCutsAndFindsFirst) {
  // Two items share a type so that the lookup can prove it returns the first, and the null address
  // item covers an item without data.
  CpfPacket p{0, 0, {{cpf::kUnconnectedData, {1, 2}}, {cpf::kNullAddress, {}}, {cpf::kUnconnectedData, {3}}}};
  CpfPacket back = CpfPacket::parse(p.encode());
  EXPECT_EQ(back, p);
  EXPECT_FALSE(back.cut);
  ASSERT_NE(back.find_item(cpf::kUnconnectedData), nullptr);
  EXPECT_EQ(back.find_item(cpf::kUnconnectedData)->data, bytes({1, 2}));
  EXPECT_EQ(back.find_item(cpf::kConnectedData), nullptr);

  // Declared length 10 with 3 bytes there: the item keeps them, then parsing stops.
  CpfPacket cut = CpfPacket::parse(bytes({0, 0, 0, 0, 0, 0, 2, 0, 0xB2, 0, 10, 0, 7, 8, 9}));
  // The packet announces two items but only one can be read. Asserting the count first keeps
  // items[0] valid.
  ASSERT_EQ(cut.items.size(), 1u);
  EXPECT_EQ(cut.items[0].data, bytes({7, 8, 9}));
  EXPECT_TRUE(cut.cut);
}

TEST(Encap, FrameBoundaries) {
  core::Bytes frame = EncapHeader{0x65, 0, 0, 0, 0, {1, 0, 0, 0}}.encode();
  // Ten bytes do not even hold the header with its length; 27 are one short of 24 + 4 = 28.
  EXPECT_FALSE(complete_frame_size(std::span(frame).first(10)));
  EXPECT_FALSE(complete_frame_size(std::span(frame).first(27)));
  EXPECT_EQ(complete_frame_size(frame), 28u);
  // With two frames in the buffer only the first one's size is reported, so a reader can cut it
  // off and ask again.
  core::Bytes two = cat({frame, frame});
  EXPECT_EQ(complete_frame_size(two), 28u);
}

// An empty epath means the encoding is not compared, and normalised and bit count only for valid
// texts.
struct PathCase {
  std::string text;
  bool valid;
  std::string normalised;
  std::optional<int> bit;
  core::Bytes epath;
};

TEST(TagPath, ParseAndEncode) {
  // A trailing number is a bit and leaves the path, so Motor.3 encodes just Motor. The index picks
  // the segment width: 3 fits one byte, 300 is 0x012C and goes out as 2C 01, 70000 is 0x11170 and
  // goes out as 70 11 01 00. 4294967296 is the first value beyond 32 bits.
  const std::vector<PathCase> cases = {
      {"Counter", true, "Counter", {}, cat({bytes({0x91, 7}), text_bytes("Counter"), bytes({0})})},
      {"Motor.Speed",
       true,
       "Motor.Speed",
       {},
       cat({bytes({0x91, 5}), text_bytes("Motor"), bytes({0, 0x91, 5}), text_bytes("Speed"), bytes({0})})},
      {"Motor.3", true, "Motor", 3, cat({bytes({0x91, 5}), text_bytes("Motor"), bytes({0})})},
      {"Motor.Speed.15", true, "Motor.Speed", 15, {}},
      {"Motor.256", false, "", {}, {}},
      {"Arr[3]", true, "Arr[3]", {}, cat({bytes({0x91, 3}), text_bytes("Arr"), bytes({0, 0x28, 3})})},
      {"Arr[300]", true, "Arr[300]", {}, cat({bytes({0x91, 3}), text_bytes("Arr"), bytes({0, 0x29, 0, 0x2C, 1})})},
      {"Arr[70000]",
       true,
       "Arr[70000]",
       {},
       cat({bytes({0x91, 3}), text_bytes("Arr"), bytes({0, 0x2A, 0, 0x70, 0x11, 1, 0})})},
      {"Grid[1, 2]", true, "Grid[1, 2]", {}, cat({bytes({0x91, 4}), text_bytes("Grid"), bytes({0x28, 1, 0x28, 2})})},
      {"Grid[+4]", true, "Grid[+4]", {}, {}},
      {"Grid[]", false, "", {}, {}},
      {"Grid[1", false, "", {}, {}},
      {"Grid[1]x", false, "", {}, {}},
      {"Grid[-1]", false, "", {}, {}},
      {"Grid[a]", false, "", {}, {}},
      {"Grid[1][2]", false, "", {}, {}},
      {"Grid[4294967296]", false, "", {}, {}},
      {"3Tag", false, "", {}, {}},
      {"Ta-g", false, "", {}, {}},
      {"", false, "", {}, {}},
      {"Motor.", false, "", {}, {}},
      {"_Hidden", true, "_Hidden", {}, {}},
      {std::string(256, 'a'), false, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse_tag_path(c.text);
    ASSERT_EQ(p.has_value(), c.valid);
    // A refused text has nothing further to compare, and p must not be dereferenced.
    if (!p) continue;
    EXPECT_EQ(p->text, c.normalised);
    EXPECT_EQ(p->bit ? std::optional<int>(*p->bit) : std::nullopt, c.bit);
    core::Bytes e = encode_symbolic_path(p->parts);
    // Requests state the path size in words, so an odd length could not be expressed.
    EXPECT_EQ(e.size() % 2, 0u);
    if (!c.epath.empty()) {
      EXPECT_EQ(e, c.epath);
    }
  }
  auto grid = parse_tag_path("Grid[1, 2]");
  EXPECT_EQ(grid->parts[0].indices, (std::vector<std::uint32_t>{1, 2}));
}

TEST(Route, ParseAndRefuse) {
  struct Case {
    std::string text;
    std::optional<core::Bytes> bytes;
  };
  // Blanks and a plus sign are accepted, and an empty text is a valid empty route rather than an
  // error. 300 is refused because each number must fit one byte.
  const std::vector<Case> cases = {
      {" 1 , 0 ", bytes({1, 0})},
      {"1,300,2", std::nullopt},
      {"1,x,0", std::nullopt},
      {"1,,0", std::nullopt},
      {"1,-1", std::nullopt},
      {"", core::Bytes{}},
      {"+1,0", bytes({1, 0})},
      // Padded to whole words, so the Message Router path stays inside the size.
      {"1,0,2", bytes({1, 0, 2, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_route_path(c.text);
    ASSERT_EQ(r.has_value(), c.bytes.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.bytes);
    }
  }
  // The message quotes both the whole setting and the piece that failed, so the user can find it
  // in a longer route.
  EXPECT_EQ(parse_route_path("1,x").error(), "routePath '1,x': 'x' is not a number from 0 to 255");
}

// Names match regardless of case, and a big-endian type has no CIP code.
TEST(Types, CodesAndSizes) {
  EXPECT_EQ(clx_data_type("int"), (CipType{0xC4, 0}));
  EXPECT_EQ(clx_data_type("Bool"), (CipType{0xC1, 0}));
  EXPECT_EQ(clx_data_type("Double LittleEndian"), (CipType{0xCB, 0}));
  EXPECT_EQ(clx_data_type("Logix STRING"), (CipType{kStructType, kLogixStringHandle}));
  EXPECT_EQ(clx_data_type("Int32 BigEndian"), std::nullopt);
  EXPECT_EQ(cip_element_size({0xC3, 0}), 2u);
  // A Logix STRING is a 4-byte length, 82 characters and 2 bytes of padding, 88 in all.
  EXPECT_EQ(cip_element_size({kStructType, kLogixStringHandle}), 88u);
  // Size 0 stands for an unknown type; read_tag in the tag store relies on that to return the
  // whole tag.
  EXPECT_EQ(cip_element_size({0x1234, 0}), 0u);
}

TEST(Requests, Layouts) {
  // Six bytes with the pad, which is why 3 words follows the service code in the layouts below.
  const core::Bytes tag = cat({bytes({0x91, 3}), text_bytes("Tag"), bytes({0})});
  EXPECT_EQ(encode_read_tag_fragmented(tag, 10, 0x01020304), cat({bytes({0x52, 3}), tag, bytes({10, 0, 4, 3, 2, 1})}));
  EXPECT_EQ(encode_write_tag(tag, {0xC4, 0}, 1, bytes({1, 2, 3, 4})),
            cat({bytes({0x4D, 3}), tag, bytes({0xC4, 0, 1, 0, 1, 2, 3, 4})}));
  EXPECT_EQ(encode_write_tag(tag, {kStructType, kLogixStringHandle}, 1, bytes({9})),
            cat({bytes({0x4D, 3}), tag, bytes({0xA0, 0x02, 0xCE, 0x0F, 1, 0, 9})}));
  EXPECT_EQ(encode_read_modify_write(tag, bytes({0x08}), bytes({0xF7})),
            cat({bytes({0x4E, 3}), tag, bytes({1, 0, 0x08, 0xF7})}));

  // The messages have 2 and 4 bytes. Offsets start behind the count and two table entries, 2 + 2 *
  // 2 = 6, so the second message is at 6 + 2 = 8.
  const core::Bytes a = bytes({0x4C, 0}), b = bytes({0x4C, 0, 1, 0});
  EXPECT_EQ(encode_multiple_service(std::vector<core::Bytes>{a, b}),
            cat({bytes({0x0A, 2, 0x20, 0x02, 0x24, 0x01, 2, 0, 6, 0, 8, 0}), a, b}));

  // An odd message is padded; the route follows in words.
  EXPECT_EQ(encode_unconnected_send(bytes({0x4C, 0, 1}), bytes({1, 0})),
            bytes({0x52, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E, 3, 0, 0x4C, 0, 1, 0, 1, 0, 1, 0}));

  // The serials and route are set and the other fields keep their defaults, which the check on the
  // parameter word therefore pins too.
  ForwardOpenParams p;
  p.connection_serial = 0x1337;
  p.originator_serial = 42;
  p.route = bytes({1, 0});
  core::Bytes fo = encode_large_forward_open(p);
  EXPECT_EQ(core::Bytes(fo.begin(), fo.begin() + 6), bytes({0x5B, 2, 0x20, 0x06, 0x24, 0x01}));
  // The end holds the connection path: its size of 3 words, the route 1, 0 and then the Message
  // Router path.
  EXPECT_EQ(core::Bytes(fo.end() - 8, fo.end()), bytes({0xA3, 3, 1, 0, 0x20, 0x02, 0x24, 0x01}));
  // Service and path take 6 bytes, the fixed part of the large form 40, the connection path 6.
  EXPECT_EQ(fo.size(), 6u + 40 + 6);
  // Skips the 6-byte head; the O->T parameters sit at 26, right behind the O->T interval at 22.
  EXPECT_EQ(core::WireReader(fo).u32le_at(6 + 26), 0x42000FA2u);
}

TEST(Replies, ParseCipAndReadTag) {
  // One extended status word, AA BB, lies between header and data and has to be skipped, or the
  // type would be read from it.
  auto r = parse_cip_reply(bytes({0xCC, 0, 0, 1, 0xAA, 0xBB, 0xC4, 0, 1, 0, 0, 0}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, bytes({0xC4, 0, 1, 0, 0, 0}));
  auto v = parse_read_tag_reply(*r);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, (CipType{0xC4, 0}));
  EXPECT_EQ(v->value, bytes({1, 0, 0, 0}));

  EXPECT_EQ(parse_cip_reply(bytes({0xCC, 0, 0})).error().display(), "protocol error: CIP reply too short");
  // Four bytes form a complete CIP reply without data, so the failure only shows when a value is
  // expected.
  auto four = parse_cip_reply(bytes({0xCC, 0, 0, 0}));
  EXPECT_EQ(parse_read_tag_reply(*four).error().display(), "protocol error: read reply has no type/value");
  // A bad status wins over the missing value, so the reader sees the controller's reason.
  auto missing = parse_cip_reply(bytes({0xCC, 0, 5, 0}));
  EXPECT_EQ(parse_read_tag_reply(*missing).error().display(),
            "CIP error 0x05: Path destination unknown (tag does not exist)");

  // A structure's handle comes off with its type; a partial transfer says so.
  auto str = parse_read_tag_reply(*parse_cip_reply(bytes({0xD2, 0, 6, 0, 0xA0, 0x02, 0xCE, 0x0F, 3, 0, 0, 0, 'a'})));
  ASSERT_TRUE(str);
  EXPECT_EQ(str->type, (CipType{kStructType, kLogixStringHandle}));
  EXPECT_EQ(str->value, bytes({3, 0, 0, 0, 'a'}));
  EXPECT_TRUE(str->partial);

  // An unknown status still shows its number, in two lower-case hex digits.
  EXPECT_EQ(ClxError::cip(0x07).display(), "CIP error 0x07: Unknown CIP status");
  EXPECT_EQ(ClxError::cip(0x1E).display(), "CIP error 0x1e: Embedded service error");
}

TEST(Replies, MultipleService) {
  const core::Bytes ok = bytes({0xCC, 0, 0, 0, 0xC4, 0, 7, 0, 0, 0});
  const core::Bytes missing = bytes({0xD2, 0, 5, 0});
  // The first reply is 10 bytes long, so the second starts at 6 + 10 = 16.
  core::Bytes data = cat({bytes({2, 0, 6, 0, 16, 0}), ok, missing});
  auto replies = parse_multiple_service_reply(data, 2);
  ASSERT_TRUE(replies);
  EXPECT_EQ((*replies)[1].status, 5);
  EXPECT_EQ(parse_multiple_service_reply(data, 3).error().display(),
            "protocol error: multi-service reply count 2 != 3");
  // The data is only 6 + 10 + 4 = 20 bytes long, so offset 40 points past its end.
  core::Bytes bad = cat({bytes({2, 0, 6, 0, 40, 0}), ok, missing});
  EXPECT_EQ(parse_multiple_service_reply(bad, 2).error().display(),
            "protocol error: multi-service reply offset out of range");
  // The count matches the expected 9, but the offset table breaks off after one byte.
  EXPECT_FALSE(parse_multiple_service_reply(bytes({9, 0, 4}), 9));
}

}  // namespace
}  // namespace korvidane::io::clx
