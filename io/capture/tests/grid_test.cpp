#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/capture/grid.hpp"
#include "io/capture/text.hpp"

namespace korvidane::io::capture {
namespace {

std::vector<std::string> frame(CaptureSettings s, const std::string& text, std::string* left = nullptr) {
  PatternCache patterns;
  Framer framer;
  framer.append(text);
  auto out = framer.cut(s, patterns);
  if (left) *left = framer.buffer();
  return out;
}

TEST(CaptureFraming, Modes) {
  struct Case {
    bool stream;
    const char* end;
    std::string text;
    std::vector<std::string> messages;
    std::string left;
  };
  const Case cases[] = {
      {true, "", "a=1\r\nb=2\r\npartial", {"a=1", "b=2"}, "partial"},
      {true, "", "\r\n\n\rx\r\r\n", {"\rx"}, ""},  // blank lines give nothing; a CR inside stays
      {true, "END", "x END y END z", {"x ", " y "}, " z"},
      {true, "END", "no end yet", {}, "no end yet"},
      {true, ";", ";;a;", {"", "", "a"}, ""},  // an empty text between two ends is a message
      {true, "(", "a\nb(", {"a"}, "b("},       // a bad pattern selects line mode
      {false, "END", "one\ntwo END", {"one\ntwo END"}, ""},
      {false, "", "", {}, ""},
  };
  for (const auto& c : cases) {
    CaptureSettings s;
    s.stream = c.stream;
    s.endRegex = c.end;
    std::string left;
    EXPECT_EQ(frame(s, c.text, &left), c.messages) << c.text;
    EXPECT_EQ(left, c.left) << c.text;
  }
}

TEST(CaptureFraming, TextWithoutEndIsDroppedAtTheLimit) {
  CaptureSettings s;
  PatternCache patterns;
  Framer framer(16);
  framer.append("0123456789");
  EXPECT_TRUE(framer.cut(s, patterns).empty());
  EXPECT_EQ(framer.buffer(), "0123456789");
  framer.append("0123456789");
  EXPECT_TRUE(framer.cut(s, patterns).empty());
  EXPECT_EQ(framer.buffer(), "");
  framer.append("ok\n");
  EXPECT_EQ(framer.cut(s, patterns), std::vector<std::string>{"ok"});
}

TEST(CaptureText, Utf8CarriesASplitCharacter) {
  Utf8Stream d;
  const std::uint8_t a[] = {'t', 0xC3};
  const std::uint8_t b[] = {0xA9, 'x', 0xE2, 0x82};
  const std::uint8_t c[] = {0xAC, 0xFF, 'y'};
  EXPECT_EQ(d.decode(a), "t");
  EXPECT_EQ(d.pending(), 1u);
  EXPECT_EQ(d.decode(b), "\xC3\xA9x");
  EXPECT_EQ(d.decode(c), "\xE2\x82\xAC\xEF\xBF\xBDy");
  // A held start that the next piece does not continue is one replacement.
  Utf8Stream e;
  const std::uint8_t f[] = {0xE2};
  const std::uint8_t g[] = {'z'};
  EXPECT_EQ(e.decode(f), "");
  EXPECT_EQ(e.decode(g), "\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("a\xC0\xAF"
                       "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(trim_space("\xC2\xA0 x y\t\r\n"), "x y");
}

// The table as rows of cells, "-" for a missing cell.
std::vector<std::string> dump(const CellTable& t) {
  std::vector<std::string> out;
  for (std::uint32_t r = 0; r < t.row_count(); ++r) {
    std::string row;
    for (std::uint32_t c = 0; c < t.col_count(); ++c) {
      auto cell = t.cell(r, c);
      row += (c ? "|" : "") + (cell ? std::string(*cell) : std::string("-"));
    }
    out.push_back(row);
  }
  return out;
}

TEST(CaptureLayout, Formats) {
  struct Case {
    CaptureFormat format;
    bool names;
    const char* split;
    std::string message;
    std::vector<std::string> rows;
    bool header;
  };
  const Case cases[] = {
      {CaptureFormat::Csv, true, ";", "t,v\n1,2\n3", {"t|v", "1|2", "3|-"}, true},
      {CaptureFormat::Csv, false, ";", "1,2,3\r\n4,5,6,7", {"1|2|3", "4|5|6"}, false},
      {CaptureFormat::Csv, true, ";", "x,x\n1,2", {"x|x", "1|1"}, true},
      {CaptureFormat::Csv, false, ";", "\n a , \"b\" ,\n\n", {"a|\"b\"|"}, false},
      {CaptureFormat::Tsv,
       false,
       ";",
       "a\tb\x1e"
       "c\td",
       {"a|b", "c|d"},
       false},
      {CaptureFormat::RawText, false, ";", "ab\n\ncd", {"a|b", "-|-", "c|d"}, false},
      {CaptureFormat::Yaml, false, ";", "\xC3\xA9t", {"\xC3\xA9|t"}, false},
      {CaptureFormat::Json, false, ";", "[1,2]", {"Path|Type|Value", "o[0]|Number|1", "o[1]|Number|2"}, true},
      {CaptureFormat::Json,
       false,
       ";",
       R"({"b":{"x":null,"e":{}},"a":[1.5,true,"s"]})",
       {"Path|Type|Value", "o.a[0]|Number|1.5", "o.a[1]|Boolean|true", "o.a[2]|String|s", "o.b.x|Null|"},
       true},
      {CaptureFormat::Json, false, ";", "{x", {"{|x"}, false},
      {CaptureFormat::RegExSplit, false, "\\s*;\\s*", "a ; b;c", {"a|b|c"}, false},
      {CaptureFormat::RegExSplit, true, "[", "ab", {"a|b"}, false},  // bad pattern: character grid
  };
  for (const auto& c : cases) {
    CaptureSettings s;
    s.format = c.format;
    s.hasColumnNames = c.names;
    s.splitRegex = c.split;
    PatternCache patterns;
    const auto t = layout_message(c.message, s, patterns);
    EXPECT_EQ(dump(t), c.rows) << c.message;
    EXPECT_EQ(t.header(), c.header) << c.message;
  }
}

}  // namespace
}  // namespace korvidane::io::capture
