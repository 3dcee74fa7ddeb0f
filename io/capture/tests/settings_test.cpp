/*
 * Checks how capture settings are read from JSON, how variables get their capture keys, and what
 * the factory reports about itself. The reader is expected to return usable settings whatever it
 * is given: a value it cannot use falls back to the default instead of raising an error. The tests
 * therefore compare results and expect no failures from the calls.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "io/capture/factory.hpp"
#include "io/capture/settings.hpp"

namespace korvidane::io::capture {
namespace {

using core::JsonValue;

TEST(CaptureSettings, DefaultsAndFallbacks) {
  const auto d = read_capture_settings(JsonValue::parse("{}"));
  EXPECT_EQ(d.format, CaptureFormat::RawText);
  EXPECT_FALSE(d.hasColumnNames);
  EXPECT_EQ(d.splitRegex, ";");
  EXPECT_EQ(d.endRegex, "");
  EXPECT_TRUE(d.stream);
  EXPECT_TRUE(d.gridData.items.empty());
  EXPECT_TRUE(d.keyMapping.empty());

  struct Case {
    const char* json;
    CaptureFormat format;
    bool stream;
  };
  // Every row checks both fields, so a bad value in one must not disturb the other. The Tsv row
  // gives the name as the only member of an object, which is accepted like the plain text.
  const Case cases[] = {
      {R"({"format":"Yaml"})", CaptureFormat::Yaml, true},
      {R"({"format":"csv"})", CaptureFormat::RawText, true},  // names are case-sensitive
      {R"({"format":{"Tsv":null}})", CaptureFormat::Tsv, true},
      {R"({"format":7})", CaptureFormat::RawText, true},
      {R"({"stream":"false"})", CaptureFormat::RawText, true},  // not a bool
      {R"({"stream":false,"format":"RegExSplit"})", CaptureFormat::RegExSplit, false},
  };
  for (const auto& c : cases) {
    const auto s = read_capture_settings(JsonValue::parse(c.json));
    EXPECT_EQ(s.format, c.format) << c.json;
    EXPECT_EQ(s.stream, c.stream) << c.json;
  }
}

TEST(CaptureSettings, GridRecordsReadWholeOrNotAtAll) {
  // Records may be given as objects or as arrays in field order. In the second item true becomes
  // useMapping, "p" mapPrefix and 3 linesNth, followed by a list of selections that are arrays
  // themselves. The second keyMapping entry uses the same form, so "b" becomes its value.
  const auto good = read_capture_settings(JsonValue::parse(R"({
    "gridData": {"autoAccept": true, "items": [
      {"grabber": "GrabSingleValue", "key": "t",
       "selections": [{"isEnabled": true, "part": "Value", "line": 1, "left": 2, "right": 5}]},
      ["GrabMultipleKeyValues", true, "p", "k", "v", 1, 2, 3, [[true, "Key", 0, 0, 0]]]
    ]},
    "keyMapping": [{"key": "temp", "value": "Room1.Temp"}, ["a", "b"]]
  })"));
  // The size must be asserted before the elements are indexed below, as a rejected grid would
  // leave the list empty.
  ASSERT_EQ(good.gridData.items.size(), 2u);
  EXPECT_TRUE(good.gridData.autoAccept);
  const auto& a = good.gridData.items[0];
  EXPECT_EQ(a.grabber, "GrabSingleValue");
  ASSERT_EQ(a.selections.size(), 1u);
  EXPECT_EQ(a.selections[0].line, 1u);
  EXPECT_EQ(a.selections[0].right, 5u);
  const auto& b = good.gridData.items[1];
  EXPECT_TRUE(b.useMapping);
  EXPECT_EQ(b.mapPrefix, "p");
  EXPECT_EQ(b.linesNth, 3u);
  EXPECT_EQ(b.selections[0].part, SelectionPart::Key);
  ASSERT_EQ(good.keyMapping.size(), 2u);
  EXPECT_EQ(good.keyMapping[1].value, "b");

  // Any flaw inside a record drops the whole record.
  const char* bad[] = {
      R"({"gridData": {"items": [{"key": "no grabber"}]}})",
      R"({"gridData": {"items": [{"grabber": "GrabSingleValue", "selections": [{"isEnabled": true}]}]}})",
      R"({"gridData": {"items": [{"grabber": "GrabSingleValue", "selections": [{"part": "Middle"}]}]}})",
      R"({"gridData": {"items": [{"grabber": "GrabSingleValue", "linesSkip": -1}]}})",
      R"({"gridData": {"items": [{"grabber": "GrabSingleValue", "linesSkip": 4294967296}]}})",
      R"({"gridData": {"items": [{"grabber": "GrabSingleValue", "useMapping": 1}]}})",
      R"({"gridData": [true]})",
  };
  // The rows cover a missing grabber, a selection without a part, an unknown part, a negative
  // number, 4294967296 (one more than 32 bits hold), a number in place of a bool and a wrong
  // element in the array form. One bad item empties the whole list.
  for (const char* json : bad) {
    EXPECT_TRUE(read_capture_settings(JsonValue::parse(json)).gridData.items.empty()) << json;
  }
  // An entry without its value drops the mapping, and so does a single object where a list is
  // expected.
  EXPECT_TRUE(read_capture_settings(JsonValue::parse(R"({"keyMapping": [{"key": "a"}]})")).keyMapping.empty());
  EXPECT_TRUE(
      read_capture_settings(JsonValue::parse(R"({"keyMapping": {"key": "a", "value": "b"}})")).keyMapping.empty());
}

// The key is the CaptureKey without surrounding white space, or the variable's name if nothing
// remains. Several variables may share a key, as C and D do.
TEST(CaptureSettings, VariableKeys) {
  std::vector<core::Variable> vars(4);
  vars[0].name = "A";
  vars[1].name = "B";
  // Two blanks trim to nothing, so B falls back to its name just as A does without the parameter.
  vars[1].parameters["CaptureKey"] = "  ";
  vars[2].name = "C";
  vars[2].parameters["CaptureKey"] = " temp ";
  vars[3].name = "D";
  vars[3].parameters["CaptureKey"] = "temp";
  const auto v = capture_variables(vars);
  EXPECT_EQ(v[0].key, "A");
  EXPECT_EQ(v[1].key, "B");
  EXPECT_EQ(v[2].key, "temp");
  EXPECT_EQ(v[3].key, "temp");
}

TEST(CaptureSettings, Descriptor) {
  SystemCaptureFactory f;
  EXPECT_EQ(f.name(), "Capture");
  EXPECT_EQ(f.io_type(), core::EIoSystemType::Capture);
  EXPECT_TRUE(f.supported_comm_types().empty());
  // The fields are checked by position below, so inserting or reordering a setting changes what
  // these indices mean.
  ASSERT_EQ(f.settings_fields().size(), 5u);
  EXPECT_EQ(f.settings_fields()[0].field_type.options.size(), 8u);
  EXPECT_EQ(f.settings_fields()[4].label, "Streaming source");
  ASSERT_EQ(f.descriptor().tabs.size(), 1u);
  EXPECT_EQ(f.descriptor().tabs[0].view, "io.capture.grid");
  EXPECT_EQ(f.create()->tabs().size(), 1u);
}

}  // namespace
}  // namespace korvidane::io::capture
