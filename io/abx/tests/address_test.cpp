// Address grammar, file types and the family setting.

#include <gtest/gtest.h>

#include "io/abx/address.hpp"

namespace korvidane::io::abx {
namespace {

// The offset is in bytes from the start of the file, and the bit counts from that byte.
struct Case {
  const char* text;
  PcccFileType type;
  std::uint16_t file;
  std::uint64_t offset;
  std::uint8_t bit;
};

TEST(AbxAddress, ParsesTheGrammar) {
  using T = PcccFileType;
  // Offsets are element number times element size plus the member's place: T4:2.PRE is 2 * 6 + 2 =
  // 14. An explicit bit replaces the member's own, so T4:0.DN/3 gives 3 and not 13. In B3/20 the
  // bit stays 20 instead of being folded into byte 2, bit 4, and N7:0.1 moves on one word to byte
  // 2. I, O and S without a number fall back to files 1, 0 and 2.
  const Case cases[] = {
      {"N7:0", T::N, 7, 0, 0},      {"N7:10", T::N, 7, 20, 0},
      {"F8:2", T::F, 8, 8, 0},      {"L9:3", T::L, 9, 12, 0},
      {"ST9:1", T::ST, 9, 84, 0},   {"B3:1/4", T::B, 3, 2, 4},
      {"B3/20", T::B, 3, 0, 20},    {"T4:0.ACC", T::T, 4, 4, 0},
      {"T4:2.PRE", T::T, 4, 14, 0}, {"T4:2.DN", T::T, 4, 12, 13},
      {"C5:0.UN", T::C, 5, 0, 11},  {"R6:1.POS", T::R, 6, 10, 0},
      {"R6:0.FD", T::R, 6, 0, 8},   {"T4:0.DN/3", T::T, 4, 0, 3},
      {"N7:0.1", T::N, 7, 2, 0},    {"I:0/3", T::I, 1, 0, 3},
      {"O:2", T::O, 0, 4, 0},       {"S:1", T::S, 2, 2, 0},
      {"t4:0.acc", T::T, 4, 4, 0},  {"st9:0", T::ST, 9, 0, 0},
      {"  N7 : 0 ", T::N, 7, 0, 0}, {"N7", T::N, 7, 0, 0},
      {"N7:", T::N, 7, 0, 0},       {"N7:+5", T::N, 7, 10, 0},
      {"A10:3", T::A, 10, 6, 0},    {"N300:65535", T::N, 300, 131070, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_address_text(c.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->file_type, c.type);
    EXPECT_EQ(a->file_number, c.file);
    EXPECT_EQ(a->byte_offset, c.offset);
    EXPECT_EQ(a->bit, c.bit);
  }
}

TEST(AbxAddress, RefusesWhatDoesNotParse) {
  // Covers numbers out of range (element 70000, bit 256), members the file type lacks, and
  // separators with nothing after them. B:1 fails because B has no default file number, unlike I,
  // O and S.
  for (const char* text : {"", "   ", "X7:0", "N7:0.ACC", "T4:0.XYZ", "N7:70000", "N7:0/256", "N7:-1", "N:5", "B:1",
                           "N7:0/", "N7:0.", "N-1:0", "Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_address_text(text).has_value());
  }
}

TEST(AbxAddress, VariablesWithoutAnAddressStayWithTheReason) {
  core::Variable good{"a", "int16", 16, true, "", {{"AbxAddress", "N7:1"}}};
  core::Variable bad{"b", "int16", 16, true, "", {{"AbxAddress", "N7:x"}}};
  core::Variable none{"c", "int16", 16, true, "", {}};
  // The result keeps one entry per variable in the given order, so a bad address must not shift
  // the ones after it.
  auto vars = parse_abx_variables({good, bad, none});
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars[0].name, "a");
  EXPECT_EQ(vars[0].type_name, "int16");
  EXPECT_EQ(vars[0].size_in_bits, 16u);
  EXPECT_EQ(vars[0].byte_offset, 2u);
  EXPECT_EQ(vars[0].left_out, "");
  EXPECT_EQ(vars[1].name, "b");
  EXPECT_EQ(vars[1].left_out, "AbxAddress 'N7:x' is not a data-table address");
  EXPECT_EQ(vars[2].name, "c");
  EXPECT_EQ(vars[2].left_out, "no AbxAddress parameter");
}

TEST(AbxAddress, FileTypeTable) {
  EXPECT_EQ(file_type_code(PcccFileType::N), 0x89);
  EXPECT_EQ(file_type_code(PcccFileType::L), 0x91);
  EXPECT_EQ(element_size(PcccFileType::ST), 84u);
  EXPECT_EQ(element_size(PcccFileType::C), 6u);
  EXPECT_EQ(file_type_from_code(0x8D), PcccFileType::ST);
  // Codes lying between known ones must give no type at all instead of a neighbouring one.
  EXPECT_FALSE(file_type_from_code(0x8F).has_value());
  EXPECT_FALSE(file_type_from_code(0x90).has_value());
  EXPECT_EQ(file_label(PcccFileType::ST, 9), "ST9");
}

TEST(AbxAddress, FamilyAliases) {
  EXPECT_EQ(parse_plc_family("  SLC5/05 "), PlcFamily::Slc500);
  EXPECT_EQ(parse_plc_family("ML"), PlcFamily::MicroLogix);
  EXPECT_EQ(parse_plc_family("PLC-5"), PlcFamily::Plc5);
  EXPECT_EQ(parse_plc_family("plc5e"), PlcFamily::Plc5);
  EXPECT_EQ(parse_plc_family("MicroLogix"), PlcFamily::MicroLogix);
  // The start of a family name is not enough to select it, and empty text is refused here; falling
  // back to a default is left to the settings reader.
  for (const char* t : {"m", "pl", ""}) EXPECT_FALSE(parse_plc_family(t).has_value()) << t;
}

}  // namespace
}  // namespace korvidane::io::abx
