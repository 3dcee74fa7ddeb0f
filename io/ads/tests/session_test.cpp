/*
 * Runs the ADS session against an in-process device over a loopback link and checks both what the
 * session reports and what requests it sent. Most session tests prepare the device's memory and
 * symbols, then give with_session a body that polls and writes. Handle releases are examined after
 * with_session returns, because they go out while the session ends. Block building and settings
 * parsing are tested directly, without a link.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "io/ads/factory.hpp"
#include "io/ads/session.hpp"
#include "io/ads/tests/device.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"

namespace korvidane::io::ads::session_tests {
namespace {

namespace asio = boost::asio;
using testing::Device;

// Has to stay equal to the targetAmsNetId text in config, since the device puts it into its
// replies as the sender.
const AmsNetId kTarget{5, 24, 77, 10, 1, 1};

// With group and offset the variable is read at that address; without them the session resolves
// its name to a handle while connecting. The address is stored as decimal text, the form the
// settings use.
core::Variable var(std::string name, std::string type, std::uint32_t bits, std::optional<std::uint32_t> group = {},
                   std::optional<std::uint32_t> offset = {}) {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.size_in_bits = bits;
  if (group) v.parameters["AdsIndexGroup"] = std::to_string(*group);
  if (offset) v.parameters["AdsIndexOffset"] = std::to_string(*offset);
  return v;
}

// The tests pair these settings with a device on AMS port 851.
core::SessionConfig config(std::vector<core::Variable> vars) {
  core::SessionConfig c;
  c.variables = std::move(vars);
  c.settings = core::JsonValue{{"sourceAmsNetId", "10.0.0.9.1.1"},
                               {"targetAmsNetId", "5.24.77.10.1.1"},
                               {"twincatVersion", "TwinCAT 3"},
                               {"amsPortTarget", 0}};
  return c;
}

// The blocks the session would read for these variables.
std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> blocks(std::vector<AdsVarEntry> entries) {
  // Needs no link: the poller plans its reads from the entries alone. Each result is group, start
  // and length in bytes.
  std::vector<AdsPollVar> vars;
  for (auto& e : entries) vars.push_back(AdsPollVar{std::move(e)});
  AdsPoller poller(AdsProtocol{}, std::move(vars));
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> out;
  for (const auto& r : poller.read_requests()) out.emplace_back(r.key.group, r.start, r.len);
  return out;
}

AdsVarEntry entry(std::uint32_t group, std::uint32_t offset, std::uint32_t bits, std::string type = "Int32") {
  // Numbers the names through all calls, so entries stay distinct within a test.
  static int n = 0;
  return AdsVarEntry{"v" + std::to_string(n++), std::move(type), group, offset, bits, std::nullopt};
}

// Two limits decide whether an entry joins the running block: the gap after the entry before it,
// and the distance from the block's start.
TEST(AdsBlocks, SpanAndGapLimits) {
  using B = std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>>;
  // The first two touch and make one block of eight bytes; 200 is far off and gets its own.
  EXPECT_EQ(blocks({entry(0x4020, 0, 32), entry(0x4020, 4, 32), entry(0x4020, 200, 32)}),
            (B{{0x4020, 0, 8}, {0x4020, 200, 4}}));
  // Bytes 4 to 11 would be read for nothing. A gap of eight bytes splits the block.
  EXPECT_EQ(blocks({entry(0x4020, 0, 32), entry(0x4020, 12, 32)}), (B{{0x4020, 0, 4}, {0x4020, 12, 4}}));
  // A gap of seven is still bridged, so one read covers 0 to 14, which is 15 bytes.
  EXPECT_EQ(blocks({entry(0x4020, 0, 32), entry(0x4020, 11, 32)}), (B{{0x4020, 0, 15}}));
  // A bit counts as no whole byte when the gap is measured, so its limit lies seven bytes after
  // its start: 17 still joins 10.
  EXPECT_EQ(blocks({entry(0x4020, 10, 1, "Bool"), entry(0x4020, 17, 8)}), (B{{0x4020, 10, 8}}));
  // 18 splits, though only seven unused bytes lie between; the bit itself is still read as one
  // byte.
  EXPECT_EQ(blocks({entry(0x4020, 10, 1, "Bool"), entry(0x4020, 18, 8)}), (B{{0x4020, 10, 1}, {0x4020, 18, 1}}));
  // The span: an entry 99 bytes after the start still joins, 100 does not.
  std::vector<AdsVarEntry> chain;
  // Builds 25 touching entries that fill bytes 0 to 99, so the gap limit cannot interfere with the
  // span check.
  for (std::uint32_t o = 0; o <= 96; o += 4) chain.push_back(entry(0x4020, o, 32));
  auto joined = chain;
  // Lies inside the last entry's bytes, so the block does not grow beyond 100.
  joined.push_back(entry(0x4020, 99, 8, "UInt8"));
  EXPECT_EQ(blocks(joined), (B{{0x4020, 0, 100}}));
  // Follows without a gap and yet opens a new block, which shows the span limit at work alone.
  chain.push_back(entry(0x4020, 100, 32));
  EXPECT_EQ(blocks(chain), (B{{0x4020, 0, 100}, {0x4020, 100, 4}}));
  // Handles are read one by one, whatever their numbers.
  EXPECT_EQ(blocks({entry(0xF005, 1, 32), entry(0xF005, 2, 32), entry(0xF005, 3, 0)}),
            (B{{0xF005, 1, 4}, {0xF005, 2, 4}, {0xF005, 3, 1}}));
}

// A session connected to the in-process device, driven by `body`.
template <class Body>
void with_session(Device& device, std::vector<core::Variable> vars, Body body) {
  // Returns when the whole exchange is over, so callers may check the device's logs right after
  // it.
  korvidane::testing::run([&]() -> asio::awaitable<void> {
    auto links = co_await korvidane::testing::tcp_pair();
    // Shared, because the detached server holds the link too and may finish after this coroutine.
    std::shared_ptr<core::Comm> server = std::move(links.server);
    // The server has to be running before connect, which waits for the answers to its handle
    // requests.
    asio::co_spawn(co_await asio::this_coro::executor, device.serve_owned(server), asio::detached);
    const core::SessionConfig cfg = config(std::move(vars));
    auto session = co_await connect(std::move(links.client), cfg);
    // The body runs after a failed connect as well, so that a test can look at the error.
    co_await body(session);
    // Ending the session releases its handles, so the server's link must still be open here and is
    // closed afterwards.
    if (session) co_await (*session)->end();
    server->close();
  });
}

using Connected = std::expected<std::unique_ptr<AdsSession>, std::string>;

// Mixes two known symbols, an unknown one and an addressed variable, to show that one bad name
// spoils neither the connect nor the rest of the poll.
TEST(AdsSessionTest, ConnectResolvesSymbolsThenPollsAndUnknownSymbolsFailAlone) {
  Device device(kTarget, 851);
  device.add_symbol("MAIN.counter", 0x4020, 8, 4);
  // The variable is called gCount; the session puts a dot in front of a name that has none.
  device.add_symbol(".gCount", 0x4020, 12, 2);
  // This reference stays good when another group is added below, since a std::map does not move
  // its elements.
  auto& mem = device.memory(0x4020);
  mem[8] = 42;
  mem[12] = 7;
  // 0x4040 is 16448, the group that the variable named direct is given in decimal.
  device.memory(0x4040)[4] = 9;
  // The failing item comes first, so the write of gCount shows that later items still go out.
  const std::vector<core::WriteItem> writes{{"missing", 1}, {"gCount", 5}};
  with_session(device,
               {var("MAIN.counter", "Int32 LittleEndian", 32), var("gCount", "Int16 LittleEndian", 16),
                var("missing", "Int16 LittleEndian", 16), var("direct", "UInt8", 8, 16448, 4)},
               [&](Connected& s) -> asio::awaitable<void> {
                 // An ordinary ASSERT contains a plain return, which a coroutine does not allow,
                 // hence the CO_ variant.
                 CO_ASSERT(s.has_value());
                 auto values = co_await (*s)->poll();
                 CO_ASSERT(values.size() == 4);
                 EXPECT_EQ(values[0].value, 42);
                 EXPECT_EQ(values[1].value, 7);
                 // The refusal at connect is kept and reported as this variable's error at poll
                 // time, under the name with the dot.
                 EXPECT_FALSE(values[2].ok);
                 EXPECT_EQ(
                     values[2].error,
                     "no handle for symbol '.missing': ADS error: ADS result code 1808 (0x710): symbol not found");
                 EXPECT_EQ(values[3].value, 9);
                 auto write = co_await (*s)->write_pending(writes);
                 EXPECT_FALSE(write.has_value());
                 EXPECT_EQ(mem[12], 5);  // the others are still written
               });
  // Handle requests first, in variable order, with invoke ids 1, 2, 3.
  ASSERT_GE(device.requests.size(), 5u);
  // The unknown symbol was asked for too, which makes three handle requests for two known names.
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(device.requests[i].command, kCmdReadWrite);
    EXPECT_EQ(device.requests[i].group, kGroupHandleByName);
    EXPECT_EQ(device.requests[i].invoke, i + 1);
  }
  // The name is sent with a closing zero byte, at which the device stops reading it.
  EXPECT_EQ(device.requests[0].data, (core::Bytes{'M', 'A', 'I', 'N', '.', 'c', 'o', 'u', 'n', 't', 'e', 'r', 0}));
  EXPECT_EQ(device.requests[1].data, (core::Bytes{'.', 'g', 'C', 'o', 'u', 'n', 't', 0}));
  // The poll follows directly after the three handle requests; the addressed variable added none.
  EXPECT_EQ(device.requests[3].command, kCmdRead);
  // The addressed variable needs no handle: read at 0x4040, offset 4.
  bool direct = false;
  for (const auto& r : device.requests) direct = direct || (r.group == 0x4040 && r.offset == 4 && r.length == 1);
  EXPECT_TRUE(direct);
  // The two handles are given back at the end.
  EXPECT_EQ(device.released, (std::vector<std::uint32_t>{1, 2}));
}

// The character is two bytes in UTF-8, C3 BC, yet becomes a single question mark: the replacement
// counts characters, not bytes. The device does not know the symbol, which does not stop the
// connect.
TEST(AdsSessionTest, NonAsciiSymbolCharactersGoAsQuestionMarks) {
  Device device(kTarget, 851);
  with_session(device, {var("MAIN.t\xC3\xBCr", "UInt8", 8)}, [](Connected& s) -> asio::awaitable<void> {
    EXPECT_TRUE(s.has_value());
    co_return;
  });
  ASSERT_FALSE(device.requests.empty());
  EXPECT_EQ(device.requests[0].data, (core::Bytes{'M', 'A', 'I', 'N', '.', 't', '?', 'r', 0}));
}

TEST(AdsSessionTest, FailedConnectGivesBackItsHandlesOnTheSameLink) {
  Device device(kTarget, 851);
  device.add_symbol(".a", 0x4020, 0, 1);
  device.add_symbol(".b", 0x4020, 1, 1);
  // Lets the first handle request through and bounces the second. An AMS error fails the whole
  // connect, unlike result code 0x710, which costs just one variable.
  device.bounce(kGroupHandleByName, 1, 7);
  with_session(device, {var("a", "UInt8", 8), var("b", "UInt8", 8)}, [](Connected& s) -> asio::awaitable<void> {
    EXPECT_FALSE(s.has_value());
    if (!s) {
      EXPECT_EQ(s.error(), "ADS error: AMS error code 7 (0x7): target computer not found, AMS route was not found");
    }
    co_return;
  });
  // No session came into being for with_session to end, so the release of handle 1 has to come
  // from connect itself.
  EXPECT_EQ(device.released, (std::vector<std::uint32_t>{1}));
}

TEST(AdsSessionTest, WritesCarryOnlyTheWrittenVariablesBytes) {
  Device device(kTarget, 851);
  auto& mem = device.memory(0x4020);
  // Byte 2 lies between the two variables and belongs to neither, but the poll reads it along with
  // them in one block.
  mem[2] = 0xAA;
  // The last name is not among the session's variables at all; such an item is passed over and the
  // write still succeeds.
  const std::vector<core::WriteItem> writes{{"w0", 0x0102}, {"w4", 0x0304}, {"nobody", 1}};
  with_session(device,
               {var("w0", "UInt16 LittleEndian", 16, 0x4020, 0), var("w4", "UInt16 LittleEndian", 16, 0x4020, 4)},
               [&](Connected& s) -> asio::awaitable<void> {
                 CO_ASSERT(s.has_value());
                 (void)co_await (*s)->poll();
                 // Writing back the polled block would restore 0xAA here, and the check at the end
                 // would notice.
                 mem[2] = 0xBB;  // changed by the controller since the read
                 // Leaves just the write's own requests to count.
                 device.requests.clear();
                 auto w = co_await (*s)->write_pending(writes);
                 EXPECT_TRUE(w.has_value());
               });
  ASSERT_EQ(device.requests.size(), 2u);
  EXPECT_EQ(device.requests[0].offset, 0u);
  // 0x0102 goes out lowest byte first.
  EXPECT_EQ(device.requests[0].data, (core::Bytes{0x02, 0x01}));
  EXPECT_EQ(device.requests[1].offset, 4u);
  EXPECT_EQ(device.requests[1].data, (core::Bytes{0x04, 0x03}));
  EXPECT_EQ(mem[2], 0xBB);
}

// The handles 1 and 2 look like neighbouring offsets. If the bit were set in a byte taken from
// big's image, 0xFF would be written instead of 0x01.
TEST(AdsSessionTest, ABoolByHandleStartsFromItsOwnImageOnly) {
  Device device(kTarget, 851);
  device.add_symbol(".big", 0x4020, 0, 4);   // handle 1
  device.add_symbol(".flag", 0x4020, 8, 1);  // handle 2
  auto& mem = device.memory(0x4020);
  // Fills big with ones, so that any byte borrowed from it would show up in the flag's write.
  mem[0] = mem[1] = mem[2] = mem[3] = 0xFF;
  const std::vector<core::WriteItem> writes{{"flag", true}};
  with_session(device, {var("big", "UInt32 LittleEndian", 32), var("flag", "Bool", 1)},
               [&](Connected& s) -> asio::awaitable<void> {
                 CO_ASSERT(s.has_value());
                 (void)co_await (*s)->poll();
                 auto w = co_await (*s)->write_pending(writes);
                 EXPECT_TRUE(w.has_value());
               });
  // The flag's own byte was 0 when polled, so setting its bit gives exactly 1.
  EXPECT_EQ(mem[8], 0x01);
}

TEST(AdsSessionTest, RefusedWritesAndReadsAreFailuresWithTheCode) {
  Device device(kTarget, 851);
  // Holds for reads and writes of the group. The variable has an address, so connecting asks for
  // no handle and succeeds.
  device.refuse(0x4020, 0x704);
  const std::vector<core::WriteItem> writes{{"x", 1}};
  with_session(device, {var("x", "UInt8", 8, 0x4020, 0)}, [&](Connected& s) -> asio::awaitable<void> {
    CO_ASSERT(s.has_value());
    auto values = co_await (*s)->poll();
    // 0x704 is 1796 in decimal; the text shows both forms.
    EXPECT_EQ(values[0].error, "ADS error: ADS result code 1796 (0x704): reading or writing not permitted");
    auto w = co_await (*s)->write_pending(writes);
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error().display(), "ADS error: ADS result code 1796 (0x704): reading or writing not permitted");
    core::Bytes one(1, 1);
    // Area 0 is the refused group, so a raw write meets the same refusal as a write by name.
    auto m = co_await (*s)->write_memory(0, 0, one);
    EXPECT_FALSE(m.has_value());
  });
}

// Checks how variables are grouped into memory areas and how a raw write finds its place in them:
// by index in an ordinary group, by whole symbol in the handle group.
TEST(AdsSessionTest, MemoryAreasPerIndexGroupAndRawWrites) {
  Device device(kTarget, 851);
  device.add_symbol(".a", 0x4020, 16, 4);  // handle 1
  device.add_symbol(".b", 0x4020, 24, 2);  // handle 2
  // Becomes the first byte of b, which the raw write to its second byte further down has to keep.
  device.memory(0x4020)[24] = 0x11;
  with_session(
      device,
      {var("a", "UInt32 LittleEndian", 32), var("x", "UInt8", 8, 0x4040, 3), var("b", "UInt16 LittleEndian", 16)},
      [&](Connected& s) -> asio::awaitable<void> {
        CO_ASSERT(s.has_value());
        (void)co_await (*s)->poll();
        auto areas = (*s)->memory_blocks();
        CO_ASSERT(areas.size() == 2);
        // Areas follow the first variable of each group: a opens the handle area, x the next, and
        // b joins the first one.
        EXPECT_EQ(areas[0].key, "0xF005");
        EXPECT_EQ(areas[0].blocks.size(), 2u);
        EXPECT_EQ(areas[1].key, "0x4040");
        auto blocks = (*s)->poll_blocks();
        // Two single reads by handle and one by address.
        EXPECT_EQ(blocks.size(), 3u);
        core::Bytes one(1, 1);
        // There are two areas, so index 2 is the first one out of range.
        auto bad = co_await (*s)->write_memory(2, 0, one);
        CO_ASSERT(!bad.has_value());
        EXPECT_EQ(bad.error().display(), "memory write: no area at index 2");
        core::Bytes b5a(1, 0x5A);
        // Area 1 starts its offsets at the group's own zero, so this lands at 0x4040:3.
        auto raw = co_await (*s)->write_memory(1, 3, b5a);
        EXPECT_TRUE(raw.has_value());
        // The second byte of symbol b (handle 2): the whole value goes by handle 2.
        device.requests.clear();
        core::Bytes b22(1, 0x22);
        // Offsets in the handle area are the handle plus a byte index: handle 2 and byte 1 make 3.
        // The four bytes of a, counted from handle 1, would cover 3 as well, but b is the one
        // chosen.
        auto inside = co_await (*s)->write_memory(0, 3, b22);
        EXPECT_TRUE(inside.has_value());
        CO_ASSERT(device.requests.size() == 1);
        EXPECT_EQ(device.requests[0].group, kGroupValueByHandle);
        EXPECT_EQ(device.requests[0].offset, 2u);
        // The first byte comes from the poll and the second is the new one, because a handle names
        // the whole value.
        EXPECT_EQ(device.requests[0].data, (core::Bytes{0x11, 0x22}));
        // Offset 9 lies past both symbols, so the write is refused instead of reaching the device.
        auto past = co_await (*s)->write_memory(0, 9, one);
        EXPECT_FALSE(past.has_value());
      });
  EXPECT_EQ(device.memory(0x4040)[3], 0x5A);
  EXPECT_EQ(device.memory(0x4020)[25], 0x22);
}

// A Read reply whose length fields claim more bytes than it carries fails
// every variable of its block with a text naming the block; one that honestly
// carries fewer bytes than asked fails only the variables past them.
TEST(AdsSessionTest, ReadRepliesThatClaimMoreThanTheyCarry) {
  // Behind the result code come four bytes of read length, so the values start at kFrameData + 8.
  constexpr std::size_t kFrameData = kAmsTcpHeaderLen + kAmsHeaderLen;  // the result code starts here
  const auto set_u32 = [](core::Bytes& f, std::size_t at, std::uint32_t v) {
    core::Bytes patched;
    core::WireWriter(patched).u32le(v);
    std::copy(patched.begin(), patched.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
  };
  const auto cut_tail = [&](core::Bytes& f, std::size_t keep_data) {
    // Keeps `keep_data` value bytes and makes both AMS lengths say so.
    f.resize(kFrameData + 8 + keep_data);
    // The length at byte 2 leaves out its own prefix, while the one at header offset 20 counts
    // just the data: keeping 4 value bytes makes the latter 4 + 4 + 4 = 12.
    set_u32(f, 2, static_cast<std::uint32_t>(f.size() - kAmsTcpHeaderLen));
    set_u32(f, kAmsTcpHeaderLen + 20, static_cast<std::uint32_t>(f.size() - kFrameData));
  };
  // The three variables cover bytes 0 to 8 without a gap and are read as one block, so one bad
  // reply hits them all.
  const std::string block = "ADS error: Read of 9 bytes at 0x4020:0: ";
  struct Case {
    const char* what;
    std::function<void(core::Bytes&)> edit;
    std::string a, b, bit;  // "" = good
  };
  const Case cases[] = {
      {"read length 0xFFFFFFF0 with 4 bytes",
       [&](core::Bytes& f) {
         // With both AMS lengths made to agree, the read length is the one field that lies, so it
         // is its check that has to speak.
         cut_tail(f, 4);
         set_u32(f, kFrameData + 4, 0xFFFFFFF0);
       },
       block + "reply length field says 4294967280 bytes, 4 follow", block + "reply length field says 4294967280 bytes, 4 follow",
       block + "reply length field says 4294967280 bytes, 4 follow"},
      {"read length 12 with 6 bytes",
       [&](core::Bytes& f) {
         // Claims more than the nine bytes asked for as well as more than the six that came.
         cut_tail(f, 6);
         set_u32(f, kFrameData + 4, 12);
       },
       block + "reply length field says 12 bytes, 6 follow", block + "reply length field says 12 bytes, 6 follow",
       block + "reply length field says 12 bytes, 6 follow"},
      {"AMS data length beyond the packet",
       [&](core::Bytes& f) { set_u32(f, kAmsTcpHeaderLen + 20, 0x10000); },
       block + "AMS data length field says 65536 bytes, 17 follow", block + "AMS data length field says 65536 bytes, 17 follow",
       block + "AMS data length field says 65536 bytes, 17 follow"},
      {"honest short reply of 4 bytes",
       [&](core::Bytes& f) {
         // All lengths tell the truth here, so the four bytes serve a, while b at 4 and the bit at
         // 8 lie past them.
         cut_tail(f, 4);
         set_u32(f, kFrameData + 4, 4);
       },
       "", "value out of read span", "value out of read span"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device device(kTarget, 851);
    device.memory(0x4020)[0] = 1;
    device.memory(0x4020)[8] = 0xFF;
    device.tamper([&](core::Bytes& f) {
      // The command sits 16 bytes into the AMS header, after two net ids of 6 bytes and two ports
      // of 2. Replies to other commands pass unchanged.
      if (core::WireReader(f).u16le_at(kAmsTcpHeaderLen + 16) == kCmdRead) c.edit(f);
    });
    with_session(device,
                 {var("a", "Int32 LittleEndian", 32, 0x4020, 0), var("b", "Int32 LittleEndian", 32, 0x4020, 4),
                  var("bit", "Bool", 1, 0x4020, 8)},
                 [&](Connected& s) -> asio::awaitable<void> {
                   CO_ASSERT(s.has_value());
                   auto values = co_await (*s)->poll();
                   CO_ASSERT(values.size() == 3);
                   const std::string* want[] = {&c.a, &c.b, &c.bit};
                   for (std::size_t i = 0; i < 3; ++i) {
                     // An empty expected text means that the variable has to be good.
                     EXPECT_EQ(values[i].ok, want[i]->empty()) << i << ": " << values[i].value.dump();
                     EXPECT_EQ(values[i].error, *want[i]) << i;
                   }
                 });
  }
}

// The lambda takes its settings by value, so each check sees base as it stands at that moment, and
// the steps build on one another.
TEST(AdsSettings, PortsNetIdsAndAddressNumbers) {
  auto addr = [](core::JsonValue s) { return ams_address_from_settings(s, "bad source", "bad target"); };
  core::JsonValue base{{"sourceAmsNetId", "1.2.3.4.1.1"}, {"targetAmsNetId", "5.6.7.8.1.1"}};
  // Without a version or a port the target is 801; naming TwinCAT 3 moves it to 851, and an
  // explicit port overrides both.
  EXPECT_EQ(addr(base)->target_port, 801);
  EXPECT_EQ(addr(base)->source_port, 32905);
  base["twincatVersion"] = "TwinCAT 3";
  EXPECT_EQ(addr(base)->target_port, 851);
  base["amsPortTarget"] = 852;
  EXPECT_EQ(addr(base)->target_port, 852);
  // Five parts instead of six.
  base["sourceAmsNetId"] = "1.2.3.4.1";
  EXPECT_EQ(addr(base).error(), "bad source");
  // A number in place of text is reported with the same message, not thrown as a type error.
  base["sourceAmsNetId"] = 5;
  EXPECT_EQ(addr(base).error(), "bad source");
  base["sourceAmsNetId"] = "1.2.3.4.1.1";
  // The source is valid again, so the target alone is wrong: 256 does not fit a byte.
  base["targetAmsNetId"] = "1.2.3.4.1.256";
  EXPECT_EQ(addr(base).error(), "bad target");
  EXPECT_EQ(parse_u32_decimal("+16448"), 16448u);
  // One more than the largest 32-bit value, 4294967295, so it is rejected and not wrapped to 0.
  EXPECT_EQ(parse_u32_decimal("4294967296"), std::nullopt);
  EXPECT_EQ(parse_u32_decimal("-1"), std::nullopt);
  EXPECT_EQ(parse_u32_decimal("0x10"), std::nullopt);
  EXPECT_EQ(handle_symbol_name("MAIN.x"), "MAIN.x");
  // A name without a dot is taken as a global and gets one in front; a name that contains a dot
  // stays as it is.
  EXPECT_EQ(handle_symbol_name("g"), ".g");
}

}  // namespace
}  // namespace korvidane::io::ads::session_tests
