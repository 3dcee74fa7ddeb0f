// The Modbus and S7 variables made from a small export, field by field; values
// that cannot become an address; the parameter decoder table.

#include <gtest/gtest.h>

#include "io/siemens/address.hpp"
#include "loaders/mirel-xml/loaders.hpp"
#include "loaders/mirel-xml/tests/export_fixture.hpp"

namespace korvidane::loaders::mirel {
namespace {

using test::data_set;
using test::row;

// Packs the three data sets into one zip and reads it back. The scratch directory is deleted on
// return, so the tests work on a project whose file no longer exists. EXPECT is used because the
// ASSERT macros cannot stand in a function that returns a value.
ProjectPtr read_export() {
  test::Scratch dir;
  auto path = dir.zip(
      "export.zip",
      {{"modicon.xml", test::modicon_config()}, {"sim.xml", test::sim_config()}, {"pnt.xml", test::pnt_config()}});
  auto project = read_mirel_project(path);
  EXPECT_TRUE(project) << project.error();
  return *project;
}

// Takes the fields in the order VariableDef declares them, so an expected list reads as one line
// per variable.
core::VariableDef var(std::string name, std::string type, std::uint32_t bits, bool write, std::string comment,
                      core::VariableParameters params) {
  return core::VariableDef{std::move(name), std::move(type), bits, write, std::move(comment), std::move(params)};
}

// The address is the zero-based register as the variable holds it, not the export's number:
// "%MW101" in the export is hr("100") here.
core::VariableParameters hr(std::string address, std::string bit = "0") {
  return {{"ModbusArea", "HoldingRegister"}, {"ModbusAddress", std::move(address)}, {"ModbusBit", std::move(bit)}};
}

// Adds the four keys that only block-algorithm parameters carry. Maps are compared whole, so a
// plain point variable that gained one of these keys would fail its test.
core::VariableParameters with_param(core::VariableParameters p, std::string gt, std::string sort, std::string unit,
                                    std::string decimals) {
  p["Gt"] = std::move(gt);
  p["Sort"] = std::move(sort);
  p["Unit"] = std::move(unit);
  p["Decimals"] = std::move(decimals);
  return p;
}

// The variables follow the rows of the Modicon data set, not the order of the selection: P2 is
// asked for first and comes last. A point without a row adds nothing and raises no warning.
TEST(MirelModbusTest, RegistersAndParameterBlockFieldByField) {
  auto project = read_export();
  // P2 belongs to PLC2 but is still combined under PLC1: the machine supplies the host name for
  // the metadata and does not filter the selected points.
  auto r = combine_modbus(*project, {"PLC1", "10.0.0.5", {}}, {"P2", "P1", "absent"});
  // Export numbers lose one: "%MW101" gives 100, "10" gives 9, "201" gives 200, while "0" stays 0.
  // GAIN then lands on 200 + 3 = 203 and ONLY_MB on 200 + 6 = 206. NOADDR has no address row at
  // all, so it is kept at the block's start, 200. P2's COIL output makes no variable.
  std::vector<core::VariableDef> expected{
      var("P1", "UInt16 LittleEndian", 16, false, "", hr("100")),
      var("P1_OUT1", "Single LittleEndian", 32, false, "", hr("9")),
      var("P1_OUT2", "UInt32 LittleEndian", 32, false, "", hr("0")),
      // Offsets from the Modicon address rows added to PrmAddr 201 (register 200);
      // MODE has only an S7 address row and is left out.
      var("P1.GAIN", "Single LittleEndian", 32, true, "Gain", with_param(hr("203"), "Tuning", "5", "%", "2")),
      var("P1.ONLY_MB", "Int32 LittleEndian", 32, false, "", with_param(hr("206"), "", "0", "", "0")),
      var("P1.NOADDR", "UInt16 LittleEndian", 16, false, "", with_param(hr("200"), "", "0", "", "0")),
      var("P2", "UInt16 LittleEndian", 16, false, "", hr("6")),
      var("P2_PRM", "UInt16 LittleEndian", 16, false, "", hr("8")),
  };
  EXPECT_EQ(r.variables, expected);
  EXPECT_EQ(r.metadata, (core::JsonValue{{"commNetHostname", "10.0.0.5"}}));

  // An empty host name leaves the key out instead of storing empty text. The empty object also
  // shows that P2's COIL output is passed over without a warning, unlike a bad address.
  auto none = combine_modbus(*project, {"PLC2", "", {}}, {"P2"});
  EXPECT_EQ(none.metadata, core::JsonValue::object());
}

// Arguments run block, byte, bit, all as text, because variable parameters are strings.
core::VariableParameters db(std::string block, std::string address, std::string bit) {
  return {{"SiemensDataType", "DataBlock"},
          {"SiemensDb", std::move(block)},
          {"SiemensAddress", std::move(address)},
          {"SiemensBit", std::move(bit)}};
}

// The S7 addresses come from the Modicon data set's point rows, and the variables follow that
// order. P9 stands only in the Sim data set, so it adds nothing. The input is named P7_INP here,
// whereas the Modbus side uses the bare point name.
TEST(MirelSiemensTest, DataBlockWordsAndSortedParametersFieldByField) {
  auto project = read_export();
  auto r = combine_siemens(*project, {"S7A", "192.168.0.7", {}}, {"P7", "P8", "P9"});
  // Output 1 of P7 has a block number, 21, but a Modbus type, so it is left out. Output 2 has no
  // bit column and reads bit 0. Parameter offsets add to word 100: MODE 100 + 2 = 102, FLAG and
  // GAIN 100 + 4 = 104, told apart by bits 0 and 1. ONLY_MB has only a Modicon address and is
  // dropped.
  std::vector<core::VariableDef> expected{
      var("P7_INP", "UInt16 BigEndian", 16, false, "", db("20", "4", "0")),
      var("P7_OUT2", "UInt16 BigEndian", 16, false, "", db("22", "6", "0")),
      // Sorted by (offset, bit); collected order NOADDR, GAIN(4,1), MODE(2,0), FLAG(4,0).
      var("P7.NOADDR", "UInt16 BigEndian", 16, false, "", with_param(db("30", "100", "0"), "", "0", "", "0")),
      var("P7.MODE", "UInt16 BigEndian", 16, false, "", with_param(db("30", "102", "0"), "", "0", "rpm", "0")),
      var("P7.FLAG", "Bool", 1, false, "", with_param(db("30", "104", "0"), "", "0", "", "0")),
      var("P7.GAIN", "Single BigEndian", 32, true, "Gain", with_param(db("30", "104", "1"), "Tuning", "5", "%", "2")),
      var("P8_PRM", "UInt16 BigEndian", 16, false, "", db("31", "8", "0")),
  };
  EXPECT_EQ(r.variables, expected);
  EXPECT_EQ(r.metadata, (core::JsonValue{{"commNetHostname", "192.168.0.7"}}));
}

// The imported variables carry the keys the S7 driver reads: every one of them
// becomes a data-block address, none is left out.
TEST(MirelSiemensTest, TheS7DriverReadsEveryImportedVariable) {
  auto project = read_export();
  auto r = combine_siemens(*project, {"S7A", "192.168.0.7", {}}, {"P7", "P8", "P9"});
  // Without this check an empty import would pass the size comparison below as 0 == 0.
  ASSERT_FALSE(r.variables.empty());
  std::vector<core::Variable> vars;
  for (const auto& def : r.variables) vars.push_back(core::Variable::from_def(def));
  auto addresses = io::siemens::parse_s7_variables(vars);
  // Must be an ASSERT, since the lines after it index the first address.
  ASSERT_EQ(addresses.size(), vars.size());
  // The first variable is P7_INP, at block 20, byte 4.
  EXPECT_EQ(addresses[0].db, 20);
  EXPECT_EQ(addresses[0].byte_address, 4);
}

// A value that is present but cannot become an address makes no variable and is
// reported with its data set, row and column; the point's other variables stay.
TEST(MirelWarningsTest, BadValuesAreReportedNotGuessed) {
  // One row of the table: the point's columns without its Designation, which loader to run, the
  // column the warning must name, and the variables that must survive. The label is printed when a
  // check fails.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> columns;
    bool siemens;
    const char* column;
    std::vector<std::string> kept;
  };
  // The limits differ by column. A Modbus number may reach 65536, because one is taken off, so
  // 400010 is too large. An S7 word stops at 65535. A bit is refused here only for not fitting 32
  // bits, 4294967296 being 2^32. "12a" shows that leading digits are not enough for a block
  // number.
  const Case cases[] = {
      {"address without digits", {{"InputType", "HOLDINGREGMSW16"}, {"InpAddr", "n/a"}}, false, "InpAddr", {}},
      {"address past 65536", {{"InputType", "HOLDINGREGMSW16"}, {"InpAddr", "400010"}}, false, "InpAddr", {}},
      {"one bad output of three",
       {{"InputType", "HOLDINGREGMSW16"},
        {"InpAddr", "1"},
        {"OutputType1", "HOLDINGREGMSW16"},
        {"OutAddr1", "%MW99999999999"}},
       false,
       "OutAddr1",
       {"Q"}},
      {"block not a number", {{"InputType", "SIMS7DBMSW16"}, {"InputBlock", "12a"}}, true, "InputBlock", {}},
      {"negative word", {{"InputType", "SIMS7DBMSW16"}, {"InputWord", "-1"}}, true, "InputWord", {}},
      {"word past 65535", {{"InputType", "SIMS7DBMSW16"}, {"InputWord", "70000"}}, true, "InputWord", {}},
      {"bit past 32 bits", {{"InputType", "SIMS7DBMSW16"}, {"InputBit", "4294967296"}}, true, "InputBit", {}},
  };
  test::Scratch dir;
  for (const auto& c : cases) {
    auto columns = c.columns;
    // The Designation has to be "Q", because that is the point selected below and the name the
    // warning's row label quotes.
    columns.insert(columns.begin(), {"Designation", "Q"});
    auto path = dir.write("q.xml", data_set("Harth.Tessel.Modicon.Config", row("ModiconPoint", columns)));
    auto project = read_mirel_project(path);
    ASSERT_TRUE(project) << project.error();
    // The first star unwraps the read result, the second the project pointer. No machine called
    // "None" is in the export, and none is needed.
    auto r = c.siemens ? combine_siemens(**project, {"None", "", {}}, {"Q"})
                       : combine_modbus(**project, {"None", "", {}}, {"Q"});
    std::vector<std::string> names;
    for (const auto& v : r.variables) names.push_back(v.name);
    EXPECT_EQ(names, c.kept) << c.what;
    // These two are ASSERTs because the first warning is indexed next. A failure here ends the
    // whole test, so later cases do not run.
    ASSERT_TRUE(r.metadata.contains("warnings")) << c.what;
    ASSERT_EQ(r.metadata["warnings"].size(), 1u) << c.what;
    const auto& w = r.metadata["warnings"][0];
    EXPECT_EQ(w["dataSet"], "Harth.Tessel.Modicon.Config") << c.what;
    EXPECT_EQ(w["row"], "ModiconPoint \"Q\"") << c.what;
    EXPECT_EQ(w["column"], c.column) << c.what;
  }
}

TEST(MirelWarningsTest, MissingColumnsKeepDefaultsAndParameterSumsAreChecked) {
  test::Scratch dir;
  // Empty and missing address columns read as 0 and still make variables.
  auto plain = dir.write(
      "p.xml", data_set("Harth.Tessel.Modicon.Config", row("ModiconPoint", {{"Designation", "E"},
                                                                            {"InputType", "HOLDINGREGMSW16"},
                                                                            {"InpAddr", " "},
                                                                            {"OutputType1", "SIMS7DBMSW16"}})));
  auto p = read_mirel_project(plain);
  ASSERT_TRUE(p);
  // Each loader takes only the column types it knows. The row has a Modbus input and an S7 output,
  // so each side makes exactly one variable from it.
  auto mb = combine_modbus(**p, {"None", "", {}}, {"E"});
  ASSERT_EQ(mb.variables.size(), 1u);
  EXPECT_EQ(mb.variables[0].parameters.at("ModbusAddress"), "0");
  auto s7 = combine_siemens(**p, {"None", "", {}}, {"E"});
  ASSERT_EQ(s7.variables.size(), 1u);
  EXPECT_EQ(s7.variables[0].parameters, db("0", "0", "0"));
  EXPECT_FALSE(mb.metadata.contains("warnings"));

  // A parameter offset that carries the address past 65535, and one whose
  // offset is not a number.
  auto pnt = data_set("Harth.Tessel.Pnt.Config",
                      row("Entity", {{"Designation", "B"}, {"PointTypeId", "T"}}) +
                          row("PointType", {{"Designation", "T"}, {"BlockAlgId", "A1"}}) +
                          row("BlockAlgo", {{"Name", "A"}, {"Version", "1"}},
                              row("BlockAlgoParameter", {{"ParameterKey", "FAR"}, {"Type", "2"}, {"Size", "16"}},
                                  row("BlockAlgoAddress", {{"IoSystem", "Modicon"}, {"ReadOffset", "100"}})) +
                                  row("BlockAlgoParameter", {{"ParameterKey", "BAD"}, {"Type", "2"}, {"Size", "16"}},
                                      row("BlockAlgoAddress", {{"IoSystem", "Modicon"}, {"ReadOffset", "x1"}})) +
                                  row("BlockAlgoParameter", {{"ParameterKey", "OK"}, {"Type", "2"}, {"Size", "16"}})));
  // PrmAddr 65500 becomes register 65499, which leaves 36 registers below the limit of 65535.
  // FAR's offset of 100 would give 65599.
  auto mod =
      data_set("Harth.Tessel.Modicon.Config",
               row("ModiconPoint", {{"Designation", "B"}, {"ParameterType", "HRPARAMBLOCK"}, {"PrmAddr", "65500"}}));
  auto zip = dir.zip("b.zip", {{"pnt.xml", pnt}, {"mod.xml", mod}});
  auto project = read_mirel_project(zip);
  ASSERT_TRUE(project) << project.error();
  auto r = combine_modbus(**project, {"None", "", {}}, {"B"});
  // Only OK remains: it has no address row, so its offset is 0 and it sits on the block's start,
  // 65499.
  ASSERT_EQ(r.variables.size(), 1u);
  EXPECT_EQ(r.variables[0].name, "B.OK");
  EXPECT_EQ(r.variables[0].parameters.at("ModbusAddress"), "65499");
  // FAR stands before BAD in the export, yet BAD's warning comes first. Offsets are read while the
  // parameters are collected, and sums are checked only afterwards, when the variables are made.
  ASSERT_EQ(r.metadata["warnings"].size(), 2u);
  EXPECT_EQ(r.metadata["warnings"][0]["dataSet"], "Harth.Tessel.Pnt.Config");
  EXPECT_EQ(r.metadata["warnings"][0]["column"], "ReadOffset");
  EXPECT_EQ(r.metadata["warnings"][1]["column"], "PrmAddr");
  // The value shows both terms instead of the result, so the reader can see which offset carried
  // the address too far.
  EXPECT_EQ(r.metadata["warnings"][1]["value"], "65499 + 100");
}

// The text before the digits is ignored and the number is counted from one: 101 gives 100. Both 0
// and 1 give 0, and so does empty text. 65536 is the last number that fits, giving 65535; text
// without digits gives none, not 0.
TEST(MirelAddressTest, ModiconRegisterOffset) {
  EXPECT_EQ(modicon_register_offset("%MW101"), 100u);
  EXPECT_EQ(modicon_register_offset("0"), 0u);
  EXPECT_EQ(modicon_register_offset("1"), 0u);
  EXPECT_EQ(modicon_register_offset(""), 0u);
  EXPECT_EQ(modicon_register_offset("65536"), 65535u);
  EXPECT_EQ(modicon_register_offset("65537"), std::nullopt);
  EXPECT_EQ(modicon_register_offset("n/a"), std::nullopt);
}

// Both word orders must agree on the size and differ only in the name's suffix. Bool, UInt8 and
// UTF-8 carry no suffix.
TEST(MirelDecoderTypeTest, TypeCodeAndSize) {
  struct Case {
    std::uint32_t code, size;
    const char* little;
    const char* big;
    std::uint32_t bits;
  };
  // The size column is not always passed through. Code 8 multiplies it by 8, so 10 gives 80 bits.
  // Code 10 gives 1 bit whatever the 7 says. Code 4 gives a 32-bit Single for 48 and a Double for
  // 64. Code 13 keeps 32 bits although its decoder is UInt16.
  const Case cases[] = {
      {1, 1, "Bool", "Bool", 1},
      {1, 16, "Int16 LittleEndian", "Int16 BigEndian", 16},
      {3, 32, "UInt32 LittleEndian", "UInt32 BigEndian", 32},
      {4, 64, "Double LittleEndian", "Double BigEndian", 64},
      {4, 48, "Single LittleEndian", "Single BigEndian", 32},
      {8, 10, "UTF-8", "UTF-8", 80},
      {10, 7, "Bool", "Bool", 1},
      {12, 8, "UInt8", "UInt8", 8},
      {13, 32, "UInt16 LittleEndian", "UInt16 BigEndian", 32},
      {16, 32, "UInt32 LittleEndian", "UInt32 BigEndian", 32},
      {7, 16, "UInt16 LittleEndian", "UInt16 BigEndian", 16},
      {7, 0x80000000u, "UInt16 LittleEndian", "UInt16 BigEndian", 0},
  };
  for (const auto& c : cases) {
    auto le = param_decoder_type(c.code, c.size, WordOrder::LittleEndian);
    auto be = param_decoder_type(c.code, c.size, WordOrder::BigEndian);
    EXPECT_EQ(le.name, c.little) << c.code << "/" << c.size;
    EXPECT_EQ(be.name, c.big) << c.code << "/" << c.size;
    EXPECT_EQ(le.size_in_bits, c.bits) << c.code << "/" << c.size;
    EXPECT_EQ(be.size_in_bits, c.bits) << c.code << "/" << c.size;
  }
  // The upper half of the unsigned range prints as negative numbers, so the largest value becomes
  // -1.
  EXPECT_EQ(number_text(0xFFFFFFFFu), "-1");
}

}  // namespace
}  // namespace korvidane::loaders::mirel
