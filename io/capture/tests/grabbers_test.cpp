#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "io/capture/grabbers.hpp"

namespace korvidane::io::capture {
namespace {

GrabberSelection sel(SelectionPart part, std::uint32_t line, std::uint32_t left, std::uint32_t right,
                     bool enabled = true) {
  return {enabled, part, line, left, right};
}

struct Run {
  std::vector<GrabResult> results;
  std::map<std::string, std::string> parameters;
  std::vector<MarkedCell> marked;
};

Run grab(const std::string& message, CaptureFormat format, bool names, const std::vector<GrabberItem>& items,
         const std::vector<KeyStringValue>& mapping = {}) {
  CaptureSettings s;
  s.format = format;
  s.hasColumnNames = names;
  PatternCache patterns;
  const auto cells = layout_message(message, s, patterns);
  GrabContext c{cells, mapping, patterns, {}, {}, {}};
  for (const auto& item : items) {
    if (const auto* g = find_grabber(item.grabber)) g->grab(c, item);
  }
  return {c.results, c.parameters, c.marked};
}

std::vector<std::string> pairs(const Run& r) {
  std::vector<std::string> out;
  for (const auto& x : r.results) out.push_back((x.mappedKey ? *x.mappedKey : x.key) + "=" + x.value);
  return out;
}

GrabberItem multi(std::uint32_t skip, std::uint32_t take = 0, std::uint32_t nth = 0) {
  GrabberItem i;
  i.grabber = "GrabMultipleKeyValues";
  i.linesSkip = skip;
  i.linesTake = take;
  i.linesNth = nth;
  i.selections = {sel(SelectionPart::Key, 99, 0, 0), sel(SelectionPart::Value, 99, 1, 1)};
  return i;
}

TEST(CaptureGrabbers, MultipleKeyValuesRowSelection) {
  const std::string csv = "name,value\ntemp,21.5\nhum,40";
  EXPECT_EQ(pairs(grab(csv, CaptureFormat::Csv, true, {multi(1)})), (std::vector<std::string>{"temp=21.5", "hum=40"}));
  EXPECT_EQ(pairs(grab(csv, CaptureFormat::Csv, true, {multi(0)})),
            (std::vector<std::string>{"name=value", "temp=21.5", "hum=40"}));
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += fmt::format("k{},{}\n", i, i);
  EXPECT_EQ(pairs(grab(ten, CaptureFormat::Csv, false, {multi(1, 4, 2)})), (std::vector<std::string>{"k1=1", "k3=3"}));
  EXPECT_EQ(pairs(grab(ten, CaptureFormat::Csv, false, {multi(8, 0, 0)})), (std::vector<std::string>{"k8=8", "k9=9"}));
  // Key mapping applies to grabbed keys.
  auto mapped = multi(1);
  mapped.useMapping = true;
  EXPECT_EQ(pairs(grab(csv, CaptureFormat::Csv, true, {mapped}, {{"temp", "Room1.Temp"}})),
            (std::vector<std::string>{"Room1.Temp=21.5", "hum=40"}));
}

TEST(CaptureGrabbers, SingleValuesAndSelections) {
  GrabberItem v;
  v.grabber = "GrabSingleValue";
  v.key = "t";
  v.selections = {sel(SelectionPart::Value, 0, 9, 9, false), sel(SelectionPart::Value, 0, 2, 5)};
  auto r = grab("T=23.4C", CaptureFormat::RawText, false, {v});
  EXPECT_EQ(pairs(r), std::vector<std::string>{"t=23.4"});
  EXPECT_EQ(r.marked.size(), 4u);

  // The later item reporting the same key wins, in the place of the first.
  GrabberItem later = v;
  later.selections = {sel(SelectionPart::Value, 0, 0, 0)};
  GrabberItem other = v;
  other.key = "u";
  EXPECT_EQ(pairs(grab("T=23.4C", CaptureFormat::RawText, false, {v, other, later})),
            (std::vector<std::string>{"t=T", "u=23.4"}));

  // Disabled or missing selections, blank text and a huge right edge give nothing.
  GrabberItem none = v;
  none.selections = {sel(SelectionPart::Value, 0, 2, 5, false)};
  GrabberItem blank = v;
  blank.selections = {sel(SelectionPart::Value, 0, 5, 2)};
  GrabberItem far = v;
  far.selections = {sel(SelectionPart::Value, 0, 7, 0xFFFFFFFF)};
  EXPECT_TRUE(grab("T=23.4C", CaptureFormat::RawText, false, {none, blank, far}).results.empty());

  GrabberItem kv;
  kv.grabber = "GrabSingleKeyValue";
  kv.useMapping = true;
  kv.selections = {sel(SelectionPart::Key, 1, 0, 0), sel(SelectionPart::Value, 2, 1, 1)};
  EXPECT_EQ(pairs(grab("h,i\ntemp,x\ny,5", CaptureFormat::Csv, false, {kv}, {{"temp", "Room1.Temp"}})),
            std::vector<std::string>{"Room1.Temp=5"});

  GrabberItem p;
  p.grabber = "GrabSingleParameter";
  p.key = "mode";
  p.useMapping = true;
  p.mapPrefix = "M_";
  p.selections = {sel(SelectionPart::Value, 0, 0, 0)};
  auto params = grab("a,b", CaptureFormat::Csv, false, {p}, {{"a", "wrong"}, {"M_a", "Auto"}});
  EXPECT_TRUE(params.results.empty());
  EXPECT_EQ(params.parameters.at("mode"), "Auto");
  p.useMapping = false;
  EXPECT_EQ(grab("a,b", CaptureFormat::Csv, false, {p}, {{"M_a", "Auto"}}).parameters.at("mode"), "a");
}

TEST(CaptureGrabbers, RegularExpressions) {
  GrabberItem r;
  r.grabber = "GrabSingleRegEx";
  r.key = "t";
  r.value = "T=(?P<value>[0-9.]+)";
  auto run = grab("x\nT=23.4C", CaptureFormat::RawText, false, {r});
  EXPECT_EQ(pairs(run), std::vector<std::string>{"t=23.4"});
  ASSERT_EQ(run.marked.size(), 4u);
  EXPECT_EQ(run.marked[0].row, 1u);
  EXPECT_EQ(run.marked[0].col, 2u);

  r.value = "\xC3\xA9(\\d)";  // no VALUE group: the whole match, columns counted in characters
  run = grab(
      "a\xC3\xA9"
      "7",
      CaptureFormat::RawText, false, {r});
  EXPECT_EQ(pairs(run), std::vector<std::string>{"t=\xC3\xA9"
                                                 "7"});
  EXPECT_EQ(run.marked[0].col, 1u);

  r.value = "(";  // not a pattern: nothing
  EXPECT_TRUE(grab("(", CaptureFormat::RawText, false, {r}).results.empty());

  GrabberItem p = r;
  p.grabber = "GrabParamRegEx";
  p.value = "(?P<Value>\\w+)=";
  EXPECT_EQ(grab("id=1", CaptureFormat::RawText, false, {p}).parameters.at("t"), "id");
}

TEST(CaptureGrabbers, DatesAndTimes) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const auto today = fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  struct Case {
    const char* grabber;
    const char* text;
    std::string want;  // empty: no parameter
  };
  const Case cases[] = {
      {"GrabDate", "05.03.2024", "2024-03-05 00:00:00"},
      {"GrabDate", "03/05/2024", "2024-03-05 00:00:00"},  // month first wins
      {"GrabDate", "13/05/2024", "2024-05-13 00:00:00"},
      {"GrabDate", "2024-02-30", ""},
      {"GrabTime", "7:05 PM", today + " 19:05:00"},
      {"GrabTime", "12:00:01 am", today + " 00:00:01"},
      {"GrabTime", "25:00", ""},
      {"GrabDateTime", "2024-03-05T10:11:12", "2024-03-05 10:11:12"},
      {"GrabDateTime", "05.03.2024 10:11", "2024-03-05 10:11:00"},
      {"GrabDateTime", "2024-03-05", "2024-03-05 00:00:00"},
      {"GrabDateTime", "2024-13-05 10:00", ""},
  };
  for (const auto& c : cases) {
    GrabberItem g;
    g.grabber = c.grabber;
    g.key = "when";
    g.selections = {sel(SelectionPart::Value, 0, 0, 0)};
    const auto run = grab(c.text, CaptureFormat::Csv, false, {g});
    const auto it = run.parameters.find("when");
    EXPECT_EQ(it == run.parameters.end() ? std::string() : it->second, c.want) << c.grabber << " " << c.text;
  }
}

}  // namespace
}  // namespace korvidane::io::capture
