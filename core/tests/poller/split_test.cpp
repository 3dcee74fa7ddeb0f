/*
 * Checks how build_requests turns a list of variables into blocks to read or write. The split
 * helper flattens each request to an area, a start, a length and the list positions of its
 * variables, so that a whole plan compares with one equality. Tables of hand-worked plans fix the
 * span, gap, alignment and hole rules, and a protocol that splits an area itself is tried next. A
 * random test then checks the same rules as properties, without predicting the plan.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/split.hpp"
#include "core/tests/poller/test_protocols.hpp"

namespace korvidane::core::test {
namespace {

struct Block {
  int area;
  std::uint64_t start, len;
  std::vector<std::size_t> indices;
  friend bool operator==(const Block&, const Block&) = default;
};

// googletest prints a mismatched plan through this operator; without it a failure would show only
// the raw bytes of a Block.
std::ostream& operator<<(std::ostream& os, const Block& b) {
  os << "{area " << b.area << " start " << b.start << " len " << b.len << " vars";
  for (auto i : b.indices) os << ' ' << i;
  return os << '}';
}

template <class P>
std::vector<Block> split(const P& p, const std::vector<TVar>& vars, bool write = false) {
  std::vector<Block> out;
  for (auto& r : build_requests(p, std::span<const TVar>(vars), write)) {
    Block b{r.key.first, r.start, r.len, {}};
    // Positions in the list passed in, unplaced variables counted, so {0, 2} means that entry 1
    // got no block.
    for (auto& k : r.vars) b.indices.push_back(k.index);
    out.push_back(b);
  }
  return out;
}

struct SplitCase {
  const char* what;
  std::vector<TVar> vars;
  std::vector<Block> blocks;
  // Same default as TProtocol. The span cases raise it to 1000 so that only the 200-byte span can
  // cut: after a key at 0, one at 199 joins and one at 200 starts a new block.
  std::int64_t gap = 10;
};

TEST(Split, ReadPlans) {
  TVar unplaced = var("x", 0);
  unplaced.placed = false;
  // The gap runs from the previous offset plus its whole bytes (bits / 8, rounded down) to the
  // next offset, and reaching the limit cuts. In the worked example c gives 12 - (2 + 4) = 6 and d
  // gives 26 - (12 + 4) = 10. A block's length rounds up instead and counts the start bit: 2 bits
  // at bit 7 end after 9 bits, so they take 2 bytes.
  const std::vector<SplitCase> cases = {
      {"empty list", {}, {}},
      {"nothing placed", {unplaced, unplaced}, {}},
      {"worked example: gap 6 joins, gap 10 cuts",
       {var("a", 0, 16), var("b", 2, 32), var("c", 12, 32), var("d", 26, 8)},
       {{1, 0, 16, {0, 1, 2}}, {1, 26, 1, {3}}}},
      {"unplaced variable is in no block", {var("a", 0), unplaced, var("b", 1)}, {{1, 0, 2, {0, 2}}}},
      {"same offset and bit keep list order", {var("a", 4), var("b", 2), var("c", 4)}, {{1, 2, 3, {1, 0, 2}}}},
      {"key exactly max span past the first cuts",
       {var("a", 0), var("b", 100), var("c", 200)},
       {{1, 0, 101, {0, 1}}, {1, 200, 1, {2}}},
       1000},
      {"one byte less than max span joins, last variable may reach past it",
       {var("a", 0), var("b", 100), var("c", 199, 32)},
       {{1, 0, 203, {0, 1, 2}}},
       1000},
      {"gap max-1 joins", {var("a", 0), var("b", 10)}, {{1, 0, 11, {0, 1}}}},
      {"1-bit variable counts 0 bytes in the gap test",
       {var("a", 0, 1), var("b", 10)},
       {{1, 0, 1, {0}}, {1, 10, 1, {1}}}},
      {"12-bit variable counts 1 byte", {var("a", 0, 12), var("b", 10)}, {{1, 0, 11, {0, 1}}}},
      {"overlapping variable never cuts by gap; the gap counts from the previous key only",
       {var("a", 0, 128), var("b", 3), var("c", 12), var("d", 23)},
       {{1, 0, 16, {0, 1, 2}}, {1, 23, 1, {3}}}},
      {"2-bit variable at bit 7 ends two bytes on", {var("a", 5, 2, "x", 7)}, {{1, 5, 2, {0}}}},
      {"different areas never share a block, groups in first-seen order",
       {var("a", 0, 8, "UInt8", 0, 2), var("b", 0, 8, "UInt8", 0, 1), var("c", 1, 8, "UInt8", 0, 2)},
       {{2, 0, 2, {0, 2}}, {1, 0, 1, {1}}}},
      {"a variable needing more than 1 MiB is in no block",
       {var("big", 0, 8u * (1u << 20) + 1), var("ok", 3)},
       {{1, 3, 1, {1}}}},
      {"a variable reaching past the address space is in no block",
       {var("end", UINT64_MAX, 16), var("ok", 3)},
       {{1, 3, 1, {1}}}},
  };
  for (const auto& c : cases) {
    TProtocol p;
    p.gap = c.gap;
    EXPECT_EQ(split(p, c.vars), c.blocks) << c.what;
  }
}

TEST(Split, RegisterAlignment) {
  // 32 bits at 3 are start 3 length 4; moving the start down gives 2 and 5, and the odd length
  // then grows to 6. With 24 bits the moved block is 2 and 4, already even.
  const std::vector<SplitCase> cases = {
      {"bytes 3..7 become start 2 length 6", {var("a", 3, 32)}, {{1, 2, 6, {0}}}},
      {"bytes 3..6 become start 2 length 4", {var("a", 3, 24)}, {{1, 2, 4, {0}}}},
      {"even start, odd length grows", {var("a", 4, 8)}, {{1, 4, 2, {0}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(TRegProtocol{}, c.vars), c.blocks) << c.what;
}

TEST(Split, WriteBlocksNeverBridgeHoles) {
  // A read would join the first pair, since 4 - (0 + 2) = 2 is under the gap limit of 10; a write
  // must not, because bytes 2 and 3 belong to no written variable.
  const std::vector<SplitCase> cases = {
      {"16-bit variables at 0 and 4 go out as two blocks",
       {var("a", 0, 16), var("b", 4, 16)},
       {{1, 0, 2, {0}}, {1, 4, 2, {1}}}},
      {"adjacent variables share a block", {var("a", 0, 16), var("b", 2, 16)}, {{1, 0, 4, {0, 1}}}},
      {"bits of one byte share a block", {var("a", 7, 1, "x", 2), var("b", 7, 1, "x", 6)}, {{1, 7, 1, {0, 1}}}},
      {"12-bit variable reaches into its second byte", {var("a", 0, 12), var("b", 2, 8)}, {{1, 0, 3, {0, 1}}}},
      {"the same variable twice", {var("a", 6, 16), var("a", 6, 16)}, {{1, 6, 2, {0, 1}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(TProtocol{}, c.vars, true), c.blocks) << c.what;

  // Aligned to registers, the two written bytes 1 and 3 stay in separate
  // registers: the hole between them (byte 2) is never written.
  EXPECT_EQ(split(TRegProtocol{}, {var("a", 1), var("b", 3)}, true),
            (std::vector<Block>{{1, 0, 2, {0}}, {1, 2, 2, {1}}}));
}

TEST(Split, WriteLimitsComeFromTheProtocol) {
  TProtocol p;
  // Only the write limits shrink, so one list gives two plans. c starts 4 bytes after the block's
  // first key, which reaches write_span and cuts; the read plan still has a span of 200.
  p.write_span = 4;
  p.write_gap = 2;
  std::vector<TVar> vars = {var("a", 0, 16), var("b", 2, 16), var("c", 4, 16)};
  EXPECT_EQ(split(p, vars, true), (std::vector<Block>{{1, 0, 4, {0, 1}}, {1, 4, 2, {2}}}));
  EXPECT_EQ(split(p, vars, false), (std::vector<Block>{{1, 0, 6, {0, 1, 2}}}));
}

// A protocol that splits area 2 itself: reads one block per variable, writes
// one block for the whole area.
struct TStrict : TProtocol {
  // The return value tells who plans the area: false leaves it to the general rules, as for area 1
  // here, and true lets the blocks put in out stand.
  bool strict_split(const Key& key, std::span<const VarKey> keys, std::span<const Var> vars, bool write,
                    std::vector<VarRequest<Key>>& out) const {
    if (key.first != 2) return false;
    if (write) {
      out.push_back({key, {keys.begin(), keys.end()}, 0, 100});
    } else {
      // k.index points into the whole variable list, not into keys.
      for (const VarKey& k : keys) out.push_back({key, {k}, k.offset, vars[k.index].bits / 8});
    }
    return true;
  }
};

TEST(Split, ProtocolMaySplitAnAreaItself) {
  const std::vector<TVar> vars = {var("a", 0, 8, "UInt8", 0, 2), var("b", 0), var("c", 5, 8, "UInt8", 0, 2)};
  EXPECT_EQ(split(TStrict{}, vars), (std::vector<Block>{{2, 0, 1, {0}}, {2, 5, 1, {2}}, {1, 0, 1, {1}}}));
  EXPECT_EQ(split(TStrict{}, vars, true), (std::vector<Block>{{2, 0, 100, {0, 2}}, {1, 0, 1, {1}}}));
}

// Random plans: every placed variable lies whole in exactly one block of its
// area; keys are sorted within blocks; blocks of one area ascend; each cut is
// forced by a limit and no block breaks one; write blocks have no holes.
TEST(Split, RandomizedProperties) {
  std::mt19937_64 rng(20261216);
  for (int round = 0; round < 400; ++round) {
    TProtocol p;
    // The write limits equal the read ones, which leaves the rule about holes as the only
    // difference between the two kinds of round.
    p.span = 1 + rng() % 300;
    p.gap = static_cast<std::int64_t>(rng() % 40);
    p.write_span = p.span;
    p.write_gap = p.gap;
    const bool write = round % 2 == 1;
    const std::size_t n = rng() % 60;
    std::vector<TVar> vars;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t sizes[] = {1, 2, 4, 8, 12, 16, 32, 64, 80};
      TVar v = var("v" + std::to_string(i), rng() % 600, sizes[rng() % 9], "UInt8",
                   static_cast<std::uint8_t>(rng() % 8), 1 + static_cast<int>(rng() % 3));
      v.placed = rng() % 10 != 0;
      vars.push_back(v);
    }
    auto reqs = build_requests(p, std::span<const TVar>(vars), write);

    std::vector<int> seen(n, 0);
    std::vector<int> area_order;
    for (std::size_t b = 0; b < reqs.size(); ++b) {
      const auto& r = reqs[b];
      ASSERT_FALSE(r.vars.empty());
      // A change of area opens a new group; meeting an area already in the list would mean that
      // its blocks were not kept together.
      if (area_order.empty() || area_order.back() != r.key.first) {
        for (int a : area_order) ASSERT_NE(a, r.key.first) << "areas interleave";
        area_order.push_back(r.key.first);
      }
      std::uint64_t reach = r.start;
      for (std::size_t i = 0; i < r.vars.size(); ++i) {
        const VarKey& k = r.vars[i];
        const TVar& v = vars[k.index];
        ++seen[k.index];
        ASSERT_EQ(v.area, r.key.first);
        ASSERT_EQ(k.offset, v.offset);
        ASSERT_GE(k.offset, r.start);
        ASSERT_LE(k.offset + var_span_bytes(k.bit, v.bits), r.start + r.len);
        // Limits where a variable starts, not where it ends, so the last one may reach past the
        // span.
        ASSERT_LT(k.offset - r.start, p.span) << "span limit broken";
        if (i > 0) {
          const VarKey& prev = r.vars[i - 1];
          ASSERT_TRUE(prev.offset < k.offset || (prev.offset == k.offset && prev.bit < k.bit) ||
                      (prev.offset == k.offset && prev.bit == k.bit && prev.index < k.index));
          // The unsigned difference wraps when k starts inside prev, and the cast makes it
          // negative: 3 - (0 + 16) becomes -13, below each gap limit drawn here.
          const auto gap = static_cast<std::int64_t>(k.offset - (prev.offset + vars[prev.index].bits / 8));
          ASSERT_LT(gap, p.gap) << "gap limit broken";
          if (write) {
            ASSERT_LE(k.offset, reach) << "write block bridges a hole";
          }
        }
        reach = std::max(reach, k.offset + var_span_bytes(k.bit, v.bits));
      }
      ASSERT_EQ(reach, r.start + r.len) << "block longer than its variables";
      if (b + 1 < reqs.size() && reqs[b + 1].key == r.key) {
        const auto& next = reqs[b + 1];
        ASSERT_GE(next.start, r.start);
        // The cut before the next block had a reason.
        const VarKey& first = r.vars.front();
        const VarKey& last = r.vars.back();
        const VarKey& k = next.vars.front();
        const auto gap = static_cast<std::int64_t>(k.offset - (last.offset + vars[last.index].bits / 8));
        // Without this check a splitter that gave each variable a block of its own would pass the
        // rest of the test.
        ASSERT_TRUE(k.offset - first.offset >= p.span || gap >= p.gap || (write && k.offset > reach));
      }
    }
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], vars[i].placed ? 1 : 0) << "variable " << i;
  }
}

}  // namespace
}  // namespace korvidane::core::test
