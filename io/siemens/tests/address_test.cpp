// Variable addresses and the block plan.

#include <gtest/gtest.h>

#include "io/siemens/address.hpp"

namespace korvidane::io::siemens {
namespace {

// The defaults make a 16-bit integer, so most cases only have to give a position.
core::Variable var(std::string name, core::VariableParameters params, std::uint32_t bits = 16,
                   std::string type = "Int16") {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.size_in_bits = bits;
  v.parameters = std::move(params);
  return v;
}

TEST(S7Address, ParsesOrLeavesOut) {
  struct Case {
    core::VariableParameters params;
    bool kept;
    std::uint8_t area;
    std::uint16_t db, byte;
    std::uint8_t bit;
  };
  // The rejected rows each break one rule: area names are case-sensitive, an address must fit 16
  // bits without being negative, and both area and address must be present. A leading plus sign is
  // accepted.
  const Case cases[] = {
      {{{"SiemensDataType", "DataBlock"}, {"SiemensDb", "5"}, {"SiemensAddress", "+12"}, {"SiemensBit", "3"}},
       true,
       0x84,
       5,
       12,
       3},
      {{{"SiemensDataType", "datablock"}, {"SiemensAddress", "1"}}, false, 0, 0, 0, 0},
      {{{"SiemensDataType", "InstanceDataBlock"}, {"SiemensDb", "7"}, {"SiemensAddress", "0"}}, true, 0x85, 7, 0, 0},
      {{{"SiemensDataType", "Memory"}, {"SiemensAddress", "70000"}}, false, 0, 0, 0, 0},
      {{{"SiemensDataType", "Memory"}, {"SiemensAddress", "-1"}}, false, 0, 0, 0, 0},
      {{{"SiemensDataType", "Memory"}}, false, 0, 0, 0, 0},
      {{{"SiemensAddress", "1"}}, false, 0, 0, 0, 0},
      // A bit that is no number reads as 0; a missing DB as 0.
      {{{"SiemensDataType", "Memory"}, {"SiemensAddress", "4"}, {"SiemensBit", "x"}}, true, 0x83, 0, 4, 0},
      {{{"SiemensDataType", "Counter"}, {"SiemensAddress", "3"}}, true, 0x1C, 0, 3, 0},
  };
  for (const auto& c : cases) {
    auto a = S7Address::from_variable(var("v", c.params));
    ASSERT_EQ(a.has_value(), c.kept);
    // A rejected variable has no fields to compare, so the zeros in those rows are only fillers.
    if (!a) continue;
    EXPECT_EQ(a->area, c.area);
    EXPECT_EQ(a->db, c.db);
    EXPECT_EQ(a->byte_address, c.byte);
    EXPECT_EQ(a->bit, c.bit);
  }
  // Compares just the 15 characters of the fixed start, leaving the rest of the message free to
  // change.
  EXPECT_EQ(parse_s7_area("Bogus").error().substr(0, 15), "unknown variant");
}

TEST(S7Address, CpuTypeAndTsap) {
  EXPECT_EQ(parse_cpu_type("S7300"), CpuType::S7300);
  // Only the exact spelling is recognised, and other text falls back to S71500 instead of failing.
  EXPECT_EQ(parse_cpu_type("S7-300"), CpuType::S71500);
  EXPECT_EQ(parse_cpu_type(""), CpuType::S71500);
  EXPECT_EQ(destination_tsap(CpuType::S71500, 0, 1), (std::vector<std::uint8_t>{0x01, 0x01}));
  // The second byte is rack times 32 plus slot: 1 * 32 + 2 = 34, or 0x22.
  EXPECT_EQ(destination_tsap(CpuType::S7300, 1, 2), (std::vector<std::uint8_t>{0x01, 0x22}));
  // Rack 8 would need 8 * 32 = 256, which does not fit the byte and leaves 0x00.
  EXPECT_EQ(destination_tsap(CpuType::S7400, 8, 0), (std::vector<std::uint8_t>{0x01, 0x00}));
  // This type has a fixed TSAP, so rack 3 and slot 4 leave no trace in it.
  EXPECT_EQ(destination_tsap(CpuType::S7200, 3, 4), (std::vector<std::uint8_t>{0x10, 0x00}));
  EXPECT_EQ(destination_tsap(CpuType::Logo0BA8, 0, 0), (std::vector<std::uint8_t>{0x01, 0x02}));
  EXPECT_EQ(destination_tsap(CpuType::S7200Smart, 0, 0), (std::vector<std::uint8_t>{0x03, 0x00}));
}

struct Block {
  std::string key;
  std::uint64_t start, len;
  bool operator==(const Block&) const = default;
};

// Returns the blocks in the order they would be read, so the comparisons below check the order as
// well as the ranges.
std::vector<Block> plan_of(const std::vector<core::Variable>& vars) {
  auto poller = build_s7_plan(parse_s7_variables(vars));
  std::vector<Block> out;
  // The label names a DB number only for data blocks. Two memory blocks planned under different DB
  // numbers therefore look alike here, though they are kept apart.
  for (const auto& r : poller.read_requests()) out.push_back({s7_key_label(r.key), r.start, r.len});
  return out;
}

core::VariableParameters at(const char* area, const char* addr, const char* db = "1", const char* bit = "0") {
  return {{"SiemensDataType", area}, {"SiemensAddress", addr}, {"SiemensDb", db}, {"SiemensBit", bit}};
}

// Ranges are given in bytes whatever the area: counter 3 starts at byte 6, and counters 3 and 4
// together make 4 bytes. The plan joins neighbours only while both the gap between them and the
// length of the whole block stay within their limits.
TEST(S7Plan, SpanGapKeysAndElements) {
  // Span: a chain of words 8 bytes apart stays in one block up to byte 199;
  // the word at 200 starts the next.
  std::vector<core::Variable> chain;
  // The last word starts at 192 and takes 2 bytes, so the block is 194 long.
  for (int a = 0; a <= 192; a += 8) chain.push_back(var("w", at("DataBlock", std::to_string(a).c_str())));
  EXPECT_EQ(plan_of(chain), (std::vector<Block>{{"DB1", 0, 194}}));
  // The gap before this word is the same 6 bytes as between the others, so it is the length of the
  // block that forces the split.
  chain.push_back(var("w", at("DataBlock", "200")));
  EXPECT_EQ(plan_of(chain), (std::vector<Block>{{"DB1", 0, 194}, {"DB1", 200, 2}}));
  // Gap between bools: 10 and 20 apart, 10 and 19 together.
  EXPECT_EQ(plan_of({var("a", at("Memory", "10"), 1, "Bool"), var("b", at("Memory", "20"), 1, "Bool")}),
            (std::vector<Block>{{"Memory", 10, 1}, {"Memory", 20, 1}}));
  // Bytes 11 to 18 lie unused between the two, 8 in all, and are read along: 10 to 19 makes 10
  // bytes. In the pair above, 9 unused bytes are too many.
  EXPECT_EQ(plan_of({var("a", at("Memory", "10"), 1, "Bool"), var("b", at("Memory", "19"), 1, "Bool")}),
            (std::vector<Block>{{"Memory", 10, 10}}));
  // Areas and DB numbers key the blocks apart; groups keep first-occurrence order.
  EXPECT_EQ(plan_of({var("a", at("Memory", "0", "1")), var("b", at("DataBlock", "0", "5")),
                     var("c", at("Memory", "0", "2")), var("d", at("InstanceDataBlock", "0", "7"))}),
            (std::vector<Block>{{"Memory", 0, 2}, {"DB5", 0, 2}, {"Memory", 0, 2}, {"DI7", 0, 2}}));
  // Bit 12 of byte 10 is bit 4 of byte 11.
  EXPECT_EQ(plan_of({var("a", at("Memory", "10", "0", "12"), 1, "Bool")}), (std::vector<Block>{{"Memory", 11, 1}}));
  // Counters hold 2 bytes per element: counters 3 and 4 do not overlap.
  EXPECT_EQ(plan_of({var("c3", at("Counter", "3")), var("c4", at("Counter", "4"))}),
            (std::vector<Block>{{"Counter", 6, 4}}));
}

}  // namespace
}  // namespace korvidane::io::siemens
