// Reply records from event lists shaped like the Tessel services' replies, and
// the GetBlockData request body.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "wcf/contracts/contracts.hpp"

namespace korvidane::wcf::contracts {
namespace {

// A small builder of event lists: el("Name", {children}) and text leaves.
struct Node {
  std::string name;  // empty: a text node
  std::string text;
  // Not used on a text node: emit returns before it gets to the children.
  std::vector<Node> children;
};
Node el(std::string name, std::vector<Node> children = {}) { return {std::move(name), {}, std::move(children)}; }
// The text becomes an unnamed child, so el("Key", "a") is emitted as a start, a text and an end
// event.
Node el(std::string name, std::string text) { return {std::move(name), {}, {Node{"", std::move(text), {}}}}; }

// Walks the tree depth first, which puts each element's end event after all of its children and
// keeps starts and ends paired.
void emit(const Node& n, XmlEvents& out) {
  if (n.name.empty()) {
    out.push_back(XmlEvent::text(n.text));
    return;
  }
  // The "x" prefix is on each element, so the readers find nothing here unless they match by local
  // name alone.
  out.push_back(XmlEvent::start("x", n.name));
  for (const auto& c : n.children) emit(c, out);
  out.push_back(XmlEvent::end());
}

// Wraps the result the way a reply nests it: for "GetBlockData" the records sit in Envelope, Body,
// GetBlockDataResponse, GetBlockDataResult. The Header comes before the Body, so a reader has to
// pass over it first.
XmlEvents reply(std::string operation, std::vector<Node> result_children) {
  XmlEvents out;
  emit(el("Envelope",
          {el("Header", {el("Action", "urn:a")}),
           el("Body", {el(operation + "Response", {el(operation + "Result", std::move(result_children))})})}),
       out);
  return out;
}

// One dictionary entry: the key is plain text, while the value is an element whose children are
// the fields of a ContractValue.
Node entry(std::string key, std::vector<Node> value) {
  return el("KeyValueOfstringContractValue", {el("Key", std::move(key)), el("Value", std::move(value))});
}

TEST(Contracts, BlockDataRecords) {
  const auto events =
      reply("GetBlockData",
            {el("blockAlgInValues",  // lower-case first letter still matches
                {el("EntityId", " urn:uuid:0B7E6A4C-1D2E-4F00-8A9B-AABBCCDDEEFF "), el("IOSystem", "TESSEL"),
                 el("BlockInValues",
                    {entry("Setpoint", {el("DataType", "Double"), el("DoubleValue", " 2.5 "), el("WriteRights", "2")}),
                     entry("Mode", {el("DataType", {el("Value__", "3")}), el("TextValue", "auto")}),
                     entry("lower", {el("DataType", "double")}),
                     entry("Bin", {el("DataType", "Binary"), el("BinaryValue", "12")}),
                     entry("Hex", {el("DataType", "Binary"), el("BinaryValue", "0x10")}),
                     entry("Dup", {el("DataType", "Binary"), el("BinaryValue", "1")}),
                     entry("Dup", {el("DataType", "Binary"), el("BinaryValue", "2")}),
                     entry("Inf", {el("DataType", "Double"), el("DoubleValue", "INF")}),
                     entry("Exp", {el("DataType", "1"), el("DoubleValue", "1.5e3"), el("DoubleValue", "bad")}),
                     el("KeyValueOfstringContractValue", {el("Key", "no value")}),
                     el("Other", {el("Key", "ignored"), el("Value", {el("DataType", "Text")})})})}),
             el("BlockAlgInValues", {el("EntityId", "0b7e6a4c1d2e4f008a9baabbccddeeff")}), el("Unrelated", "x")});
  // Two of the three children of the result are records; "Unrelated" has another name and is
  // passed over.
  const auto records = block_data_records(events);
  ASSERT_EQ(records.size(), 2u);
  const auto& b = records[0];
  ASSERT_TRUE(b.entity_id);
  // The input had spaces around it, a "urn:uuid:" prefix and upper-case digits; none of that
  // survives into the canonical text.
  EXPECT_EQ(guid_text(*b.entity_id), "0b7e6a4c-1d2e-4f00-8a9b-aabbccddeeff");
  EXPECT_EQ(records[1].entity_id, b.entity_id);  // the same GUID in another form
  EXPECT_EQ(b.io_system, "TESSEL");
  const auto& v = b.block_in_values;
  // Setpoint, Mode, lower, Bin, Hex, Dup, Inf and Exp. Dup counts once, the entry without a Value
  // adds nothing, and "Other" is not an entry element even though it holds a Key and a Value.
  EXPECT_EQ(v.size(), 8u);
  EXPECT_EQ(v.at("Setpoint").data_type, 1);
  EXPECT_EQ(v.at("Setpoint").double_value, 2.5);
  EXPECT_EQ(v.at("Setpoint").write_rights, 2);
  // The type may also come as a number inside a nested Value__ element.
  EXPECT_EQ(v.at("Mode").data_type, 3);
  EXPECT_EQ(v.at("Mode").text_value, "auto");
  // Type names are case-sensitive. An unknown one leaves the field empty but keeps the entry in
  // the map.
  EXPECT_EQ(v.at("lower").data_type, std::nullopt);
  EXPECT_EQ(v.at("Bin").binary_value, 12);
  // Integers are decimal only, and the whole text has to parse: "0x10" gives no value rather than
  // 0.
  EXPECT_EQ(v.at("Hex").binary_value, std::nullopt);
  // For a repeated key the last entry wins.
  EXPECT_EQ(v.at("Dup").binary_value, 2);
  // "INF" is how XML Schema spells positive infinity.
  EXPECT_TRUE(std::isinf(*v.at("Inf").double_value));
  EXPECT_EQ(v.at("Exp").data_type, 1);
  EXPECT_EQ(v.at("Exp").double_value, 1500.0);  // an unreadable later value keeps the earlier
  EXPECT_FALSE(v.contains("no value"));
}

// The Body holds a Fault instead of GetBlockDataResponse, so the path to the records ends there
// and the list is empty, not an error.
TEST(Contracts, FaultReplyGivesNoRecords) {
  XmlEvents events;
  emit(el("Envelope",
          {el("Body", {el("Fault", {el("Code", {el("Value", "s:Receiver")}), el("Reason", {el("Text", "boom")})})})}),
       events);
  EXPECT_TRUE(block_data_records(events).empty());
  ::setenv("TESSEL_DEBUG", "", 1);
  ::testing::internal::CaptureStderr();
  debug_dump_response("GetBlockData", events);
  const auto err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TESSEL_DEBUG");
  // Names are listed in document order, nested ones included and without their prefix; the texts
  // follow on a second line.
  EXPECT_EQ(err,
            "[TESSEL_DEBUG] GetBlockData response elements: [\"Envelope\", \"Body\", \"Fault\", \"Code\", \"Value\", "
            "\"Reason\", \"Text\"]\n[TESSEL_DEBUG] GetBlockData text: [\"s:Receiver\", \"boom\"]\n");
  ::testing::internal::CaptureStderr();
  // The same call is silent once the variable is removed, so the switch has to be read on each
  // call and not remembered from the first.
  debug_dump_response("GetBlockData", events);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Runs each text through all three readers, since one text can suit some and not others: "1" is
// both a number and true, while " TRUE " is only a boolean.
TEST(Contracts, FieldReaders) {
  struct Case {
    // nullopt stands for an element that was not in the reply.
    std::optional<std::string> text;
    std::optional<std::int64_t> i64;
    std::optional<std::int32_t> i32;
    std::optional<bool> boolean;
  };
  // The last two rows are each one past a limit. 9223372036854775808 is above the int64 maximum
  // and gives nothing instead of wrapping; 2147483648 is above the int32 maximum, so only the
  // 64-bit reader takes it.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
      {" -4 ", -4, -4, std::nullopt},
      {"+7", 7, 7, std::nullopt},
      {"1", 1, 1, true},
      {"0", 0, 0, false},
      {" TRUE ", std::nullopt, std::nullopt, true},
      {"yes", std::nullopt, std::nullopt, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
      {"2147483648", 2147483648LL, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_i64_field(c.text), c.i64) << c.text.value_or("<none>");
    EXPECT_EQ(parse_i32_field(c.text), c.i32) << c.text.value_or("<none>");
    EXPECT_EQ(parse_bool_field(c.text), c.boolean) << c.text.value_or("<none>");
  }
  EXPECT_EQ(capitalize_first("blockAlg"), "BlockAlg");
  // A first character that is not a letter stays as it is.
  EXPECT_EQ(capitalize_first("_x"), "_x");
}

// The events are bare siblings with no envelope, because parse_address_spec takes the inside of a
// record element.
TEST(Contracts, AddressSpec) {
  XmlEvents events;
  for (const auto& n : {el("Address", "%MW10"), el("AddressConvertedOffset", "-4"), el("AddressConvertedSize", "32"),
                        el("AddressIsSymbolic", " TRUE "), el("addressConvertedRegister", "9223372036854775808"),
                        el("AddressType", "Word"), el("AddressType", std::vector<Node>{})})
    emit(n, events);
  const auto a = parse_address_spec(events);
  EXPECT_EQ(a.address, "%MW10");
  EXPECT_EQ(a.converted_offset, -4);
  EXPECT_EQ(a.converted_size, 32);
  EXPECT_EQ(a.is_symbolic, true);
  // The text was one above the int64 maximum; a field that cannot be read is left empty and the
  // rest of the record is still filled.
  EXPECT_EQ(a.converted_register, std::nullopt);
  EXPECT_EQ(a.address_type, std::nullopt);  // a later empty element replaces the earlier value
}

TEST(Contracts, Guids) {
  const std::string canonical = "0b7e6a4c-1d2e-4f00-8a9b-aabbccddeeff";
  // Dashed, braced in upper case, 32 bare digits and the URN form all give the same 16 bytes.
  for (std::string form : {"0b7e6a4c-1d2e-4f00-8a9b-aabbccddeeff", "{0B7E6A4C-1D2E-4F00-8A9B-AABBCCDDEEFF}",
                           "0b7e6a4c1d2e4f008a9baabbccddeeff", "urn:uuid:0b7e6a4c-1d2e-4f00-8a9b-aabbccddeeff"}) {
    auto g = parse_guid(form);
    ASSERT_TRUE(g) << form;
    EXPECT_EQ(guid_text(*g), canonical);
  }
  // In order: too short, a non-hex last digit, the last dash missing, an unclosed brace, the URN
  // prefix before undashed digits, and nothing at all. Dashes are all or none, and the prefix
  // needs the dashed form.
  for (std::string bad :
       {"0b7e6a4c-1d2e", "0b7e6a4c-1d2e-4f00-8a9b-aabbccddeefg", "0b7e6a4c-1d2e-4f00-8a9baabbccddeeff",
        "{0b7e6a4c-1d2e-4f00-8a9b-aabbccddeeff", "urn:uuid:0b7e6a4c1d2e4f008a9baabbccddeeff", ""}) {
    EXPECT_FALSE(parse_guid(bad)) << bad;
  }
}

TEST(Contracts, ActionsAndRequestBody) {
  // A namespace that already ends in a slash gives the same action as one that does not.
  EXPECT_EQ(soap_action(kBlockAlgoNs, "GetBlockData"), soap_action(std::string(kBlockAlgoNs) + "/", "GetBlockData"));
  EXPECT_EQ(soap_action(kBlockAlgoNs, "GetBlockData"),
            "Harth.Tessel.Ios.CI.BL.BlockAlgoManager.M1.N1/IBlockAlgoManager/GetBlockData");
  // With no namespace there is no leading slash either.
  EXPECT_EQ(soap_action("", "GetBlockData"), "IBlockAlgoManager/GetBlockData");

  const auto a = *parse_guid("0b7e6a4c-1d2e-4f00-8a9b-aabbccddeeff");
  const auto b = *parse_guid("00000000-0000-0000-0000-000000000001");
  const auto body = get_block_data_body({a, b});
  SessionDictionary dict;
  // Reading the body back with a fresh dictionary shows that it needs no session strings sent
  // earlier.
  const auto events = parse_nbfx(body, dict);
  // Each BlockAlgReadAllParams declares the commands namespace again, because a default namespace
  // ends with the element that declared it. listOfCommands has no declaration and so stays in the
  // service's namespace.
  const XmlEvents want = {
      XmlEvent::start("", "GetBlockData"),
      XmlEvent::xmlns("", std::string(kBlockAlgoNs)),
      XmlEvent::start("", "listOfCommands"),
      XmlEvent::start("", "BlockAlgReadAllParams"),
      XmlEvent::xmlns("", std::string(kCommandsNs)),
      XmlEvent::start("", "entityId"),
      XmlEvent::text(guid_text(a)),
      XmlEvent::end(),
      XmlEvent::end(),
      XmlEvent::start("", "BlockAlgReadAllParams"),
      XmlEvent::xmlns("", std::string(kCommandsNs)),
      XmlEvent::start("", "entityId"),
      XmlEvent::text(guid_text(b)),
      XmlEvent::end(),
      XmlEvent::end(),
      XmlEvent::end(),
      XmlEvent::end(),
  };
  // Compares the whole list, so the order of the entities and of the declarations counts too.
  EXPECT_EQ(events, want);
}

}  // namespace
}  // namespace korvidane::wcf::contracts
