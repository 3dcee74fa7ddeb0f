// The loaders' own rules without a server: settings and machines, the records
// of the configuration replies, and the Modicon addresses as Modbus variables.
#include <gtest/gtest.h>

#include <fmt/core.h>
#include "loaders/tessel/loaders.hpp"
#include "loaders/tessel/modicon_address.hpp"

#include "tests/support/run.hpp"

namespace korvidane::loaders::tessel {
namespace {

using wcf::XmlEvent;
using wcf::XmlEvents;

// The percent forms keep their number, while the digit forms count from one: in 400101 the leading
// 4 picks the holding registers and 00101 becomes address 100. 1234 is too short to carry an area
// digit and is holding register 1233, and 0 stays 0 instead of wrapping below zero. 465536 reaches
// the last address, 65535.
TEST(ModiconAddress, Forms) {
  struct Case {
    std::string text;
    std::string area;  // empty: no address
    std::uint32_t address;
    ModiconWidth width;
  };
  const std::vector<Case> cases = {
      {"%MW100", "HoldingRegister", 100, ModiconWidth::Word},
      {"%mw100", "HoldingRegister", 100, ModiconWidth::Word},
      {" %QW7 ", "HoldingRegister", 7, ModiconWidth::Word},
      {"%MD10", "HoldingRegister", 10, ModiconWidth::DoubleWord},
      {"%MF10", "HoldingRegister", 10, ModiconWidth::Float},
      {"%ID4", "InputRegister", 4, ModiconWidth::DoubleWord},
      {"%IF2", "InputRegister", 2, ModiconWidth::Float},
      {"%IW1", "InputRegister", 1, ModiconWidth::Word},
      {"%Q3", "Coil", 3, ModiconWidth::Bit},
      {"%I7", "DiscreteInput", 7, ModiconWidth::Bit},
      {"%MX10.3", "", 0, {}},
      {"%IX0.0", "", 0, {}},
      {"%MW-1", "", 0, {}},
      {"%MW+5", "", 0, {}},
      {"%MW", "", 0, {}},
      {"%MW65536", "", 0, {}},
      {"400101", "HoldingRegister", 100, ModiconWidth::Word},
      {"4:00101", "HoldingRegister", 100, ModiconWidth::Word},
      {"30001", "InputRegister", 0, ModiconWidth::Word},
      {"10016", "DiscreteInput", 15, ModiconWidth::Bit},
      {"000005", "Coil", 4, ModiconWidth::Bit},
      {"40001", "HoldingRegister", 0, ModiconWidth::Word},
      {"465536", "HoldingRegister", 65535, ModiconWidth::Word},
      {"1234", "HoldingRegister", 1233, ModiconWidth::Word},
      {"0", "HoldingRegister", 0, ModiconWidth::Word},
      {"400101.3", "", 0, {}},  // not register 1012
      {"465537", "", 0, {}},
      {"4:001:01", "", 0, {}},
      {":4001", "", 0, {}},
      {"4 0001", "", 0, {}},
      {"", "", 0, {}},
      {"99999999999999999999999", "", 0, {}},
  };
  for (const auto& c : cases) {
    auto a = parse_modicon_address(c.text);
    if (c.area.empty()) {
      EXPECT_FALSE(a.has_value()) << c.text;
      continue;
    }
    // ASSERT leaves the test on failure, because the lines below need a to hold a value; a.error()
    // is only evaluated when the check fails.
    ASSERT_TRUE(a.has_value()) << c.text << ": " << a.error();
    EXPECT_EQ(a->area, c.area) << c.text;
    EXPECT_EQ(a->address, c.address) << c.text;
    EXPECT_EQ(a->width, c.width) << c.text;
  }
}

// Arguments left out or given as {} stay absent, which differs from zero: spec("400101", {}, 300)
// has a register and no offset, spec("400101", 0, 300) has both.
wcf::contracts::AddressSpec spec(std::optional<std::string> text, std::optional<std::int64_t> offset = {},
                                 std::optional<std::int64_t> reg = {}, std::optional<std::int32_t> size = {}) {
  wcf::contracts::AddressSpec s;
  s.address = std::move(text);
  s.converted_offset = offset;
  s.converted_register = reg;
  s.converted_size = size;
  return s;
}

PlcAddress entry(std::string point, std::optional<wcf::contracts::AddressSpec> input,
                 std::optional<wcf::contracts::AddressSpec> output1 = {}) {
  PlcAddress a;
  a.pointcode = std::move(point);
  a.input_address = std::move(input);
  a.output_address1 = std::move(output1);
  return a;
}

// The address comes from the offset first, then the converted register, then the text. An offset
// of 250 wins over 400101, but an offset of 0 gives the text's address 100 and still keeps
// register 300 out. A size of 32 turns the word into UInt32. A blank input moves on to the first
// output, as for fallback, while noinput keeps its input because of register 5 and ends as a
// warning.
TEST(ModiconLoader, Variables) {
  const std::vector<PlcAddress> addresses = {
      entry("mw", spec("%MW100")),
      entry("mf", spec("%MF10")),
      entry("q", spec("%Q3")),
      entry("offset", spec("400101", 250)),
      entry("blocked", spec("400101", 0, 300)),  // a present offset blocks the register
      entry("register", spec("400101", {}, 300)),
      entry("wide", spec("400101", {}, {}, 32)),
      entry("dot", spec("400101.3")),
      entry("far", spec("400101", 70000)),
      entry("noinput", spec("", {}, 5), spec("%MW10")),  // converted register 5 qualifies; its text does not parse
      entry("fallback", spec("   "), spec("%MW10")),
      entry("unselected", spec("%MW1")),
      entry("mw", spec("%MW101")),
  };
  const std::vector<std::string> points = {"mw",   "mf",  "q",   "offset",  "blocked", "register",
                                           "wide", "dot", "far", "noinput", "fallback"};
  const auto r = modicon_variables(addresses, points, "10.0.0.3");
  std::vector<std::string> got;
  for (const auto& v : r.variables)
    got.push_back(fmt::format("{} {} {} {} {} [{}]", v.name, v.type_name, v.size_in_bits, v.parameters.at("ModbusArea"),
                              v.parameters.at("ModbusAddress"), v.comment));
  const std::vector<std::string> want = {
      "mw UInt16 LittleEndian 16 HoldingRegister 100 [Modicon %MW100]",
      "mf Single LittleEndian 32 HoldingRegister 10 [Modicon %MF10]",
      "q bool 1 Coil 3 [Modicon %Q3]",
      "offset UInt16 LittleEndian 16 HoldingRegister 250 [Modicon 400101]",
      "blocked UInt16 LittleEndian 16 HoldingRegister 100 [Modicon 400101]",
      "register UInt16 LittleEndian 16 HoldingRegister 300 [Modicon 400101]",
      "wide UInt32 LittleEndian 32 HoldingRegister 100 [Modicon 400101]",
      "fallback UInt16 LittleEndian 16 HoldingRegister 10 [Modicon %MW10]",
      "mw UInt16 LittleEndian 16 HoldingRegister 101 [Modicon %MW101]",
  };
  // The variables follow the order of the addresses, not of the points, and a repeated Pointcode
  // keeps both entries: mw comes first with 100 and last with 101.
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.variables[0].parameters.at("ModbusBit"), "0");
  EXPECT_EQ(r.variables[0].parameters.at("ModbusSlaveId"), "1");
  EXPECT_EQ(r.metadata["commNetHostname"], "10.0.0.3");
  // Twelve of the thirteen entries are selected and nine became variables, so three must be
  // reported. The count is asserted first because the next lines index the array.
  ASSERT_EQ(r.metadata["warnings"].size(), 3u);
  EXPECT_EQ(r.metadata["warnings"][0]["point"], "dot");
  EXPECT_EQ(r.metadata["warnings"][1]["point"], "far");
  EXPECT_EQ(r.metadata["warnings"][2]["point"], "noinput");
  // Without a hostname and without warnings neither key is written, and the metadata is an empty
  // object, not null.
  EXPECT_EQ(modicon_variables(addresses, {"mw"}, "").metadata, core::JsonValue::object());
}

// The events of a configuration reply.
struct Node {
  std::string name;
  std::string text;
  std::vector<Node> children;
};
Node el(std::string name, std::vector<Node> children) { return {std::move(name), {}, std::move(children)}; }
Node el(std::string name, std::string text) { return {std::move(name), std::move(text), {}}; }
// Writes the tree depth first: start, text, children, end. Empty text adds no event, so an empty
// Pointcode is a start directly followed by its end.
void emit(const Node& n, XmlEvents& out) {
  out.push_back(XmlEvent::start("", n.name));
  if (!n.text.empty()) out.push_back(XmlEvent::text(n.text));
  for (const auto& c : n.children) emit(c, out);
  out.push_back(XmlEvent::end());
}
// For GetPlc the result nodes end up under Envelope, Body, GetPlcResponse and GetPlcResult. No
// namespace is declared, so the records have to be found by element name.
XmlEvents reply(const std::string& op, std::vector<Node> result) {
  XmlEvents out;
  emit(el("Envelope", {el("Body", {el(op + "Response", {el(op + "Result", std::move(result))})})}), out);
  return out;
}

// The spaces around 3 are dropped, TRUE counts in upper case, and the braced upper-case GUID is
// printed bare in lower case. BEPlc and bEPlc both count as records but Other does not, which
// leaves three.
TEST(TesselQueries, Records) {
  const auto plcs = plc_records(
      reply("GetPlc", {el("BEPlc", {el("Designation", "Boiler"), el("PLCNo", " 3 "), el("IPAddressA", "10.0.0.3"),
                                    el("Active", "TRUE"), el("PLCId", "{6F1C2A9E-0D3B-4C5E-8F7A-1B2C3D4E5F60}")}),
                       el("bEPlc", {el("PLCNo", "7"), el("PLCNo", "x")}),  // the later one decides
                       el("BEPlc", {el("PLCNo", "9")}), el("Other", {el("PLCNo", "1")})}));
  ASSERT_EQ(plcs.size(), 3u);
  EXPECT_EQ(plcs[0].plc_no, 3);
  EXPECT_EQ(plcs[0].active, true);
  ASSERT_TRUE(plcs[0].plc_id);
  EXPECT_EQ(wcf::contracts::guid_text(*plcs[0].plc_id), "6f1c2a9e-0d3b-4c5e-8f7a-1b2c3d4e5f60");
  // The second PLCNo, x, is no number and clears the 7 read before it.
  EXPECT_EQ(plcs[1].plc_no, std::nullopt);
  const auto machines = machines_of(plcs, [](const PlcRecord& p) { return p.ip_address_a.value_or(""); });
  // machines_of drops the record without a number, so the third PLC becomes the second machine;
  // having no Designation, it is named 9 after its number.
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0].name, "Boiler");
  EXPECT_EQ(machines[0].hostname, "10.0.0.3");
  EXPECT_EQ(machines[1].name, "9");
  EXPECT_EQ(machines[1].parameters.at("plcNo"), "9");

  auto value = [](std::string point, std::string entity, std::string addr) {
    return el("KeyValueOfguidPlcAddress",
              {el("Key", entity), el("Value", {el("EntityId", entity), el("Pointcode", point),
                                               el("InputAddress", {el("Address", addr)})})});
  };
  // The reply nests two dictionaries, PLC number to addresses and GUID to address; plc_addresses
  // flattens them into one list.
  const auto addresses = plc_addresses(
      reply("GetPlcAddresses",
            {el("KeyValueOfintPlcAddresses",
                {el("Key", "3"),
                 el("Value", {el("Addresses", {value("B2", "00000000-0000-0000-0000-0000000000b2", "%MW2"),
                                               value("A1", "00000000-0000-0000-0000-0000000000a1", "%MW1"),
                                               value("B2", "00000000-0000-0000-0000-0000000000b3", "%MW3"),
                                               value("", "00000000-0000-0000-0000-0000000000c1", "%MW4")})})})}));
  // All four entries survive in reply order, the repeated B2 and the empty Pointcode included. It
  // is points_of that removes those two and sorts A1 before B2.
  ASSERT_EQ(addresses.size(), 4u);
  EXPECT_EQ(addresses[0].input_address->address, "%MW2");
  EXPECT_EQ(points_of(addresses), (std::vector<std::string>{"A1", "B2"}));
}

TEST(TesselQueries, SettingsAndMachines) {
  const std::string no_host = "connection has no hostname — set the MIREL server address first";
  // Null settings, a blank hostname and a hostname that is a number all give this one message,
  // from both endpoint functions.
  for (const auto& s :
       {core::JsonValue(nullptr), core::JsonValue{{"hostname", "   "}}, core::JsonValue{{"hostname", 1}}}) {
    EXPECT_EQ(loader_endpoint(s).error(), no_host);
    EXPECT_EQ(loader_settings(s).error(), no_host);
  }
  auto e = loader_endpoint({{"hostname", " plant "}, {"port", 9000}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->host, "plant");
  EXPECT_EQ(e->port, 9000);
  EXPECT_FALSE(e->port_is_default);
  EXPECT_EQ(loader_endpoint({{"hostname", "plant"}})->port, 808);
  EXPECT_EQ(loader_settings({{"hostname", "plant"}, {"port", 502}})->port, 808);  // the PLC's Modbus port is not ours
  EXPECT_FALSE(loader_endpoint({{"hostname", "plant"}, {"port", 0}}));

  core::VarMachineDto m;
  EXPECT_EQ(machine_plc_no(m).error(), "machine has no plcNo");
  // The whole text must be a number that fits 32 bits: a trailing letter, no text, a leading space
  // and 2147483648, one above the largest int32, are treated like a missing plcNo.
  for (std::string bad : {"12a", "", " 3", "2147483648"}) {
    m.parameters["plcNo"] = bad;
    EXPECT_EQ(machine_plc_no(m).error(), "machine has no plcNo") << bad;
  }
  m.parameters["plcNo"] = "-4";
  EXPECT_EQ(*machine_plc_no(m), -4);

  TesselOnlineLoader t;
  ModiconModbusOnlineLoader mm;
  EXPECT_TRUE(t.accepts("TESSEL"));
  EXPECT_FALSE(t.accepts("Modbus"));
  EXPECT_TRUE(mm.accepts("Modbus"));
  EXPECT_EQ(t.set_file("x").error(), "this loader does not accept a file");
  // No hostname: every operation fails before any connection is made.
  boost::asio::io_context io;
  // t gets a blank hostname and mm no settings at all. The machine still carries the valid plcNo
  // -4, so the failure of get_points comes from the hostname.
  t.set_settings({{"hostname", " "}});
  EXPECT_EQ(korvidane::testing::run(io, t.get_machines()).error(), no_host);
  EXPECT_EQ(korvidane::testing::run(io, mm.get_points(m)).error(), no_host);
}

TEST(TesselQueries, RequestBodies) {
  wcf::SessionDictionary dict;
  const auto events = wcf::parse_nbfx(get_plc_addresses_body(-3), dict);
  // Each xmlns event follows the start it belongs to: the default namespace changes at int, not at
  // plcNos. The number travels as text with its sign.
  const XmlEvents want = {
      XmlEvent::start("", "GetPlcAddresses"),
      XmlEvent::xmlns("", std::string(wcf::contracts::kAddressesNs)),
      XmlEvent::start("", "plcNos"),
      XmlEvent::start("", "int"),
      XmlEvent::xmlns("", "http://schemas.microsoft.com/2003/10/Serialization/Arrays"),
      XmlEvent::text("-3"),
      XmlEvent::end(),
      XmlEvent::end(),
      XmlEvent::end(),
  };
  EXPECT_EQ(events, want);
}

}  // namespace
}  // namespace korvidane::loaders::tessel
