/*
 * Drives VarPoller writes against a fake controller memory and checks the bytes that go out and
 * what the poller keeps afterwards. A batch of names and values is planned into blocks, each image
 * is composed from the new values over the bytes already known, and a writer logs the block or
 * refuses it. The order of polls, failures and writes in a test decides which known byte wins.
 * set_var, insert_bits and BlockProgress are also tested directly, and a random test at the end
 * compares memory bit by bit.
 */
#include <gtest/gtest.h>

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/poller.hpp"
#include "core/tests/poller/test_protocols.hpp"

namespace korvidane::core::test {
namespace {

using Write = FakeMemory::Write;
using Bytes = std::vector<std::uint8_t>;

TEST(PollerWrite, EmptyAndUnmatchedBatches) {
  FakeMemory mem;
  VarPoller<TProtocol> poller(TProtocol{}, {var("a", 0)});
  EXPECT_TRUE(poller.write_pending_now(mem.writer(), {}));
  EXPECT_EQ(poller.poll_stats().write.good + poller.poll_stats().write.bad, 0u) << "an empty batch is not counted";
  // A name that matches no variable is no error by itself: the batch succeeds, sends nothing and
  // still counts as one good write.
  EXPECT_TRUE(poller.write_pending_now(mem.writer(), {{"nobody", 1}}));
  EXPECT_TRUE(mem.writes.empty());
  EXPECT_EQ(poller.poll_stats().write.good, 1u);
}

TEST(PollerWrite, OneBitFromAnyJsonValue) {
  struct Case {
    JsonValue value;
    bool set;
  };
  // Only true and the small nonzero integers set the bit, -5 included. The floats clear it, and so
  // does the string "1"; the largest unsigned 64-bit number, which no signed 64-bit integer can
  // hold, clears it as well.
  const std::vector<Case> cases = {{true, true},
                                   {1, true},
                                   {-5, true},
                                   {0, false},
                                   {1.5, false},
                                   {1.0, false},
                                   {"1", false},
                                   {nullptr, false},
                                   {false, false},
                                   {JsonValue::array({1}), false},
                                   {18446744073709551615u, false}};
  for (const auto& c : cases) {
    // Both start bytes are needed: from 0x00 a set bit shows, from 0xFF a cleared one, and
    // together they show any change to the seven neighbours.
    for (std::uint8_t start : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
      Bytes image = {start};
      // Offset 4 in an image that starts at 4 is byte 0, and bit 5 gives the mask 0x20. One bit
      // needs no known type: 'Nope' is accepted here, though it is an error for an 8-bit variable.
      ASSERT_TRUE(set_var(1, "Nope", 4, 5, 4, c.value, image, Endian::Little));
      const std::uint8_t want = c.set ? (start | 0x20) : (start & ~0x20);
      EXPECT_EQ(image[0], want) << c.value.dump();
    }
  }
}

TEST(PollerWrite, BlocksCarryOnlyTheWrittenVariables) {
  FakeMemory mem;
  // The reference holds for the whole test, since a std::map does not move its elements and the
  // vector keeps its 256 bytes.
  auto& m = mem.area(1);
  for (int i = 0; i < 16; ++i) m[i] = static_cast<std::uint8_t>(0xA0 + i);
  VarPoller<TProtocol> poller(
      TProtocol{}, {var("a", 0, 16, "UInt16 BigEndian"), var("b", 4, 16, "UInt16 BigEndian"), var("c", 12, 8)});
  // The gaps of 2 and 6 bytes are under the read limit of 10, so one request covers all three
  // variables.
  ASSERT_EQ(poller.read_requests().size(), 1u);
  poller.poll_now(mem.reader());

  ASSERT_TRUE(poller.write_pending_now(mem.writer(), {{"b", 0x0102}}));
  EXPECT_EQ(mem.writes, (std::vector<Write>{{1, 4, {0x01, 0x02}}})) << "a 2-byte block whatever the read plan";

  mem.writes.clear();
  ASSERT_TRUE(poller.write_pending_now(mem.writer(), {{"a", 7}, {"b", 8}, {"a", 9}}));
  EXPECT_EQ(mem.writes, (std::vector<Write>{{1, 0, {0x00, 0x09}}, {1, 4, {0x00, 0x08}}}))
      << "no bridge over bytes 2 and 3; the later write of a variable wins";
  EXPECT_EQ(m[2], 0xA2);
  EXPECT_EQ(m[3], 0xA3);
}

TEST(PollerWrite, EncodeFailureStopsTheBatchAfterEarlierBlocks) {
  FakeMemory mem;
  VarPoller<TProtocol> poller(TProtocol{}, {var("a", 0), var("b", 10), var("c", 20)});
  struct Case {
    JsonValue bad;
    std::string error;
  };
  // Blocks go out by offset, not in batch order: a at 0 is written, b at 10 stops the batch, and c
  // at 20 is not sent although the batch names it first.
  for (const Case& c : {Case{"abc", "encode failed"}, Case{nullptr, "cannot write value null"}}) {
    mem.writes.clear();
    auto r = poller.write_pending_now(mem.writer(), {{"c", 3}, {"b", c.bad}, {"a", 1}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(mem.writes, (std::vector<Write>{{1, 0, {1}}})) << "only the block before the failure went out";
  }
  mem.writes.clear();
  // 4294967295 bits round up to 536870912 bytes, far over the 1 MiB a block may hold, and the
  // batch fails without a call to the writer.
  VarPoller<TProtocol> big(TProtocol{}, {var("huge", 0, 4294967295u, "UTF-8")});
  auto r = big.write_pending_now(mem.writer(), {{"huge", "x"}});
  EXPECT_EQ(r.error().display(), "value needs 536870912 bytes, more than the 1048576 bytes a block may hold");
  EXPECT_TRUE(mem.writes.empty());
  VarPoller<TProtocol> unknown(TProtocol{}, {var("x", 0, 8, "Nope")});
  r = unknown.write_pending_now(mem.writer(), {{"x", 3}});
  EXPECT_EQ(r.error().display(), "unknown type 'Nope'");
  // Counts the two failed batches of this poller; big and unknown keep their own statistics.
  EXPECT_EQ(poller.poll_stats().write.bad, 2u);
}

// A memory that refuses the write block starting at `refused`.
struct RefusingTransport : VarTransport<TKey> {
  // Held by reference, so the memory must outlive the transport and a coroutine that still uses
  // it.
  FakeMemory& mem;
  std::uint64_t refused;
  RefusingTransport(FakeMemory& m, std::uint64_t at) : mem(m), refused(at) {}
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_request(
      const VarRequest<TKey>& r) override {
    co_return mem.read(r);
  }
  boost::asio::awaitable<std::expected<void, IoError>> write_request(const VarRequest<TKey>& r,
                                                                     std::span<const std::uint8_t> image) override {
    // The refusal comes before mem.write, which logs a block even when it fails, so a refused
    // block leaves no entry in mem.writes.
    if (r.start == refused) co_return std::unexpected(IoError::other("write refused"));
    co_return mem.write(r, image);
  }
};

// A failed batch says of each write what became of it: the blocks before the
// failure were written, a value that could not be encoded failed alone, the
// items of a refused block failed together, the rest was never sent.
TEST(PollerWrite, FailedBatchTellsEachItemApart) {
  using R = WriteBatchPart::Result;
  struct Case {
    const char* what;
    JsonValue b;                 // the value written to b
    std::uint64_t refused;       // the block start the memory refuses
    std::vector<WriteBatchPart> parts;
  };
  // The lists follow two orders. The refused block names b before b2, by offset, though the batch
  // has them the other way round; the unsent c and b2 come in batch order. When b cannot be
  // encoded, b2 counts as not sent although it shares the block. Start 999 matches no block, which
  // leaves the encoding as the only failure of that case.
  const std::vector<Case> cases = {
      {"the block of b and b2 is refused", 2, 30,
       {{R::Written, {"a"}, ""},
        {R::Failed, {"b", "b2"}, "write refused"},
        {R::NotSent, {"c"}, "the batch stopped at 'b', 'b2'"},
        {R::NotSent, {"ghost"}, "no variable of that name"}}},
      {"b cannot be encoded", "abc", 999,
       {{R::Written, {"a"}, ""},
        {R::Failed, {"b"}, "encode failed"},
        {R::NotSent, {"c", "b2"}, "the batch stopped at 'b'"},
        {R::NotSent, {"ghost"}, "no variable of that name"}}},
  };
  // a, then b and b2 together, then c: three write blocks.
  const std::vector<TVar> vars = {var("a", 0), var("b", 30), var("b2", 31), var("c", 60)};
  // b must stay at position 3, where each case puts its own value.
  const std::vector<WriteItem> batch = {{"c", 3}, {"ghost", 1}, {"b2", 5}, {"b", 0}, {"a", 1}};
  for (const auto& c : cases) {
    auto items = batch;
    items[3].value = c.b;
    FakeMemory mem;
    RefusingTransport transport(mem, c.refused);
    VarPoller<TProtocol> sync(TProtocol{}, vars);
    auto now = sync.write_pending_now(
        [&](const VarRequest<TKey>& r, std::span<const std::uint8_t> image) -> std::expected<void, IoError> {
          if (r.start == c.refused) return std::unexpected(IoError::other("write refused"));
          return mem.write(r, image);
        },
        items);
    ASSERT_FALSE(now.has_value()) << c.what;
    ASSERT_NE(now.error().write_parts(), nullptr) << c.what;
    EXPECT_EQ(*now.error().write_parts(), c.parts) << c.what;
    EXPECT_EQ(mem.writes, (std::vector<FakeMemory::Write>{{1, 0, {1}}})) << c.what;

    // A new poller, since the first one has already kept bytes from its own run of the batch.
    VarPoller<TProtocol> async(TProtocol{}, vars);
    // Starts out as success, so a coroutine that did not run to its end would fail the has_value
    // check below.
    std::expected<void, IoError> later;
    boost::asio::io_context io;
    // The coroutine uses locals by reference; io.run() drives it to its end while they are still
    // alive.
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { later = co_await async.write_pending(transport, items); },
        boost::asio::detached);
    io.run();
    ASSERT_FALSE(later.has_value()) << c.what;
    EXPECT_EQ(later.error(), now.error()) << c.what << ": the coroutine form tells the same";
  }
}

// What became of an item of a block sent as several requests, from the spans
// (in bits) the peer took and the one it refused.
TEST(PollerWrite, BlockProgressTellsAnItemByItsRequests) {
  using O = BlockProgress::Outcome;
  using Span = std::pair<std::uint64_t, std::uint64_t>;
  struct Case {
    const char* what;
    std::vector<Span> took;
    std::vector<Span> failed;
    Span item;
    O outcome;
  };
  // Spans are half open and count bits. Written needs the taken spans together to cover the whole
  // item, in whatever order they came: 16 to 32 and 0 to 16 cover 0 to 32. An item taken only in
  // part is Failed even when no request was refused, because the peer then holds a mix of old and
  // new bits. The NotSent item is touched by neither list.
  const std::vector<Case> cases = {
      {"inside one request taken", {{0, 16}}, {{16, 32}}, {8, 16}, O::Written},
      {"its words taken in reverse order (swapped on the wire)", {{16, 32}, {0, 16}}, {{32, 48}}, {0, 32}, O::Written},
      {"across a request taken and the one refused", {{0, 16}}, {{16, 32}}, {8, 24}, O::Failed},
      {"in part in a request taken, the rest never sent", {{0, 16}}, {}, {8, 24}, O::Failed},
      {"after the request refused", {{0, 16}}, {{16, 32}}, {32, 48}, O::NotSent},
  };
  for (const auto& c : cases) {
    BlockProgress progress;
    for (const auto& [first, end] : c.took) progress.took(first, end);
    for (const auto& [first, end] : c.failed) progress.failed(first, end);
    EXPECT_EQ(progress.of(c.item.first, c.item.second), c.outcome) << c.what;
  }
}

TEST(PollerWrite, PartialVariablesChangeOnlyTheirBits) {
  struct Case {
    const char* what;
    TVar var;
    JsonValue value;
    Bytes before, after;
  };
  // 0xABC at bit 4 is 0xABC0; byte 0 keeps its low F, which gives 0xABCF, stored low byte first as
  // CF AB. The shorter text puts one zero byte after its letters, and the fourth byte keeps its 4.
  const std::vector<Case> cases = {
      {"4 bits at bit 2", var("n", 0, 4, "UInt8", 2), 0xF, {0b1100'0011}, {0b1111'1111}},
      {"4 bits at bit 2, cleared", var("n", 0, 4, "UInt8", 2), 0, {0xFF}, {0b1100'0011}},
      {"12 bits at bit 4 over two bytes", var("n", 0, 12, "UInt16 LittleEndian", 4), 0xABC, {0x0F, 0x00}, {0xCF, 0xAB}},
      {"a longer text is cut", var("s", 0, 16, "UTF-8"), "hello", {0, 0, 9}, {'h', 'e', 9}},
      {"a shorter text leaves the rest", var("s", 0, 32, "UTF-8"), "ab", {1, 2, 3, 4}, {'a', 'b', 0, 4}},
  };
  for (const auto& c : cases) {
    Bytes image = c.before;
    ASSERT_TRUE(set_var(c.var, c.var.offset, c.var.bit, 0, c.value, image, Endian::Little)) << c.what;
    EXPECT_EQ(image, c.after) << c.what;
  }
  Bytes buf = {0xFF, 0x00};
  // Bits 6 to 9 take the source bits 0, 1, 1, 0 from the lowest up: bit 6 is cleared, bit 7 stays
  // set, bit 8 is set and bit 9 stays clear.
  insert_bits(buf, 6, 4, Bytes{0b0110});
  EXPECT_EQ(buf, (Bytes{0b1011'1111, 0b01})) << "bits beyond the buffer are skipped, source bits counted from bit 0";
  // Only bits 14 and 15 lie inside the two bytes, so byte 1 gains 0xC0 and the other six source
  // bits are dropped.
  insert_bits(buf, 14, 8, Bytes{0xFF});
  EXPECT_EQ(buf, (Bytes{0b1011'1111, 0b1100'0001}));
}

// The rest of a register comes from the last read, else from what was
// composed before, even when that write failed.
TEST(PollerWrite, WiderUnitsFillFromReadThenShadow) {
  FakeMemory mem;
  auto& m = mem.area(1);
  m[0] = 0x11, m[1] = 0x22, m[2] = 0x33, m[3] = 0x44;
  // lo and hi are the two halves of the register at 0; r1 is the second byte of the one at 2,
  // whose first byte has no variable.
  VarPoller<TRegProtocol> poller(TRegProtocol{}, {var("lo", 0), var("hi", 1), var("r1", 3)});

  // No read yet: the other half of the register is unknown and goes out as 0.
  ASSERT_TRUE(poller.write_pending_now(mem.writer(), {{"hi", 0xBB}}));
  EXPECT_EQ(mem.writes.back(), (Write{1, 0, {0x00, 0xBB}}));

  // The refused image is {0xAA, 0xBB}. The next write of hi alone takes 0xAA from what the poller
  // kept, while the memory itself still has 0 in that byte.
  mem.fail_writes = true;
  EXPECT_FALSE(poller.write_pending_now(mem.writer(), {{"lo", 0xAA}}));
  // The first argument counts areas from 0, so 0 stands for area 1 here.
  EXPECT_EQ(poller.written_byte(0, 0), std::optional<std::uint8_t>(0xAA)) << "the shadow keeps what was meant";
  mem.fail_writes = false;
  ASSERT_TRUE(poller.write_pending_now(mem.writer(), {{"hi", 0xCC}}));
  EXPECT_EQ(mem.writes.back(), (Write{1, 0, {0xAA, 0xCC}})) << "the failed write's byte from the shadow";

  // Changed without the poller, so only a fresh read can supply 0x55. That read spans bytes 0 to 3
  // and so also brings 0x33 from byte 2, where no variable lies.
  m[0] = 0x55;
  poller.poll_now(mem.reader());
  ASSERT_TRUE(poller.write_pending_now(mem.writer(), {{"hi", 0xDD}, {"r1", 0xEE}}));
  EXPECT_EQ(mem.writes[mem.writes.size() - 2], (Write{1, 0, {0x55, 0xDD}})) << "the read wins over the shadow";
  EXPECT_EQ(mem.writes.back(), (Write{1, 2, {0x33, 0xEE}}));
}

// A driver can tell that a register would go out with unknown bytes, read it,
// and compose the write over the fresh bytes.
TEST(PollerWrite, UnknownBytesCanBeReadFirst) {
  FakeMemory mem;
  mem.area(1)[0] = 0x11;
  VarPoller<TRegProtocol> poller(TRegProtocol{}, {var("lo", 0), var("hi", 1), var("bit", 3, 1, "x", 2)});
  // hi and lo fill bytes 0 and 1 together. Byte 2 is a hole, so the bit in byte 3 gets its own
  // block, aligned down to start 2.
  auto plan = poller.plan_writes({{"hi", 0xBB}, {"lo", 0xAA}, {"bit", true}});
  ASSERT_EQ(plan.blocks.size(), 2u);
  EXPECT_TRUE(poller.fully_known(plan, 0)) << "both bytes of the register are written";
  EXPECT_FALSE(poller.fully_known(plan, 1)) << "byte 2 and 7 bits of byte 3 are unknown";
  // Setting bit 2 in the fresh 0x40 gives 0x44; 0x33 passes through unchanged.
  auto image = poller.compose(plan, 1, Bytes{0x33, 0x40});
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, (Bytes{0x33, 0x44}));

  poller.poll_now(mem.reader());
  plan = poller.plan_writes({{"hi", 0xBB}});
  EXPECT_TRUE(poller.fully_known(plan, 0)) << "the read shows the other half";
}

// A read image older than an accepted write must not undo it: after a failed
// read, two writes to bits of one byte keep each other.
TEST(PollerWrite, AcceptedWritesWinOverOlderReads) {
  FakeMemory mem;
  VarPoller<TProtocol> poller(TProtocol{}, {var("b0", 0, 1, "x", 0), var("b1", 0, 1, "x", 1)});
  // Leaves a read image with 0 in byte 0. The next read fails, so this image is older than the
  // accepted write of b0, and composing b1 over it alone would send 0b10 and clear bit 0.
  poller.poll_now(mem.reader());
  mem.fail_reads.push_back({1, 0});
  ASSERT_TRUE(poller.write_pending_now(mem.writer(), {{"b0", true}}));
  poller.poll_now(mem.reader());
  ASSERT_TRUE(poller.write_pending_now(mem.writer(), {{"b1", true}}));
  EXPECT_EQ(mem.area(1)[0], 0b11);

  // A refused write in between does not demote what the memory accepted
  // before it: the next write still starts from the accepted bits.
  VarPoller<TProtocol> again(TProtocol{}, {var("b0", 0, 1, "x", 0), var("b1", 0, 1, "x", 1), var("b2", 0, 1, "x", 2)});
  // Undoes what the first half left behind, so that the new poller starts from a successful read
  // of 0.
  mem.fail_reads.clear();
  mem.area(1)[0] = 0;
  again.poll_now(mem.reader());
  mem.fail_reads.push_back({1, 0});
  ASSERT_TRUE(again.write_pending_now(mem.writer(), {{"b0", true}}));
  again.poll_now(mem.reader());
  mem.fail_writes = true;
  EXPECT_FALSE(again.write_pending_now(mem.writer(), {{"b1", true}}));
  mem.fail_writes = false;
  ASSERT_TRUE(again.write_pending_now(mem.writer(), {{"b2", true}}));
  // Bit 1 is masked out: whether the refused value goes along with the next write is left open
  // here.
  EXPECT_EQ(mem.area(1)[0] & 0b101, 0b101) << "the accepted bit 0 survives the refused write";
}

TEST(PollerWrite, RawMemoryWrites) {
  FakeMemory mem;
  VarPoller<TProtocol> poller(TProtocol{}, {var("a", 0, 8, "UInt8", 0, 1), var("b", 0, 8, "UInt8", 0, 2)});
  // The index counts the poller's areas from 0, so areas 1 and 2 have the indices 0 and 1, and 2
  // is one past the last. A call with a bad index changes no counter.
  auto r = poller.write_memory_now(mem.writer(), 2, 0, Bytes{1});
  EXPECT_EQ(r.error().display(), "memory write: no area at index 2");
  EXPECT_EQ(poller.poll_stats().write.good + poller.poll_stats().write.bad, 0u);

  ASSERT_TRUE(poller.write_memory_now(mem.writer(), 1, 5, Bytes{7, 8}));
  EXPECT_EQ(mem.writes, (std::vector<Write>{{2, 5, {7, 8}}}));
  EXPECT_EQ(poller.written_byte(1, 6), std::optional<std::uint8_t>(8));
  EXPECT_TRUE(poller.memory_snapshot(label)[1].blocks.empty()) << "read images are not changed by writes";
  EXPECT_EQ(poller.poll_stats().write.good, 1u);
}

// Random variables over random memory: after a read and a batch of writes,
// every written variable reads back its value and every bit that no written
// variable covers is unchanged.
TEST(PollerWrite, RandomRoundTripsKeepUntouchedBits) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    FakeMemory mem;
    auto& m = mem.area(1);
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    // A copy, because m is a reference and the writes below change what it shows.
    const Bytes original = m;

    std::vector<TVar> vars;
    // 64 bytes hold each variable: the highest possible end is 55 * 8 + 7 + 32 = 479 bits, under
    // 512.
    std::vector<bool> covered(64 * 8, false);
    for (int i = 0; i < 12; ++i) {
      const std::uint32_t sizes[] = {1, 3, 8, 12, 16, 32};
      const std::uint32_t size = sizes[rng() % 6];
      // Whole-byte sizes start at bit 0 at least half the time; otherwise they may start at any
      // bit, and 32 bits can then spread over 5 bytes.
      const auto bit = static_cast<std::uint8_t>(size % 8 == 0 && rng() % 2 ? 0 : rng() % 8);
      const std::uint64_t offset = rng() % 56;
      const std::uint64_t first = offset * 8 + bit;
      bool clash = false;
      for (std::uint64_t p = first; p < first + size; ++p) clash = clash || covered[p];
      // Overlapping variables are dropped: with shared bits, writing one would change the value of
      // the other, and both could not read back as wanted.
      if (clash) continue;
      for (std::uint64_t p = first; p < first + size; ++p) covered[p] = true;
      vars.push_back(var("v" + std::to_string(i), offset, size,
                         size <= 8    ? "UInt8"
                         : size <= 16 ? "UInt16 LittleEndian"
                                      : "UInt32 LittleEndian",
                         bit));
    }
    const bool registers = round % 2 == 1;
    // An ASSERT that fails returns from this lambda only, so the later rounds still run.
    auto run = [&](auto protocol) {
      VarPoller<decltype(protocol)> poller(protocol, vars);
      // The read must come first. Without it the bits around a written variable are unknown and
      // would go out as 0, which the last loop would report as a change.
      poller.poll_now(mem.reader());
      std::vector<WriteItem> writes;
      std::vector<std::uint64_t> wanted(vars.size());
      std::vector<bool> written(vars.size(), false);
      for (std::size_t i = 0; i < vars.size(); ++i) {
        if (rng() % 2) continue;
        const std::uint32_t size = vars[i].bits;
        // Masked to the variable's width; the size is at most 32, so the shift stays within 64
        // bits. One bit travels as a bool, not as a number, both when written and when read back.
        const std::uint64_t v = size == 1 ? rng() % 2 : rng() & ((std::uint64_t{1} << size) - 1);
        writes.push_back({vars[i].nm, size == 1 ? JsonValue(v == 1) : JsonValue(v)});
        wanted[i] = v;
        written[i] = true;
      }
      ASSERT_TRUE(poller.write_pending_now(mem.writer(), writes));
      const auto values = poller.poll_now(mem.reader());
      Bytes expect = original;
      std::vector<bool> changed(64 * 8, false);
      for (std::size_t i = 0; i < vars.size(); ++i) {
        ASSERT_TRUE(values[i].ok) << values[i].error;
        if (!written[i]) continue;
        const JsonValue want = vars[i].bits == 1 ? JsonValue(wanted[i] == 1) : JsonValue(wanted[i]);
        ASSERT_EQ(values[i].value, want) << vars[i].nm << " round " << round;
        const std::uint64_t first = vars[i].offset * 8 + vars[i].bit;
        for (std::uint64_t p = first; p < first + vars[i].bits; ++p) changed[p] = true;
      }
      // changed marks only what this batch wrote, so variables that were not written must keep
      // their bits too.
      for (std::uint64_t p = 0; p < 64 * 8; ++p) {
        if (changed[p]) continue;
        ASSERT_EQ((m[p / 8] >> (p % 8)) & 1, (original[p / 8] >> (p % 8)) & 1)
            << "bit " << p << " changed though no write covers it, round " << round;
      }
    };
    if (registers) {
      run(TRegProtocol{});
    } else {
      run(TProtocol{});
    }
  }
}

}  // namespace
}  // namespace korvidane::core::test
