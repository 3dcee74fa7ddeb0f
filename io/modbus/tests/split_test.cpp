/*
 * Follows Modbus variables from their text parameters to the requests that read or write them.
 * parse_modbus_address and modbus_variables_from_defs produce the variables, image_place turns an
 * address into a byte and bit of the area's image, and modbus_split packs variables into blocks.
 * Blocks are measured in image bytes while requests count registers or coils, so the helpers
 * convert blocks with block_request before comparing them. Both read and write plans are checked
 * against their own size limits.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "io/modbus/poll_plan.hpp"
#include "io/modbus/split.hpp"

using namespace korvidane::io::modbus;

namespace {

// Builds a variable without going through the parser. The defaults describe one whole register of
// slave 1; tests vary the width through bits alone, and type_name stays the same. The name serves
// failure messages and is not unique, since slave and bit are not part of it.
ModbusVariable var(ModbusArea area, std::uint16_t address, std::uint32_t bits = 16, std::uint8_t slave = 1,
                   std::uint8_t bit = 0) {
  ModbusVariable v;
  v.name = std::string(area_name(area)) + std::to_string(address);
  v.type_name = "UInt16";
  v.size_in_bits = bits;
  v.address = address;
  v.area = area;
  v.slave = slave;
  v.bit = bit;
  return v;
}

// Counted in registers or coils, not in image bytes.
struct Req {
  std::uint16_t start, quantity;
};

std::vector<Req> requests(const std::vector<ModbusBlock>& blocks) {
  std::vector<Req> out;
  for (const auto& b : blocks) {
    auto r = block_request(b);
    out.push_back({r.start, r.quantity});
  }
  return out;
}

// The size check must come first because the loop indexes both vectors. A failed ASSERT leaves
// only this helper, so the calling test carries on with its next checks.
void expect_requests(const std::vector<ModbusBlock>& blocks, std::vector<Req> want) {
  auto got = requests(blocks);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].start, want[i].start) << "block " << i;
    EXPECT_EQ(got[i].quantity, want[i].quantity) << "block " << i;
  }
}

}  // namespace

TEST(ModbusAddress, Parsing) {
  using P = std::map<std::string, std::string, std::less<>>;
  // Rows with kept false leave the remaining fields zero; the loop never compares them.
  struct Case {
    P params;
    bool kept;
    std::uint8_t slave;
    std::uint16_t address;
    std::uint8_t bit;
  };
  // A bad area or address drops the variable, but a bad slave id or bit only falls back to its
  // default: slave "256" does not fit and becomes 1, bit "x" becomes 0. A leading plus is
  // accepted, a leading space is not, and area names are case-sensitive.
  const Case cases[] = {
      {{{"ModbusArea", "HoldingRegister"}, {"ModbusAddress", "10"}}, true, 1, 10, 0},
      {{{"ModbusArea", "Coil"}, {"ModbusAddress", "65535"}, {"ModbusSlaveId", "abc"}}, true, 1, 65535, 0},
      {{{"ModbusArea", "Coil"}, {"ModbusAddress", "+3"}, {"ModbusSlaveId", "256"}}, true, 1, 3, 0},
      {{{"ModbusArea", "Coil"}, {"ModbusAddress", "3"}, {"ModbusSlaveId", "+7"}}, true, 7, 3, 0},
      {{{"ModbusArea", "Coil"}, {"ModbusAddress", "3"}, {"ModbusSlaveId", " 7"}}, true, 1, 3, 0},
      {{{"ModbusArea", "InputRegister"}, {"ModbusAddress", "3"}, {"ModbusBit", "40"}}, true, 1, 3, 40},
      {{{"ModbusArea", "InputRegister"}, {"ModbusAddress", "3"}, {"ModbusBit", "x"}}, true, 1, 3, 0},
      {{{"ModbusArea", "Coil"}, {"ModbusAddress", "65536"}}, false},
      {{{"ModbusArea", "Coil"}, {"ModbusAddress", "-1"}}, false},
      {{{"ModbusArea", "Coil"}, {"ModbusAddress", "0x10"}}, false},
      {{{"ModbusArea", "Coil"}, {"ModbusAddress", ""}}, false},
      {{{"ModbusArea", "Coil"}, {"ModbusAddress", "+"}}, false},
      {{{"ModbusAddress", "1"}}, false},
      {{{"ModbusArea", "coil"}, {"ModbusAddress", "1"}}, false},
      {{{"ModbusArea", "Coil"}}, false},
  };
  for (const auto& c : cases) {
    auto v = parse_modbus_address("v", "UInt16", 16, c.params);
    ASSERT_EQ(v.has_value(), c.kept);
    if (!v) continue;
    EXPECT_EQ(v->slave, c.slave);
    EXPECT_EQ(v->address, c.address);
    EXPECT_EQ(v->bit, c.bit);
  }
}

// A variable the driver cannot address stays in the list with the reason and
// takes no place in any block.
TEST(ModbusAddress, UnaddressableVariablesStayWithTheirReason) {
  using korvidane::core::LeftOutVariable;
  using korvidane::core::Variable;
  // The misspelt key in the third entry is deliberate: an unknown key is reported as a missing
  // address.
  const std::vector<Variable> defs = {
      {"good", "ushort", 16, true, "", {{"ModbusArea", "HoldingRegister"}, {"ModbusAddress", "5"}}},
      {"far", "ushort", 16, true, "", {{"ModbusArea", "HoldingRegister"}, {"ModbusAddress", "70000"}}},
      {"typo", "ushort", 16, true, "", {{"ModbusArea", "HoldingRegister"}, {"ModbusAdress", "6"}}},
      {"area", "ushort", 16, true, "", {{"ModbusArea", "Holding"}, {"ModbusAddress", "6"}}},
  };
  auto poller = make_poller(modbus_variables_from_defs(defs), true, false);
  ASSERT_EQ(poller.vars().size(), 4u);
  ASSERT_EQ(poller.read_requests().size(), 1u);
  // The start is an image byte, not a register: register 5 begins at byte 10.
  EXPECT_EQ(poller.read_requests()[0].start, 10u) << "only the good variable's register is read";
  EXPECT_EQ(poller.left_out(),
            (std::vector<LeftOutVariable>{
                {"far", "ModbusAddress '70000' is not a number from 0 to 65535"},
                {"typo", "no ModbusAddress parameter"},
                {"area", "ModbusArea 'Holding' is not Coil, DiscreteInput, HoldingRegister or InputRegister"}}));
}

TEST(ModbusAddress, ImagePlaces) {
  struct Case {
    ModbusVariable v;
    std::uint64_t offset;
    std::uint8_t bit;
  };
  // Coils sit eight to a byte, so coil 13 is byte 1, bit 5. Registers take two bytes, low byte
  // first, and the bit number counts on from there: bit 9 of register 10 is byte 20 + 1, bit 1.
  // Bit 40 runs past the register, two registers and 8 bits further on.
  const Case cases[] = {
      {var(ModbusArea::Coil, 13, 1), 1, 5},
      {var(ModbusArea::HoldingRegister, 10, 1, 1, 3), 20, 3},
      {var(ModbusArea::HoldingRegister, 10, 1, 1, 9), 21, 1},
      {var(ModbusArea::HoldingRegister, 7, 1, 1, 40), 2 * 9 + 1, 0},  // register a + 2, bit 8
      {var(ModbusArea::DiscreteInput, 7, 1, 1, 9), 0, 7},             // ModbusBit plays no part
  };
  for (const auto& c : cases) {
    auto p = image_place(c.v);
    EXPECT_EQ(p.offset, c.offset) << c.v.name;
    EXPECT_EQ(p.bit, c.bit) << c.v.name;
  }
}

TEST(ModbusSplit, ReadPlans) {
  using A = ModbusArea;
  struct Case {
    const char* name;
    std::vector<ModbusVariable> vars;
    bool optimize;
    std::vector<Req> want;
  };
  std::vector<ModbusVariable> regs126, coils2001;
  // 126 registers and 2001 coils are each one more than a single read may carry, so both lists
  // must split.
  for (std::uint16_t i = 0; i < 126; ++i) regs126.push_back(var(A::HoldingRegister, i));
  for (std::uint16_t i = 0; i < 2001; ++i) coils2001.push_back(var(A::Coil, i, 1));
  // Starts 4 registers apart (no gap cut) and a last variable of 10 registers at 120:
  // the start-to-start span alone would let the block reach register 130.
  std::vector<ModbusVariable> spaced;
  for (std::uint16_t i = 0; i <= 116; i += 4) spaced.push_back(var(A::HoldingRegister, i));
  spaced.push_back(var(A::HoldingRegister, 120, 160));
  // Coil requests cover whole image bytes, so coil 13 alone reads coils 8 to 15. With optimisation
  // on, small gaps are read through and larger ones cut; with it off, only touching bytes join. A
  // value starting at bit 8 of register 3 spills into register 4 and needs both. The 300-byte
  // string takes 150 registers, more than one request holds, so it gets no block at all.
  const Case cases[] = {
      {"coils 0 and 16 joined", {var(A::Coil, 0, 1), var(A::Coil, 16, 1)}, true, {{0, 24}}},
      {"coils 0 and 16 runs", {var(A::Coil, 0, 1), var(A::Coil, 16, 1)}, false, {{0, 8}, {16, 8}}},
      {"single coil 13", {var(A::Coil, 13, 1)}, true, {{8, 8}}},
      {"registers 0 and 5", {var(A::HoldingRegister, 0), var(A::HoldingRegister, 5)}, true, {{0, 6}}},
      {"registers 0 and 10 gap", {var(A::HoldingRegister, 0), var(A::HoldingRegister, 10)}, true, {{0, 1}, {10, 1}}},
      {"registers 0 and 124", {var(A::HoldingRegister, 0), var(A::HoldingRegister, 124)}, true, {{0, 1}, {124, 1}}},
      {"126 registers", regs126, true, {{0, 125}, {125, 1}}},
      {"2001 coils", coils2001, true, {{0, 2000}, {2000, 8}}},
      {"2001 coil runs", coils2001, false, {{0, 2000}, {2000, 8}}},
      {"32-bit at register 3", {var(A::HoldingRegister, 3, 32)}, true, {{3, 2}}},
      {"16-bit at register 3 bit 8", {var(A::HoldingRegister, 3, 16, 1, 8)}, true, {{3, 2}}},
      {"string of 300 bytes without optimisation", {var(A::HoldingRegister, 0, 2400)}, false, {}},
      {"string of 300 bytes with optimisation", {var(A::HoldingRegister, 0, 2400)}, true, {}},
      {"block end kept within 125 registers", spaced, true, {{0, 117}, {120, 10}}},
      {"runs cut below 125 registers",
       {var(A::HoldingRegister, 0, 16 * 100), var(A::HoldingRegister, 100, 16 * 30)},
       false,
       {{0, 100}, {100, 30}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocks = modbus_split(c.vars, c.optimize, false, SplitPurpose::Read);
    expect_requests(blocks, c.want);
    for (const auto& b : blocks) {
      // 250 bytes are 125 registers or 2000 coils, so one limit covers both kinds of area.
      EXPECT_LE(b.length, 250u);
      for (const auto& e : b.entries) {  // every variable lies whole inside its block
        // An entry refers to its variable by position in the list passed to modbus_split, so that
        // list must keep its order while the blocks are in use.
        const auto& v = c.vars[e.index];
        EXPECT_GE(e.offset, b.start);
        // Adding 7 rounds the end up to a whole byte: one bit at bit 5 gives (5 + 1 + 7) / 8 = 1
        // byte.
        EXPECT_LE(e.offset + (e.bit + v.size_in_bits + 7) / 8, b.start + b.length);
      }
    }
  }
}

TEST(ModbusSplit, GroupsBySlaveUnlessIgnored) {
  using A = ModbusArea;
  // The registers are neighbours, so only the differing slaves can keep them apart.
  std::vector<ModbusVariable> vars{var(A::HoldingRegister, 0, 16, 1), var(A::HoldingRegister, 1, 16, 2)};
  auto separate = modbus_split(vars, true, false, SplitPurpose::Read);
  ASSERT_EQ(separate.size(), 2u);
  EXPECT_EQ(separate[0].slave, 1);
  EXPECT_EQ(separate[1].slave, 2);
  auto joined = modbus_split(vars, true, true, SplitPurpose::Read);
  ASSERT_EQ(joined.size(), 1u);
  // A block that joins several slaves belongs to none of them and carries 0.
  EXPECT_EQ(joined[0].slave, 0);
  EXPECT_EQ(joined[0].entries.size(), 2u);

  // Slave 3 stands between the two coils of slave 1, which must still end up in one block.
  std::vector<ModbusVariable> same{var(A::Coil, 4, 1, 1), var(A::Coil, 4, 1, 3), var(A::Coil, 5, 1, 1)};
  auto blocks = modbus_split(same, true, false, SplitPurpose::Read);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].entries.size(), 2u);  // groups in order of first appearance
  EXPECT_EQ(blocks[1].slave, 3);
}

TEST(ModbusSplit, WriteBlocksCarryOnlyWrittenVariablesWithinFc15Fc16Limits) {
  using A = ModbusArea;
  struct Case {
    const char* name;
    std::vector<ModbusVariable> vars;
    std::vector<Req> want;
  };
  // Both lists have no gaps, so any cut in them comes from a limit. 2000 coils would still fit a
  // single read block.
  std::vector<ModbusVariable> regs130, coils2000;
  for (std::uint16_t i = 0; i < 130; ++i) regs130.push_back(var(A::HoldingRegister, i));
  for (std::uint16_t i = 0; i < 2000; ++i) coils2000.push_back(var(A::Coil, i, 1));
  // A write must not bridge a gap, since it would also send values for addresses nobody wrote:
  // registers 0 and 2 stay apart, although a read would join nearby registers. Coils 0 and 8 lie
  // in touching bytes and share a request. Bits 0 and 12 fall in the two bytes of register 4, so
  // one register is written. The long values would make 130 registers together, over the limit of
  // 123.
  const Case cases[] = {
      {"coils 0 and 63 do not bridge", {var(A::Coil, 0, 1), var(A::Coil, 63, 1)}, {{0, 8}, {56, 8}}},
      {"coils 0 and 8 adjacent", {var(A::Coil, 0, 1), var(A::Coil, 8, 1)}, {{0, 16}}},
      {"registers 0 and 2 do not bridge", {var(A::HoldingRegister, 0), var(A::HoldingRegister, 2)}, {{0, 1}, {2, 1}}},
      {"two bits of one register",
       {var(A::HoldingRegister, 4, 1, 1, 0), var(A::HoldingRegister, 4, 1, 1, 12)},
       {{4, 1}}},
      {"contiguous registers cut at 50 starts", regs130, {{0, 50}, {50, 50}, {100, 30}}},
      {"contiguous coils cut at 1000", coils2000, {{0, 1000}, {1000, 1000}}},
      {"long values within 123 registers",
       {var(A::InputRegister, 0, 16 * 120), var(A::InputRegister, 120, 16 * 10)},
       {{0, 120}, {120, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocks = modbus_split(c.vars, true, false, SplitPurpose::Write);
    expect_requests(blocks, c.want);
    // 246 bytes are 123 registers, a tighter limit than the 250 bytes of a read block.
    for (const auto& b : blocks) EXPECT_LE(b.length, 246u);
  }
}
