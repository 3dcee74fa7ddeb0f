/*
 * Drives a poller over an in-memory device through whole cycles: variables are planned into read
 * blocks, the bytes of the blocks go into an image, and values are decoded from it. Some tests use
 * the synchronous calls, some feed block results straight to apply_raw, and the last runs the
 * coroutine forms over a transport. The last good bytes, the values to repeat and the good and bad
 * counts carry over between cycles, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/poller.hpp"
#include "core/tests/poller/test_protocols.hpp"

namespace korvidane::core::test {
namespace {

using Poller = VarPoller<TProtocol>;

// Folds a failure into a "bad: ..." string, so that one JSON comparison covers values and errors
// together, in variable order.
JsonValue values_of(const std::vector<PollValue>& vs) {
  JsonValue out = JsonValue::array();
  for (const auto& v : vs) out.push_back(v.ok ? v.value : JsonValue("bad: " + v.error));
  return out;
}

struct DecodeCase {
  const char* what;
  TVar var;
  JsonValue want;  // a value, or "bad: text"
};

TEST(Poller, DecodesEachVariableFromItsBlock) {
  FakeMemory mem;
  auto& m = mem.area(1);
  m[0] = 0x12, m[1] = 0x34;
  // 0xAB is 1010 1011, so bits 0 and 7 are set and bit 2 is clear. Read little-endian the pair is
  // 0xCDAB, and shifting it right by 4 leaves the 12 bits 0xCDA.
  m[10] = 0xAB, m[11] = 0xCD;
  m[28] = 0x00, m[29] = 0x00, m[30] = 0xF0, m[31] = 0x3F;  // would read 1.0 as a whole double at 24
  m[40] = 0xFF, m[41] = 0xFF;
  m[60] = 'h', m[61] = 'i', m[62] = 0, m[63] = 'x';

  const std::vector<DecodeCase> cases = {
      {"big-endian default for aliases", var("u", 0, 16, "ushort"), 0x1234},
      {"explicit id", var("le", 0, 16, "UInt16 LittleEndian"), 0x3412},
      {"12 bits at bit 4: bits 4..15, zero-extended", var("b12", 10, 12, "Int16 LittleEndian", 4), 0xCDA},
      {"a 32-bit double gets 8 bytes, the last 4 zero", var("d", 24, 32, "Double LittleEndian"), 0.0},
      {"1-bit with no decoder still reads as a boolean", var("bit0", 10, 1, "Nope", 0), true},
      {"1-bit clear", var("bit2", 10, 1, "Nope", 2), false},
      {"1-bit at bit 7", var("bit7", 10, 1, "Bool", 7), true},
      {"unknown type", var("x", 0, 8, "Nope"), "bad: unknown type 'Nope'"},
      {"15 bits of FF FF never read negative", var("n", 40, 15, "Int16 LittleEndian"), 0x7FFF},
      {"text up to its zero byte", var("s", 60, 32, "UTF-8"), "hi"},
  };
  std::vector<TVar> vars;
  for (const auto& c : cases) vars.push_back(c.var);
  Poller poller(TProtocol{}, vars);
  // Nearby variables share a block: the 8 unused bytes between 2 and 10 are read along, while the
  // gap of 12 bytes from 12 to 24 starts a new block. The end is exclusive, so 24..28 brings four
  // bytes, and the other four of the double come from zero fill rather than from memory.
  ASSERT_EQ(poller.read_requests().size(), 4u);  // 0..12, 24..28, 40..42, 60..64

  const JsonValue got = values_of(poller.poll_now(mem.reader()));
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].what;
  EXPECT_EQ(poller.poll_stats().read.bad, 1u) << "one bad variable makes the cycle bad";
}

TEST(Poller, ViewsBeforeTheFirstRead) {
  TVar skipped = var("skipped", 5);
  skipped.placed = false;
  Poller poller(TProtocol{}, {var("a", 4, 16), skipped, var("b", 0, 8, "UInt8", 0, 2), var("c", 2, 1, "x", 3)});

  // Nothing has been read yet, so ok is empty rather than false. Variables are listed by position
  // and not by declaration: c at byte 2 comes before a at byte 4, and the offset of a inside the
  // block is 4 - 2 = 2.
  const auto info = poller.request_info(label);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], (PollRequestBlock{"A1", 2, 4, std::nullopt, "", {{"c", 0, 3}, {"a", 2, 0}}}));
  EXPECT_EQ(info[1], (PollRequestBlock{"A2", 0, 1, std::nullopt, "", {{"b", 0, 0}}}));

  // Here offsets count from the start of the area, so a is at 4 and not at 2. The block list stays
  // empty until bytes arrive.
  const auto areas = poller.memory_snapshot(label);
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0], (MemoryArea{"A1", {}, {{"c", 2, 3, 1}, {"a", 4, 0, 16}}, std::nullopt}));
  EXPECT_EQ(areas[1], (MemoryArea{"A2", {}, {{"b", 0, 0, 8}}, std::nullopt}));
  EXPECT_EQ(write_compact(to_ordered_json(info[1])),
            R"({"key":"A2","offset":0,"length":1,"ok":null,"error":"","vars":[{"name":"b","relOffset":0,"bit":0}]})");
  EXPECT_EQ(write_compact(to_ordered_json(areas[1])),
            R"({"key":"A2","blocks":[],"vars":[{"name":"b","offset":0,"bit":0,"sizeInBits":8}],"ok":null})");

  FakeMemory mem;
  auto values = poller.poll_now(mem.reader());
  EXPECT_EQ(values[1].error, "not polled");
  EXPECT_EQ(*values[1].name, "skipped");
}

// A variable the driver could not address, or that has no place, stays in every
// cycle as "not polled", is named with its reason, and a write to it fails
// instead of landing where its unparsed address would point.
TEST(Poller, VariablesWithoutAnAddressStayNotPolled) {
  TVar bad = var("bad", 0);
  bad.why_left_out = "no address key";
  TVar skipped = var("skipped", 5);
  skipped.placed = false;
  Poller poller(TProtocol{}, {var("a", 1), bad, skipped});
  ASSERT_EQ(poller.read_requests().size(), 1u);
  EXPECT_EQ(poller.read_requests()[0].start, 1u) << "the unaddressed variable takes no bytes";

  FakeMemory mem;
  mem.area(1)[1] = 7;
  EXPECT_EQ(values_of(poller.poll_now(mem.reader())), JsonValue::parse(R"([7, "bad: not polled", "bad: not polled"])"));
  EXPECT_EQ(poller.left_out(), (std::vector<LeftOutVariable>{{"bad", "no address key"},
                                                              {"skipped", "no place in the driver's memory areas"}}));

  auto written = poller.write_pending_now(mem.writer(), {{"bad", 1}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "bad not polled: no address key");
  EXPECT_TRUE(mem.writes.empty());
}

TEST(Poller, ShortReadsAndFailuresKeepTheLastGoodImage) {
  FakeMemory mem;
  auto& m = mem.area(1);
  for (int i = 0; i < 8; ++i) m[i] = static_cast<std::uint8_t>(0x10 + i);
  // The three variables share one block of 7 bytes, 0 to 6, so a read of 3 bytes serves only the
  // first of them: 0x10 0x11 big-endian is 4113.
  Poller poller(TProtocol{}, {var("a", 0, 16, "UInt16 BigEndian"), var("late", 5), var("bit", 6, 1, "x", 1)});

  mem.short_read = 3;
  EXPECT_EQ(values_of(poller.poll_now(mem.reader())),
            JsonValue::parse(R"([4113, "bad: value out of read span", "bad: value out of read span"])"));
  auto areas = poller.memory_snapshot(label);
  ASSERT_EQ(areas[0].blocks.size(), 1u);
  EXPECT_EQ(areas[0].blocks[0].bytes, (std::vector<std::uint8_t>{0x10, 0x11, 0x12, 0, 0, 0, 0}))
      << "only the bytes read enter the image";

  mem.short_read.reset();
  poller.poll_now(mem.reader());
  // Memory now differs from the image, so a byte 0xEE in the later snapshot would show that the
  // failed read had changed it.
  m[0] = 0xEE;
  mem.fail_reads.push_back({1, 0});
  auto values = poller.poll_now(mem.reader());
  for (const auto& v : values) EXPECT_EQ(v.error, "no reply");
  const auto info = poller.request_info(label);
  EXPECT_EQ(info[0].ok, std::optional<bool>(false));
  EXPECT_EQ(info[0].error, "no reply");
  areas = poller.memory_snapshot(label);
  EXPECT_EQ(areas[0].ok, std::optional<bool>(false));
  EXPECT_EQ(areas[0].blocks[0].bytes, (std::vector<std::uint8_t>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16}))
      << "a failed read keeps the last good bytes";
  // Of the three cycles only the full read is good; the short one counts as bad just like the
  // failed one.
  EXPECT_EQ(poller.poll_stats().read.good, 1u);
  EXPECT_EQ(poller.poll_stats().read.bad, 2u);
}

TEST(Poller, ApplyRawMatchesResultsToBlocksInOrder) {
  Poller poller(TProtocol{}, {var("a", 0), var("b", 100), var("c", 300)});
  ASSERT_EQ(poller.read_requests().size(), 3u);
  // Results match blocks by index, so with two results for three blocks the last block is reported
  // as not polled.
  std::vector<BlockRead> results = {std::vector<std::uint8_t>{7}, std::unexpected(std::string("timeout"))};
  EXPECT_EQ(values_of(poller.apply_raw(results)), JsonValue::parse(R"([7, "bad: timeout", "bad: not polled"])"));
  results.push_back(std::vector<std::uint8_t>{9});
  results.push_back(std::vector<std::uint8_t>{1});  // surplus
  EXPECT_EQ(values_of(poller.apply_raw(results)), JsonValue::parse(R"([7, "bad: timeout", 9])"));
}

// Plays one fixed run of results against cycle, which must apply them to the same poller each
// time, as the flag expected in a step depends on the steps before it. Each wanted entry holds the
// name, the value and whether the value was repeated; the bytes 1, 2 read as 258.
template <class Cycle>
void check_repeats(Cycle&& cycle) {
  using Bytes = std::vector<std::uint8_t>;
  const std::unexpected<std::string> timeout(std::string("timeout"));
  struct Step {
    const char* what;
    std::vector<BlockRead> results;
    const char* want;
  };
  // A repeat needs a whole, unchanged read in the cycle just before. After the short read the
  // image still holds 1, 2, yet a is decoded afresh, so equal image bytes alone are not enough.
  const std::vector<Step> steps = {
      {"first read", {Bytes{1, 2}, Bytes{7}}, R"([["a",258,false],["b",7,false]])"},
      {"b changed", {Bytes{1, 2}, Bytes{8}}, R"([["a",258,true],["b",8,false]])"},
      {"both the same", {Bytes{1, 2}, Bytes{8}}, R"([["a",258,true],["b",8,true]])"},
      {"a failed", {timeout, Bytes{8}}, R"([["a","bad: timeout",false],["b",8,true]])"},
      {"a back with its old bytes", {Bytes{1, 2}, Bytes{8}}, R"([["a",258,false],["b",8,true]])"},
      {"a short", {Bytes{1}, Bytes{8}}, R"([["a","bad: value out of read span",false],["b",8,true]])"},
      {"a whole again, its image unchanged", {Bytes{1, 2}, Bytes{8}}, R"([["a",258,false],["b",8,true]])"},
      {"b not polled", {Bytes{1, 2}}, R"([["a",258,true],["b","bad: not polled",false]])"},
      {"b polled again", {Bytes{1, 2}, Bytes{8}}, R"([["a",258,true],["b",8,false]])"},
  };
  for (const auto& step : steps) EXPECT_EQ(cycle(step.results), JsonValue::parse(step.want)) << step.what;
}

// A block whose bytes are those of its last decoded read is not decoded
// again: its variables repeat their last values, marked so. A change, a failed
// or short read, or a missing result in between decodes afresh. The same holds
// when each cycle's vector is given back and filled again, and when another
// vector of that size comes back instead.
TEST(Poller, UnchangedBlocksRepeatTheirLastValues) {
  // Same returns the vector just filled, Other one of equal size with default entries, so a poller
  // that judged a returned vector by its size alone would repeat values that were never decoded.
  enum class Back { Nothing, Same, Other };
  for (const Back back : {Back::Nothing, Back::Same, Back::Other}) {
    SCOPED_TRACE(back == Back::Nothing ? "fresh vectors" : back == Back::Same ? "vectors given back" : "other vectors");
    // Each mode gets a new poller, since the first step expects no earlier read.
    Poller poller(TProtocol{}, {var("a", 0, 16, "UInt16 BigEndian"), var("b", 100)});
    ASSERT_EQ(poller.read_requests().size(), 2u);
    auto cycle = [&](std::vector<BlockRead> results) {
      JsonValue out = JsonValue::array();
      std::vector<PollValue> values = poller.apply_raw(results);
      for (const auto& v : values)
        out.push_back({v.name_text(), v.ok ? v.value : JsonValue("bad: " + v.error), v.repeated});
      if (back == Back::Same) poller.reuse_values(std::move(values));
      if (back == Back::Other) poller.reuse_values(std::vector<PollValue>(values.size()));
      return out;
    };
    check_repeats(cycle);
  }
}

TEST(Poller, EdgesOfThePlan) {
  FakeMemory mem;
  Poller none(TProtocol{}, {});
  EXPECT_TRUE(none.poll_now(mem.reader()).empty());
  EXPECT_EQ(none.poll_stats().read.good, 1u);
  EXPECT_TRUE(none.memory_snapshot(label).empty());

  // A size a variable may declare but no block should hold.
  Poller big(TProtocol{}, {var("huge", 0, 4294967295u, "UTF-8"), var("ok", 1)});
  // 4294967295 bits round up to 536870912 bytes, far above the 1048576 a block may hold. The
  // oversized variable gets no block and fails alone, so the other is still read.
  ASSERT_EQ(big.read_requests().size(), 1u);
  const auto values = big.poll_now(mem.reader());
  EXPECT_EQ(values[0].error, "value needs 536870912 bytes, more than the 1048576 bytes a block may hold");
  EXPECT_TRUE(values[1].ok);
}

// Serves the transport interface from the fake memory. Neither method awaits anything, so the work
// is done within the call. It only refers to the memory, which must outlive it.
struct MemTransport : VarTransport<TKey> {
  FakeMemory& mem;
  explicit MemTransport(FakeMemory& m) : mem(m) {}
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_request(
      const VarRequest<TKey>& r) override {
    co_return mem.read(r);
  }
  boost::asio::awaitable<std::expected<void, IoError>> write_request(const VarRequest<TKey>& r,
                                                                     std::span<const std::uint8_t> image) override {
    co_return mem.write(r, image);
  }
};

TEST(Poller, CoroutineFormsOverATransport) {
  FakeMemory mem;
  mem.area(1)[3] = 42;
  MemTransport transport(mem);
  Poller poller(TProtocol{}, {var("a", 3), var("b", 8, 16, "UInt16 BigEndian")});
  boost::asio::io_context io;
  std::vector<PollValue> before, after;
  // Both results start as errors, so a coroutine that never ran cannot pass for two successful
  // writes.
  std::expected<void, IoError> wrote = std::unexpected(IoError::other("not run"));
  std::expected<void, IoError> raw = std::unexpected(IoError::other("not run"));
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        before = co_await poller.poll(transport);
        std::vector<WriteItem> batch{WriteItem{"b", 513}};
        wrote = co_await poller.write_pending(transport, std::move(batch));
        std::vector<std::uint8_t> bytes{43};
        raw = co_await poller.write_memory(transport, 0, 3, std::move(bytes));
        after = co_await poller.poll(transport);
      },
      boost::asio::detached);
  // run() returns once the coroutine has no work left, so the locals it captured by reference are
  // alive for as long as it uses them.
  io.run();
  EXPECT_EQ(values_of(before), JsonValue::parse("[42, 0]"));
  EXPECT_TRUE(wrote.has_value());
  EXPECT_TRUE(raw.has_value());
  EXPECT_EQ(values_of(after), JsonValue::parse("[43, 513]"));
  EXPECT_EQ(poller.poll_stats().write.good, 2u);
}

}  // namespace
}  // namespace korvidane::core::test
