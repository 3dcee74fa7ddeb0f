/*
 * Checks that a setting declared once as a constant yields both its JSON default and its field
 * descriptor. default_of searches the settings it is given for a key, and setting_field combines
 * one setting with a label. The tests read the same four constants.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "core/setting.hpp"

namespace korvidane::core {
namespace {

constexpr Setting<bool> kFlag{"flag", true};
constexpr Setting<unsigned> kCount{"count", 8u, 1, 256};
constexpr Setting<std::int64_t> kSigned{"signed", -3};
constexpr Setting<const char*> kText{"text", "Rtu"};

TEST(SettingTest, DefaultOfKeepsTheDeclaredJsonKind) {
  // The dump "8" would look the same for a signed 8, so the unsigned kind is checked apart from
  // the text.
  const JsonValue count = default_of("count", kFlag, kCount, kSigned, kText);
  EXPECT_TRUE(count.is_number_unsigned());
  EXPECT_EQ(count.dump(), "8");
  EXPECT_TRUE(default_of("signed", kFlag, kCount, kSigned, kText).is_number_integer());
  EXPECT_EQ(default_of("signed", kFlag, kCount, kSigned, kText).dump(), "-3");
  EXPECT_EQ(default_of("flag", kFlag, kCount, kSigned, kText), JsonValue(true));
  EXPECT_EQ(default_of("text", kFlag, kCount, kSigned, kText), JsonValue("Rtu"));
  EXPECT_TRUE(default_of("Count", kFlag, kCount, kSigned, kText).is_null()) << "keys match exactly";
  EXPECT_TRUE(default_of("count").is_null());
}

TEST(SettingTest, FieldFollowsTheDeclaration) {
  EXPECT_EQ(setting_field(kFlag, "Flag"), FieldDescriptor("flag", "Flag", FieldType::make_bool()));
  // The bounds 1 and 256 come from kCount; the caller adds only the label.
  EXPECT_EQ(setting_field(kCount, "Count"), FieldDescriptor("count", "Count", FieldType::make_integer(1, 256)));
  EXPECT_EQ(setting_field(kText, "Text"), FieldDescriptor("text", "Text", FieldType::make_string()));
  EXPECT_EQ(setting_field(kText, "Framing", {"Rtu", "Ascii"}),
            FieldDescriptor("text", "Framing", FieldType::make_dropdown({"Rtu", "Ascii"})));
}

}  // namespace
}  // namespace korvidane::core
