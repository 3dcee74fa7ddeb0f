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

Bytes epath(std::string_view text) { return encode_symbolic_path(parse_tag_path(text)->parts); }

// A plain Forward Open: 16-bit connection parameters.
Bytes plain_forward_open(const ForwardOpenParams& p) {
  Bytes d{0x0A, 0x0E};
  put_u32(d, p.o2t_id);
  put_u32(d, p.t2o_id);
  put_u16(d, p.connection_serial);
  put_u16(d, p.vendor_id);
  put_u32(d, p.originator_serial);
  d.insert(d.end(), {3, 0, 0, 0});
  put_u32(d, p.o2t_rpi);
  put_u16(d, 0x43F8);
  put_u32(d, p.t2o_rpi);
  put_u16(d, 0x43F8);
  d.insert(d.end(), {0xA3, 3, 1, 0, 0x20, 0x02, 0x24, 0x01});
  return encode_request(svc::kForwardOpen, kConnectionManagerPath, d);
}

struct StoreTest : ::testing::Test {
  ClxTagStore store;
  Bytes ask(const Bytes& msg) { return handle_cip_request(msg, store); }
};

TEST_F(StoreTest, WriteCreatesTagThatReadsBack) {
  EXPECT_EQ(ask(encode_write_tag(epath("Motor.Speed"), {0xCA, 0}, 1, bytes({0, 0, 0x80, 0x3F}))),
            bytes({0xCD, 0, 0, 0}));
  ASSERT_NE(store.find_by_name("Motor.Speed"), nullptr);
  EXPECT_EQ(ask(encode_read_tag(epath("Motor.Speed"), 1)), bytes({0xCC, 0, 0, 0, 0xCA, 0, 0, 0, 0x80, 0x3F}));
  EXPECT_EQ(ask(encode_read_tag(epath("Nothing"), 1)), bytes({0xCC, 0, 5, 0}));

  // A fragmented write past the end grows the tag with zeros in between.
  ask(encode_write_tag(epath("Small"), {0xC4, 0}, 1, bytes({1, 2, 3, 4})));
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
  Bytes big(1200);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  ask(encode_write_tag(epath("Big"), {0xC4, 0}, 300, big));

  Bytes first = ask(encode_read_tag_fragmented(epath("Big"), 300, 0));
  EXPECT_EQ(first[2], status::kPartialTransfer);
  EXPECT_EQ(first.size(), 4u + 2 + kReadFragmentBytes);
  Bytes last = ask(encode_read_tag_fragmented(epath("Big"), 300, 960));
  EXPECT_EQ(last[2], status::kSuccess);
  EXPECT_EQ(Bytes(last.begin() + 6, last.end()), Bytes(big.begin() + 960, big.end()));
  // Two elements from byte 4: only those.
  EXPECT_EQ(ask(encode_read_tag_fragmented(epath("Big"), 2, 4)), bytes({0xD2, 0, 0, 0, 0xC4, 0, 4, 5, 6, 7}));
  // An offset or count beyond the tag: general error, extended status 0x2105.
  EXPECT_EQ(ask(encode_read_tag_fragmented(epath("Big"), 300, 1200)), bytes({0xD2, 0, 0xFF, 1, 0x05, 0x21}));
  EXPECT_EQ(ask(encode_read_tag_fragmented(epath("Big"), 301, 0))[2], 0xFF);
}

TEST_F(StoreTest, MultipleServicePacket) {
  ask(encode_write_tag(epath("A"), {0xC4, 0}, 1, bytes({7, 0, 0, 0})));
  Bytes reply = ask(encode_multiple_service(
      std::vector<Bytes>{encode_read_tag_fragmented(epath("A"), 1, 0), encode_read_tag_fragmented(epath("B"), 1, 0)}));
  // One entry failed: the packet says so and each reply keeps its own status.
  EXPECT_EQ(reply, bytes({0x8A, 0, 0x1E, 0, 2, 0, 6, 0, 16, 0, 0xD2, 0, 0, 0, 0xC4, 0, 7, 0, 0, 0, 0xD2, 0, 5, 0}));

  Bytes nested = ask(encode_multiple_service(std::vector<Bytes>{encode_multiple_service(std::vector<Bytes>{})}));
  EXPECT_EQ(nested, bytes({0x8A, 0, 0x1E, 0, 1, 0, 4, 0, 0x8A, 0, 0x08, 0}));

  // A range that runs past the data is an empty message.
  EXPECT_EQ(ask(bytes({0x0A, 2, 0x20, 0x02, 0x24, 0x01, 1, 0, 50, 0})),
            bytes({0x8A, 0, 0x1E, 0, 1, 0, 4, 0, 0x80, 0, 0x13, 0}));
}

TEST_F(StoreTest, ReadModifyWriteChangesOnlyMaskedBits) {
  ask(encode_write_tag(epath("Flags"), {0xC4, 0}, 1, bytes({0xF0, 0x0F, 0, 0})));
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
  Bytes large = ask(encode_large_forward_open(p));
  ASSERT_EQ(large.size(), 4u + 26);
  EXPECT_EQ(Bytes(large.begin(), large.begin() + 4), bytes({0xDB, 0, 0, 0}));
  EXPECT_EQ(get_u32(large, 8), p.t2o_id);
  EXPECT_EQ(Bytes(large.begin() + 12, large.begin() + 20), bytes({0xEF, 0xBE, 0x37, 0x13, 4, 3, 2, 1}));

  // A plain Forward Open: 16-bit connection parameters, reply service 0xD4.
  Bytes fo = ask(plain_forward_open(p));
  EXPECT_EQ(Bytes(fo.begin(), fo.begin() + 4), bytes({0xD4, 0, 0, 0}));
  EXPECT_EQ(Bytes(fo.begin() + 12, fo.begin() + 20), bytes({0xEF, 0xBE, 0x37, 0x13, 4, 3, 2, 1}));

  EXPECT_EQ(ask(encode_forward_close(p)), bytes({0xCE, 0, 0, 0, 0xEF, 0xBE, 0x37, 0x13, 4, 3, 2, 1, 0, 0}));

  Bytes id = ask(bytes({0x01, 2, 0x20, 0x01, 0x24, 0x01}));
  EXPECT_EQ(Bytes(id.begin(), id.begin() + 8), bytes({0x81, 0, 0, 0, 1, 0, 0x0E, 0}));
  EXPECT_EQ(std::string(id.end() - 11, id.end()), "1756-L83E/B");
}

TEST_F(StoreTest, UnconnectedSendUnwrapsByMessageSize) {
  Bytes inner = encode_write_tag(epath("A"), {0xC2, 0}, 1, bytes({5}));
  ASSERT_EQ(inner.size() % 2, 1u) << "the case needs an odd message";
  Bytes send = cat({bytes({0x52, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E, static_cast<int>(inner.size()), 0}), inner,
                    bytes({0, 1, 0, 1, 0})});
  EXPECT_EQ(ask(send), bytes({0xCD, 0, 0, 0}));
  EXPECT_EQ(store.find_by_name("A")->data, bytes({5}));
  // Not inside another Unconnected Send.
  Bytes twice = cat({bytes({0x52, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E, static_cast<int>(send.size()), 0}), send,
                     bytes({1, 0, 1, 0})});
  EXPECT_EQ(ask(twice), bytes({0xD2, 0, 0x08, 0}));
}

struct BadCase {
  const char* what;
  Bytes msg;
  Bytes reply;
};

TEST_F(StoreTest, MalformedRequests) {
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

TEST(NameFromPath, Table) {
  struct Case {
    Bytes path;
    std::string name;
  };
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
  Bytes other = cat({bytes({0x91, 3, 'A', 'r', 'r', 0, 0x29, 0, 5, 0})});
  ask(encode_write_tag(other, {0xC4, 0}, 1, bytes({2, 0, 0, 0})));
  ASSERT_EQ(store.tags().size(), 2u);
  EXPECT_EQ(store.find_by_name("Arr[5]")->data, bytes({1, 0, 0, 0}));
  EXPECT_EQ(store.find_by_path(other)->name, "Arr[5]#2");
}

}  // namespace
}  // namespace korvidane::io::clx
