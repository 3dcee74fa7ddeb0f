/*
 * Drives a tag store with raw CIP request bytes and compares the replies, mostly byte for byte.
 * Requests come from the encode helpers or are spelled out by hand where the case needs a shape
 * the helpers do not give. They pass through handle_cip_request, which reads and changes the
 * store, and some tests then look into the store to see what a request left behind. A reply starts
 * with the request's service code with 0x80 set, a zero, the general status and the number of
 * extended status words, which is why many checks look only at index 2.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "io/clx/factory.hpp"
#include "io/clx/server.hpp"
#include "io/clx/tag_store.hpp"
#include "io/clx/tests/tcp_fixture.hpp"

namespace korvidane::io::clx {
namespace {

namespace asio = boost::asio;

using test::bytes;

using test::cat;

// The parse result is dereferenced unchecked, so text must be a path that parses.
core::Bytes epath(std::string_view text) { return encode_symbolic_path(parse_tag_path(text)->parts); }

// A plain Forward Open: 16-bit connection parameters.
core::Bytes plain_forward_open(const ForwardOpenParams& p) {
  core::Bytes d{0x0A, 0x0E};
  core::WireWriter(d).u32le(p.o2t_id);
  core::WireWriter(d).u32le(p.t2o_id);
  core::WireWriter(d).u16le(p.connection_serial);
  core::WireWriter(d).u16le(p.vendor_id);
  core::WireWriter(d).u32le(p.originator_serial);
  d.insert(d.end(), {3, 0, 0, 0});
  core::WireWriter(d).u32le(p.o2t_rpi);
  core::WireWriter(d).u16le(0x43F8);
  core::WireWriter(d).u32le(p.t2o_rpi);
  core::WireWriter(d).u16le(0x43F8);
  // The 3 counts 16-bit words: the six bytes after it, a route of 1, 0 followed by class 2,
  // instance 1. The route in p is not used here, so changing it does not change this request.
  d.insert(d.end(), {0xA3, 3, 1, 0, 0x20, 0x02, 0x24, 0x01});
  return encode_request(svc::kForwardOpen, kConnectionManagerPath, d);
}

struct StoreTest : ::testing::Test {
  ClxTagStore store;
  // All calls in one test share the fixture's store, so a tag written by one request is there for
  // the next. GoogleTest builds a new fixture, and so a new store, for each test.
  core::Bytes ask(const core::Bytes& msg) { return handle_cip_request(msg, store); }
};

TEST_F(StoreTest, WriteCreatesTagThatReadsBack) {
  // The four data bytes are 1.0 as a little-endian 32-bit float (0x3F800000).
  EXPECT_EQ(ask(encode_write_tag(epath("Motor.Speed"), {0xCA, 0}, 1, bytes({0, 0, 0x80, 0x3F}))),
            bytes({0xCD, 0, 0, 0}));
  ASSERT_NE(store.find_by_name("Motor.Speed"), nullptr);
  // A successful read puts the two type bytes between the 4-byte header and the data.
  EXPECT_EQ(ask(encode_read_tag(epath("Motor.Speed"), 1)), bytes({0xCC, 0, 0, 0, 0xCA, 0, 0, 0, 0x80, 0x3F}));
  EXPECT_EQ(ask(encode_read_tag(epath("Nothing"), 1)), bytes({0xCC, 0, 5, 0}));

  // A fragmented write past the end grows the tag with zeros in between.
  ask(encode_write_tag(epath("Small"), {0xC4, 0}, 1, bytes({1, 2, 3, 4})));
  // Four bytes at offset 8 make the tag 12 bytes long, which matches the stated 3 elements of 4
  // bytes. Bytes 4 to 7 were never written and must read as zero.
  EXPECT_EQ(ask(encode_write_tag_fragmented(epath("Small"), {0xC4, 0}, 3, 8, bytes({9, 9, 9, 9}))),
            bytes({0xD3, 0, 0, 0}));
  EXPECT_EQ(store.find_by_name("Small")->data, bytes({1, 2, 3, 4, 0, 0, 0, 0, 9, 9, 9, 9}));

  // Beyond the cap of one tag.
  EXPECT_EQ(ask(encode_write_tag_fragmented(epath("Small"), {0xC4, 0}, 1, kMaxTagBytes, bytes({1})))[2],
            status::kTooMuchData);
}

TEST_F(StoreTest, ClientWritesStopAtTheStoreCap) {
  // Each write of one byte at the last offset of a tag makes a tag of 1 MiB.
  auto far_write = [&](const std::string& name) {
    return ask(encode_write_tag_fragmented(epath(name), {0xC4, 0}, 1, kMaxTagBytes - 1, bytes({7})))[2];
  };
  // Only a refused write ends the loop, so afterwards made is both the number of tags created and
  // the index of the first name that was refused.
  std::size_t made = 0;
  while (far_write("T" + std::to_string(made)) == status::kSuccess) ++made;
  EXPECT_EQ(made, kMaxStoreBytes / kMaxTagBytes);
  EXPECT_LE(store.total_bytes(), kMaxStoreBytes);
  EXPECT_EQ(store.find_by_name("T" + std::to_string(made)), nullptr);  // the refused write made no tag
  EXPECT_EQ(far_write("T" + std::to_string(made)), 0x02);              // resource unavailable
  // Writes within what a tag holds still succeed.
  EXPECT_EQ(ask(encode_write_tag(epath("T0"), {0xC4, 0}, 1, bytes({1, 2, 3, 4}))), bytes({0xCD, 0, 0, 0}));
}

TEST_F(StoreTest, ReadsHonourOffsetCountAndFragment) {
  core::Bytes big(1200);
  // The cast wraps at 256, so byte 960 holds 192 (960 - 768).
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  ask(encode_write_tag(epath("Big"), {0xC4, 0}, 300, big));

  core::Bytes first = ask(encode_read_tag_fragmented(epath("Big"), 300, 0));
  EXPECT_EQ(first[2], status::kPartialTransfer);
  EXPECT_EQ(first.size(), 4u + 2 + kReadFragmentBytes);
  // The count stays at 300 while the offset moves on. From byte 960 of 1200 only 240 bytes remain,
  // which fit in one reply, so the status turns from partial to success.
  core::Bytes last = ask(encode_read_tag_fragmented(epath("Big"), 300, 960));
  EXPECT_EQ(last[2], status::kSuccess);
  EXPECT_EQ(core::Bytes(last.begin() + 6, last.end()), core::Bytes(big.begin() + 960, big.end()));
  // Two elements from byte 4: only those.
  EXPECT_EQ(ask(encode_read_tag_fragmented(epath("Big"), 2, 4)), bytes({0xD2, 0, 0, 0, 0xC4, 0, 4, 5, 6, 7}));
  // An offset or count beyond the tag: general error, extended status 0x2105.
  EXPECT_EQ(ask(encode_read_tag_fragmented(epath("Big"), 300, 1200)), bytes({0xD2, 0, 0xFF, 1, 0x05, 0x21}));
  // The count is checked against the whole tag even at offset 0: 301 elements of 4 bytes need 1204
  // bytes and the tag has 1200.
  EXPECT_EQ(ask(encode_read_tag_fragmented(epath("Big"), 301, 0))[2], 0xFF);
}

TEST_F(StoreTest, MultipleServicePacket) {
  ask(encode_write_tag(epath("A"), {0xC4, 0}, 1, bytes({7, 0, 0, 0})));
  // Offsets in the reply count from its entry count field. Two entries take 2 + 2 * 2 = 6 bytes,
  // so the first reply is at 6, and its 10 bytes put the second at 16.
  core::Bytes reply = ask(encode_multiple_service(
      std::vector<core::Bytes>{encode_read_tag_fragmented(epath("A"), 1, 0), encode_read_tag_fragmented(epath("B"), 1, 0)}));
  // One entry failed: the packet says so and each reply keeps its own status.
  EXPECT_EQ(reply, bytes({0x8A, 0, 0x1E, 0, 2, 0, 6, 0, 16, 0, 0xD2, 0, 0, 0, 0xC4, 0, 7, 0, 0, 0, 0xD2, 0, 5, 0}));

  // The inner packet is refused with 0x08 as an entry of its own, while the outer one is still
  // processed and reports 0x1E.
  core::Bytes nested = ask(encode_multiple_service(std::vector<core::Bytes>{encode_multiple_service(std::vector<core::Bytes>{})}));
  EXPECT_EQ(nested, bytes({0x8A, 0, 0x1E, 0, 1, 0, 4, 0, 0x8A, 0, 0x08, 0}));

  // A range that runs past the data is an empty message.
  EXPECT_EQ(ask(bytes({0x0A, 2, 0x20, 0x02, 0x24, 0x01, 1, 0, 50, 0})),
            bytes({0x8A, 0, 0x1E, 0, 1, 0, 4, 0, 0x80, 0, 0x13, 0}));
}

TEST_F(StoreTest, ReadModifyWriteChangesOnlyMaskedBits) {
  ask(encode_write_tag(epath("Flags"), {0xC4, 0}, 1, bytes({0xF0, 0x0F, 0, 0})));
  // The first mask sets bits and the second clears those where it holds 0: 0xF0 | 0x01 is 0xF1,
  // and 0xF1 & 0x7F is 0x71.
  EXPECT_EQ(ask(encode_read_modify_write(epath("Flags"), bytes({0x01, 0, 0, 0}), bytes({0x7F, 0xFF, 0xFF, 0xFF}))),
            bytes({0xCE, 0, 0, 0}));
  EXPECT_EQ(store.find_by_name("Flags")->data, bytes({0x71, 0x0F, 0, 0}));
  EXPECT_EQ(ask(encode_read_modify_write(epath("None"), bytes({1}), bytes({0xFF})))[2], status::kPathUnknown);
}

TEST_F(StoreTest, ConnectionManagerAndIdentity) {
  ForwardOpenParams p;
  p.connection_serial = 0xBEEF;
  p.vendor_id = 0x1337;
  p.originator_serial = 0x01020304;
  p.route = bytes({1, 0});
  core::Bytes large = ask(encode_large_forward_open(p));
  ASSERT_EQ(large.size(), 4u + 26);
  EXPECT_EQ(core::Bytes(large.begin(), large.begin() + 4), bytes({0xDB, 0, 0, 0}));
  // The reply data begins with two 32-bit connection ids, so offset 8 is the second one, which
  // must come back as the client sent it.
  EXPECT_EQ(core::WireReader(large).u32le_at(8), p.t2o_id);
  EXPECT_EQ(core::Bytes(large.begin() + 12, large.begin() + 20), bytes({0xEF, 0xBE, 0x37, 0x13, 4, 3, 2, 1}));

  // A plain Forward Open: 16-bit connection parameters, reply service 0xD4.
  core::Bytes fo = ask(plain_forward_open(p));
  EXPECT_EQ(core::Bytes(fo.begin(), fo.begin() + 4), bytes({0xD4, 0, 0, 0}));
  EXPECT_EQ(core::Bytes(fo.begin() + 12, fo.begin() + 20), bytes({0xEF, 0xBE, 0x37, 0x13, 4, 3, 2, 1}));

  // 0xCE is also the reply code of a read-modify-write. Both requests use service 0x4E, and the
  // path tells them apart.
  EXPECT_EQ(ask(encode_forward_close(p)), bytes({0xCE, 0, 0, 0, 0xEF, 0xBE, 0x37, 0x13, 4, 3, 2, 1, 0, 0}));

  core::Bytes id = ask(bytes({0x01, 2, 0x20, 0x01, 0x24, 0x01}));
  EXPECT_EQ(core::Bytes(id.begin(), id.begin() + 8), bytes({0x81, 0, 0, 0, 1, 0, 0x0E, 0}));
  // The product name is 11 characters long and must be the very end of the reply.
  EXPECT_EQ(std::string(id.end() - 11, id.end()), "1756-L83E/B");
}

TEST_F(StoreTest, UnconnectedSendUnwrapsByMessageSize) {
  core::Bytes inner = encode_write_tag(epath("A"), {0xC2, 0}, 1, bytes({5}));
  ASSERT_EQ(inner.size() % 2, 1u) << "the case needs an odd message";
  // An odd message is followed by a pad byte that its size field does not count. The tail is
  // therefore pad 0, route size of 1 word, a reserved 0, then route 1, 0. Taking the pad for the
  // route size would misread the rest.
  core::Bytes send = cat({bytes({0x52, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E, static_cast<int>(inner.size()), 0}), inner,
                    bytes({0, 1, 0, 1, 0})});
  // The reply carries the inner write's service code, not that of the wrapper.
  EXPECT_EQ(ask(send), bytes({0xCD, 0, 0, 0}));
  EXPECT_EQ(store.find_by_name("A")->data, bytes({5}));
  // Not inside another Unconnected Send.
  core::Bytes twice = cat({bytes({0x52, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E, static_cast<int>(send.size()), 0}), send,
                     bytes({1, 0, 1, 0})});
  // The wrapped request is 10 + 11 + 5 = 26 bytes, an even size, so this tail has no pad byte.
  EXPECT_EQ(ask(twice), bytes({0xD2, 0, 0x08, 0}));
}

struct BadCase {
  const char* what;
  core::Bytes msg;
  core::Bytes reply;
};

TEST_F(StoreTest, MalformedRequests) {
  // With fewer than two bytes the reply service is a bare 0x80, even when the single byte is a
  // known service. From two bytes on, the request's service is echoed, also for errors.
  const std::vector<BadCase> cases = {
      {"empty", {}, bytes({0x80, 0, 0x13, 0})},
      {"one byte", bytes({0x4C}), bytes({0x80, 0, 0x13, 0})},
      {"path past end", bytes({0x4C, 3, 0x91, 1}), bytes({0xCC, 0, 0x04, 0})},
      {"unknown service", bytes({0x33, 0}), bytes({0xB3, 0, 0x08, 0})},
      {"read without count", cat({bytes({0x4C, 2}), epath("A")}), bytes({0xCC, 0, 0x13, 0})},
      {"write without type", cat({bytes({0x4D, 2}), epath("A"), bytes({0xC4})}), bytes({0xCD, 0, 0x13, 0})},
      {"forward open cut short", bytes({0x5B, 2, 0x20, 0x06, 0x24, 0x01, 0x0A}), bytes({0xDB, 0, 0x13, 0})},
      {"unconnected send larger than its data", bytes({0x52, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E, 50, 0}),
       bytes({0xD2, 0, 0x13, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.msg), c.reply);
  }
}

// Each request is cut where a length or count says more follows, and the
// bytes it claims do follow in memory: a server that read past the request
// would find them and answer as for the whole request.
TEST_F(StoreTest, LyingRequestsNeverReadPastTheirBytes) {
  ask(encode_write_tag(epath("A"), {0xC4, 0}, 1, bytes({1, 2, 3, 4})));
  const core::Bytes read_a = encode_read_tag(epath("A"), 1);
  const core::Bytes fragment = encode_read_tag_fragmented(epath("A"), 1, 0);
  const core::Bytes write_a = encode_write_tag(epath("A"), {0xC4, 0}, 1, bytes({5, 6, 7, 8}));
  const core::Bytes rmw = encode_read_modify_write(epath("A"), bytes({1, 0, 0, 0}), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  const core::Bytes multi = encode_multiple_service(std::vector<core::Bytes>{read_a, read_a});
  const core::Bytes routed = encode_unconnected_send(read_a, bytes({1, 0}));
  struct Case {
    const char* what;
    core::Bytes whole;
    // Number of leading bytes of whole that the handler is given.
    std::size_t keep;
    core::Bytes reply;
  };
  // Each cut falls inside or just after a field that promises more. For example, write_a is 14
  // bytes, and keeping 9 leaves only the low byte of its element count.
  const std::vector<Case> cases = {
      {"path size", read_a, 4, bytes({0xCC, 0, status::kPathSegmentError, 0})},
      {"read count", read_a, read_a.size() - 1, bytes({0xCC, 0, status::kNotEnoughData, 0})},
      {"fragment offset", fragment, fragment.size() - 2, bytes({0xD2, 0, status::kNotEnoughData, 0})},
      {"write element count", write_a, write_a.size() - 5, bytes({0xCD, 0, status::kNotEnoughData, 0})},
      {"read-modify-write mask size", rmw, rmw.size() - 1, bytes({0xCE, 0, status::kNotEnoughData, 0})},
      {"multiple service count", multi, 6 + 2 + 2, bytes({0x8A, 0, status::kNotEnoughData, 0})},
      {"unconnected send message size", routed, 10 + read_a.size() - 1, bytes({0xD2, 0, status::kNotEnoughData, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.keep, c.whole.size());
    // The handler gets a span over the whole buffer because a shortened copy, as ask would need,
    // would not keep the cut bytes right behind the request.
    EXPECT_EQ(handle_cip_request(std::span(c.whole).first(c.keep), store), c.reply);
  }
  EXPECT_EQ(store.find_by_name("A")->data, bytes({1, 2, 3, 4}));  // no write or mask was taken
}

TEST(NameFromPath, Table) {
  struct Case {
    core::Bytes path;
    std::string name;
  };
  // Each index gets its own brackets, and 300 and 70000 exceed what 8 and 16 bits can hold. A path
  // that yields no name falls back to tag_ and its length in bytes, so the empty path gives tag_0
  // and the three-byte one tag_3.
  const std::vector<Case> cases = {
      {epath("Motor.Speed"), "Motor.Speed"},
      {epath("Grid[1,2]"), "Grid[1][2]"},
      {epath("Arr[300]"), "Arr[300]"},
      {epath("Arr[70000]"), "Arr[70000]"},
      {bytes({0x28, 5}), "[5]"},
      {bytes({0x20, 0x02, 0x24, 0x01}), "tag_4"},
      {{}, "tag_0"},
      {bytes({0x91, 2, 0xC3, 0x28}), "tag_4"},  // not UTF-8
      {bytes({0x91, 9, 'a'}), "tag_3"},         // name past the end
  };
  for (const auto& c : cases) EXPECT_EQ(name_from_path(c.path), c.name);
}

TEST_F(StoreTest, WriteNeverReplacesATagOfAnotherPath) {
  ask(encode_write_tag(epath("Arr[5]"), {0xC4, 0}, 1, bytes({1, 0, 0, 0})));
  // The same element through a 16-bit element segment is another path.
  core::Bytes other = cat({bytes({0x91, 3, 'A', 'r', 'r', 0, 0x29, 0, 5, 0})});
  ask(encode_write_tag(other, {0xC4, 0}, 1, bytes({2, 0, 0, 0})));
  ASSERT_EQ(store.tags().size(), 2u);
  EXPECT_EQ(store.find_by_name("Arr[5]")->data, bytes({1, 0, 0, 0}));
  // Both paths yield the name Arr[5]. Since tags are told apart by path bytes, the second becomes
  // a tag of its own and gets a suffix to keep names unique.
  EXPECT_EQ(store.find_by_path(other)->name, "Arr[5]#2");
}

}  // namespace
}  // namespace korvidane::io::clx
