/*
 * Checks how messages of module logs become state changes and events. The first test hands single
 * messages to the pattern matcher; the others send whole texts through `parse_log_text`, one made
 * of timed lines, the other of titled records with properties. Timed lines keep their file order
 * while records come out sorted by time, so the indexes used in the checks depend on the kind of
 * text.
 */
#include <gtest/gtest.h>

#include "log/date_util.hpp"
#include "log/file_parser.hpp"
#include "log/tests/fixture.hpp"
#include "log/variant.hpp"

namespace korvidane::log {
namespace {

using T = LogEntryType;
using test::s;
// Makes an owned copy that compares with the expected strings. Absent stays absent, which keeps it
// apart from a view that is present but empty.
std::optional<std::string> str(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

TEST(StateChangePatterns, AllCompileAndTheLastMatchDecides) {
  // Adding or removing a pattern means changing this number.
  EXPECT_EQ(state_change_pattern_count(), 36u);
  struct Case {
    const char* message;
    std::optional<std::string> item, before, after;
  };
  // `{}` expects no value, whereas `s("")` expects an empty one. Some messages give their keyword
  // as the new state: `Allocate: Cell1::Slot2:Ok` yields "Allocate", not "Ok", while `Cell Mode:
  // C1:Auto:` yields "Auto".
  const Case cases[] = {
      {"Allocate: Cell1::Slot2:Ok", s("Cell1::Slot2"), {}, s("Allocate")},
      {"LockLoad: Station3:Tray7:", s("Station3:Tray7"), {}, s("LockLoad")},
      {"UnLoadStarted: A:B:", s("A:B"), {}, s("UnLoadStarted")},
      {"NewContainerType: Rack1:TypeA->TypeB", s("Rack1"), s("TypeA"), s("TypeB")},
      {"Removing Recipe (12): R5", s("R5"), {}, s("Removing Recipe")},
      {"Removing Recipe (\xD9\xA1\xD9\xA2): R6", s("R6"), {}, s("Removing Recipe")},  // Arabic-Indic digits
      {"Allocated:\xE2\x80\x83Slot9", s("Slot9"), {}, s("Allocated")},                // em space
      {"Cell Mode: C1:Auto:", s("C1"), {}, s("Auto")},
      {"Cell Mode: :Auto:", s(""), {}, s("Auto")},
      {"Allocation:Error:: Slot4::", s("Slot4"), {}, s("Error")},
      {"FunctionNotReady: F1", s("F1"), {}, s("FunctionNotReady")},
      {"RequestReady: R1:x:Yes", s("R1:x"), {}, s("Yes")},
      {"ResumePrep: Unit 3  :", s("Unit 3"), {}, s("ResumePrep")},
      {"Unlock: (4) Gate", s("Gate"), {}, s("Unlock")},
      {"nothing to see", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto m = match_state_change(c.message);
    EXPECT_EQ(str(m.item), c.item) << c.message;
    EXPECT_EQ(str(m.before), c.before) << c.message;
    EXPECT_EQ(str(m.after), c.after) << c.message;
  }
}

TEST(ModuleLogs, StateChangeReading) {
  const std::string text =
      "2024-03-15 08:00:00.000 Allocate: Cell1::Slot2:Ok\n"
      "08:00:01.000   NewContainerType: Rack1:TypeA->TypeB  \n"
      "08:00:02.000 Cell Mode: :Auto:\n"
      "no time\n"
      "\n"
      "07:00:00.000 just a message\n";
  auto e = parse_log_text("Harth.Mirel.Venterix.BL.SH_2024_03_15.log", text, 6);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].entryType, T::StateChange);
  // The matcher alone gives `Cell1::Slot2` for this message; in the entry the double colon has
  // become a single one.
  EXPECT_EQ(e[0].variable, s("Cell1:Slot2"));
  EXPECT_EQ(e[0].afterValue, s("Allocate"));
  EXPECT_FALSE(e[0].beforeValue);
  EXPECT_EQ(e[0].rawText, "2024-03-15 08:00:00.000 Allocate: Cell1::Slot2:Ok");
  EXPECT_EQ(e[1].variable, s("Rack1"));
  EXPECT_EQ(e[1].beforeValue, s("TypeA"));
  EXPECT_EQ(e[1].afterValue, s("TypeB"));
  // This line carries no date of its own, yet the entry falls on 15 March 2024.
  EXPECT_EQ(e[1].timestampMs, civil_to_epoch_ms(2024, 3, 15, 8, 0, 1, 0));
  // The pattern matches, but without an item there is no variable to change, so the line is kept
  // as an event.
  EXPECT_EQ(e[2].entryType, T::Event);  // empty item
  EXPECT_FALSE(e[2].variable);
  EXPECT_EQ(e[3].entryType, T::Event);
  EXPECT_EQ(e[3].rawText, "07:00:00.000 just a message");
  // The skipped lines, one without a time and one empty, still count towards the line number.
  EXPECT_EQ(e[3].sourceLine, 6u);  // line order kept
}

TEST(ModuleLogs, PropertyReading) {
  const std::string text =
      "----\n"
      "Timestamp: 2024-03-15 08:00:01.250\n"
      "Title: Door\n"
      "Message: Opened\n"
      "Extended Properties:\n"
      "Operator - Smith\n"
      "no separator here\n"
      " - empty key\n"
      "Timestamp: 2024-03-15 09:00:00 - taken as a property\n"
      "Reason - Service\n"
      "----\n"
      "Message: before any title\n"
      "Timestamp: 2024-03-15 07:00:00\n"
      "Title: Gate\n"
      "Message: Closed\n"
      "----\n"
      "Timestamp: not a time\n"
      "Title: Lamp\n"
      "Message: On\n"
      "----\n"
      "Timestamp: 2024-03-15 07:00:00\n"
      "Title: Valve\n"
      "Message: Open\n";
  auto e = parse_log_text("Harth.Mirel.Quillmark.BL.SH.log", text, 7);
  std::vector<std::string> raw;
  for (const auto& x : e) raw.push_back(x.rawText);
  // Gate and Valve share 07:00:00 and keep their file order ahead of Door. Lamp is missing because
  // its time can't be read, and so are the property lines without a separator or a key. The second
  // timestamp under Door splits at " - " like any other property.
  EXPECT_EQ(raw, (std::vector<std::string>{
                     "Gate -> Closed", "Valve -> Open", "Door -> Opened", "Door: Operator -> Smith",
                     "Door: Timestamp: 2024-03-15 09:00:00 -> taken as a property", "Door: Reason -> Service"}));
  // Stops the test before the indexing below if entries are missing.
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[3].variable, s("Door: Operator"));
  EXPECT_EQ(e[3].afterValue, s("Smith"));
  EXPECT_EQ(e[3].sourceLine, 6u);
  EXPECT_EQ(e[2].timestampMs, civil_to_epoch_ms(2024, 3, 15, 8, 0, 1, 250));
  for (const auto& x : e) EXPECT_EQ(x.entryType, T::StateChange);
}

}  // namespace
}  // namespace korvidane::log
