#include <functional>
#include <map>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json.hpp"
#include "log/file_parser.hpp"
#include "log/log_export.hpp"
#include "log/log_store.hpp"
#include "log/text_util.hpp"

namespace korvidane::log {
namespace {

using T = LogEntryType;

// A traffic source with A and B changing, one entry per second from t=1000.
LogSource traffic(std::uint32_t id, const std::string& text) { return LogSource::parse(text, "a_b_c.log", id).value(); }

const char* kTraffic =
    "00:00:01.000 IO-> A: 0 -> 1\n"
    "00:00:02.000 IO-> b: 0 -> 5\n"
    "00:00:03.000 IO<- A: 1 -> 2\n"
    "00:00:04.000 hello World\n"
    "00:00:05.000 IO-> B: 5 -> 6\n";

std::vector<std::string> texts(const std::vector<LogEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.rawText.substr(13));
  return out;
}

LogQuery parse_query(const char* json) {
  auto q = read_log_query(core::JsonValue::parse(json));
  EXPECT_TRUE(q) << (q ? "" : q.error().message);
  return q.value_or(LogQuery{});
}

TEST(AppLog, RingDropsTheOldestAndIdsKeepGrowing) {
  LogStore store(3);
  for (int i = 0; i < 4; ++i) {
    auto e = LogEntry::app_message(i, "m" + std::to_string(i));
    e.sourceId = 99;
    store.app_log.push(std::move(e));
  }
  const auto& e = store.app_log.entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].rawText, "00:00:00.001 m1");
  EXPECT_EQ(e[2].id, e[1].id + 1);
  EXPECT_EQ(e[2].sourceId, 1u);
  EXPECT_EQ(AppLog::kLimit, 50'000u);
}

TEST(AppLog, ValueLinesReadWithTheirTexts) {
  struct Case {
    LogEntryType type;
    std::optional<nlohmann::json> before;
    nlohmann::json after;
    const char* text;
    const char* before_text;  // nullptr: none
    const char* after_text;
  };
  const Case cases[] = {
      {T::IoRead, nlohmann::json(1), nlohmann::json(2), "IO-> V: 1 -> 2", "1", "2"},
      {T::IoRead, std::nullopt, nlohmann::json(-7), "IO-> V: -7", nullptr, "-7"},
      {T::IoRead, nlohmann::json(true), nlohmann::json(false), "IO-> V: True -> False", "True", "False"},
      {T::IoRead, nlohmann::json(nullptr), nlohmann::json("a b"), "IO-> V: null -> a b", "null", "a b"},
      {T::IoRead, nlohmann::json(1.5), nlohmann::json(1.0), "IO-> V: 1.5 -> 1.0", "1.5", "1.0"},
      {T::IoWrite, nlohmann::json::array({1, "x"}), nlohmann::json::object({{"k", 2}}),
       R"(IO<- V: [1,"x"] -> {"k":2})", R"([1,"x"])", R"({"k":2})"},
      {T::IoWrite, std::nullopt, nlohmann::json(18446744073709551615u), "IO<- V: 18446744073709551615", nullptr,
       "18446744073709551615"},
  };
  const auto name = std::make_shared<const std::string>("V");
  for (const auto& c : cases) {
    LogStore store;
    store.app_log.push_value(c.type, 3'723'004, name, c.before ? &*c.before : nullptr, c.after);
    const LogEntry e = store.app_log.entry(0);
    EXPECT_EQ(e.rawText, std::string("01:02:03.004 ") + c.text);
    EXPECT_EQ(e.entryType, c.type);
    EXPECT_EQ(e.variable, "V");
    EXPECT_EQ(e.beforeValue, c.before_text ? std::optional<std::string>(c.before_text) : std::nullopt) << c.text;
    EXPECT_EQ(e.afterValue, c.after_text) << c.text;
    EXPECT_EQ(e.sourceId, 1u);
    EXPECT_EQ(e.timestampMs, 3'723'004);
    EXPECT_EQ(store.value_at_time(1, "V", 3'723'004), c.after_text);
    EXPECT_EQ(store.query(1, parse_query(R"({"textContains":" -> "})")).size(), c.before ? 1u : 0u) << c.text;
  }
}

TEST(AppLog, RingOfValueLinesAndMessagesKeepsOrderMarksAndIds) {
  // Slots are reused once the ring is full: a message over a value line and a
  // value line over a message must each read back as what was pushed last.
  LogStore store(3);
  const auto a = std::make_shared<const std::string>("A");
  const nlohmann::json one = 1, two = "two";
  store.app_log.push_value(T::IoRead, 1, a, nullptr, one);
  store.app_log.push(LogEntry::app_message(2, "m2"));
  store.app_log.push_value(T::IoWrite, 3, a, &one, two);
  store.app_log.push(LogEntry::app_message(4, "m4"));      // over the first value line
  store.app_log.push_value(T::IoRead, 5, a, &two, one);    // over the first message
  const auto e = store.app_log.entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].rawText, "00:00:00.003 IO<- A: 1 -> two");
  EXPECT_EQ(e[1].rawText, "00:00:00.004 m4");
  EXPECT_FALSE(e[1].variable);
  EXPECT_EQ(e[2].rawText, "00:00:00.005 IO-> A: two -> 1");
  EXPECT_EQ(e[1].id, e[0].id + 1);
  EXPECT_EQ(e[2].id, e[1].id + 1);

  store.set_mark(1, e[2].id, LogMark::Warning);
  store.set_mark(1, e[1].id, LogMark::Error);
  const auto marked = store.query(1, parse_query(R"({"marksOnly":true})"));
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0].mark, LogMark::Warning);
  EXPECT_EQ(marked[1].mark, LogMark::Error);
  EXPECT_EQ(store.query(1, parse_query(R"({"variable":"A"})")).size(), 2u);
  EXPECT_EQ(store.query(1, parse_query(R"({"types":["ioWrite"]})")).size(), 1u);
  EXPECT_EQ(store.export_text(1), "00:00:00.003 IO<- A: 1 -> two\n00:00:00.004 m4 [ERR]\n00:00:00.005 IO-> A: two -> 1 [WARN]");
  EXPECT_EQ(store.variable_names(1), std::vector<std::string>{"A"});
  EXPECT_EQ(store.value_at_time(1, "A", 4), "two");
  EXPECT_EQ(store.source_infos()[0].entryCount, 3u);
}

// A cycle's value lines take their ids ahead in blocks: ids still rise in the
// ring's order, a message pushed inside the run takes the next one, and an
// entry pushed after the run never takes an id older than one handed out
// elsewhere meanwhile.
TEST(AppLog, IdsTakenAheadRiseAndAreNotReusedAfterTheRun) {
  LogStore store(1000);
  const auto a = std::make_shared<const std::string>("A");
  const nlohmann::json one = 1;
  store.app_log.expect(600);
  for (int i = 0; i < 300; ++i) store.app_log.push_value(T::IoRead, i, a, nullptr, one);
  store.app_log.push(LogEntry::app_message(300, "inside"));
  const std::uint64_t elsewhere_inside = next_entry_id();
  for (int i = 0; i < 10; ++i) store.app_log.push_value(T::IoRead, 301 + i, a, nullptr, one);
  store.app_log.expect(0);
  const std::uint64_t elsewhere_after = next_entry_id();
  store.app_log.push_value(T::IoRead, 400, a, nullptr, one);
  store.app_log.push(LogEntry::app_message(401, "after"));

  const auto e = store.app_log.entries();
  ASSERT_EQ(e.size(), 313u);
  for (std::size_t i = 1; i < e.size(); ++i) EXPECT_LT(e[i - 1].id, e[i].id) << i;
  EXPECT_EQ(e[300].rawText, "00:00:00.300 inside");
  EXPECT_EQ(e[300].id, e[299].id + 1);
  // Ids taken ahead are no one else's.
  for (std::size_t i = 0; i < 311; ++i) EXPECT_NE(e[i].id, elsewhere_inside);
  EXPECT_GT(e[311].id, elsewhere_after);
  EXPECT_EQ(e[312].id, e[311].id + 1);
}

// A value line keeps its variable's name readable after the session let the
// name go, and lets it go once the ring has overwritten every line with it:
// names that share one owner (a session's) and names each with its own alike.
TEST(AppLog, ValueLinesHoldTheirNamesUntilOverwritten) {
  LogStore store(3);
  auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"a0", "a1"});
  const std::weak_ptr<const void> session = names;
  auto b = std::make_shared<const std::string>("b");
  const std::weak_ptr<const void> alone = b;
  const nlohmann::json one = 1, text = "t";
  store.app_log.push_value(T::IoRead, 1, std::shared_ptr<const std::string>(names, &(*names)[0]), nullptr, one);
  store.app_log.push_value(T::IoRead, 2, b, &one, text);
  store.app_log.push_value(T::IoRead, 3, std::shared_ptr<const std::string>(names, &(*names)[1]), &text, one);
  names.reset();
  b.reset();
  EXPECT_EQ(texts(store.app_log.entries()), (std::vector<std::string>{"IO-> a0: 1", "IO-> b: 1 -> t", "IO-> a1: t -> 1"}));
  EXPECT_FALSE(session.expired());
  EXPECT_FALSE(alone.expired());

  store.app_log.push(LogEntry::app_message(4, "m4"));  // over a0: a1 still holds the session's names
  EXPECT_FALSE(session.expired());
  auto c = std::make_shared<const std::string>("c");
  store.app_log.push_value(T::IoWrite, 5, c, &text, nlohmann::json(2.5));  // over b
  EXPECT_TRUE(alone.expired());
  EXPECT_FALSE(session.expired());
  store.app_log.push_value(T::IoWrite, 6, c, nullptr, nlohmann::json::array({1}));  // over a1
  EXPECT_TRUE(session.expired());
  EXPECT_EQ(texts(store.app_log.entries()), (std::vector<std::string>{"m4", "IO<- c: t -> 2.5", "IO<- c: [1]"}));
}

TEST(AppLog, MessageAndTimeOfDay) {
  auto e = LogEntry::app_message(1'710'493'201'250, "IO: Connecting to x");
  EXPECT_EQ(e.rawText, "09:00:01.250 IO: Connecting to x");
  EXPECT_EQ(e.entryType, T::System);
  EXPECT_EQ(e.sourceId, 1u);
  EXPECT_EQ(e.id, 0u);
  EXPECT_EQ(format_time_of_day(-1), "23:59:59.999");
  EXPECT_EQ(format_time_of_day(86'400'000 + 3'723'004), "01:02:03.004");
}

TEST(LogEntryJson, TenKeysInOrder) {
  LogEntry e{5, -2, "t", T::IoWrite, "v", std::nullopt, "a", LogMark::Warning, 3, 12};
  EXPECT_EQ(core::write_compact(to_json(e)),
            R"({"id":5,"timestampMs":-2,"rawText":"t","entryType":"ioWrite","variable":"v","beforeValue":null,)"
            R"("afterValue":"a","mark":"warning","sourceId":3,"sourceLine":12})");
  e.mark = LogMark::None;
  e.sourceLine.reset();
  EXPECT_NE(core::write_compact(to_json(e)).find(R"("mark":null,"sourceId":3,"sourceLine":null)"), std::string::npos);
}

TEST(LogStore, QueryFilters) {
  LogStore store;
  store.add_source(traffic(2, kTraffic));
  struct Case {
    const char* query;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"{}", {"IO-> B: 5 -> 6", "hello World", "IO<- A: 1 -> 2", "IO-> b: 0 -> 5", "IO-> A: 0 -> 1"}},
      {R"({"limit":0})", {}},
      {R"({"offset":5})", {}},
      {R"({"limit":2,"offset":1})", {"hello World", "IO<- A: 1 -> 2"}},
      {R"({"fromMs":2000,"toMs":3000})", {"IO<- A: 1 -> 2", "IO-> b: 0 -> 5"}},
      {R"({"fromMs":3000,"toMs":2000})", {}},
      {R"({"variable":"B"})", {"IO-> B: 5 -> 6"}},
      {R"({"variable":"a"})", {}},
      {R"({"textContains":"WORLD"})", {"hello World"}},
      {R"({"textContains":"b"})", {"IO-> B: 5 -> 6", "IO-> b: 0 -> 5"}},
      {R"({"types":[]})", {}},
      {R"({"types":["ioRead","ioWrite"],"limit":2})", {"IO-> B: 5 -> 6", "IO<- A: 1 -> 2"}},
      {R"({"marksOnly":true})", {}},
      {R"({"fromMs":null,"unknown":1})",
       {"IO-> B: 5 -> 6", "hello World", "IO<- A: 1 -> 2", "IO-> b: 0 -> 5", "IO-> A: 0 -> 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(store.query(2, parse_query(c.query))), c.texts) << c.query;
  EXPECT_TRUE(store.query(77, LogQuery{}).empty());
}

TEST(LogStore, TextSearchUsesFullUnicodeLowerCase) {
  LogStore store;
  store.add_source(traffic(2,
                           "00:00:01.000 IO-> \xC3\x84rger: 0 -> 1\n"  // Ärger
                           "00:00:02.000 Stra\xC3\x9F"
                           "e frei\n"                                         // Straße
                           "00:00:03.000 IO-> Temp\xE2\x84\xAA: 1 -> 2\n"));  // Kelvin sign lowers to k
  EXPECT_EQ(store.query(2, parse_query(R"({"textContains":"ärger"})")).size(), 1u);
  EXPECT_EQ(store.query(2, parse_query(R"({"textContains":"STRASSE"})")).size(), 0u);
  EXPECT_EQ(store.query(2, parse_query(R"({"textContains":"STRAßE"})")).size(), 1u);
  EXPECT_EQ(store.query(2, parse_query(R"({"textContains":"tempk"})")).size(), 1u);
}

// A needle found in the source's text only across two entries, or in a composed text
// only, is matched by the entries that hold it and no others.
TEST(LogStore, TextSearchOfAFileSourceMatchesWithinEntriesOnly) {
  LogStore store;
  store.add_source(traffic(2, "00:00:01.000 pump\n00:00:02.000 IO-> Valve: 0 -> 1\n"));
  EXPECT_TRUE(store.query(2, parse_query(R"({"textContains":"PUMP\n00"})")).empty());
  EXPECT_TRUE(store.query(2, parse_query(R"({"textContains":"1 -> 2"})")).empty());
  EXPECT_EQ(texts(store.query(2, parse_query(R"({"textContains":"PuMp"})"))), std::vector<std::string>{"pump"});
  EXPECT_EQ(store.query(2, parse_query(R"({"textContains":""})")).size(), 2u);
  store.add_source(
      LogSource::parse("<r><TagData><Designation>Flow</Designation><valueEntries><ValueEntry>"
                       "<Time>2024-03-15T00:00:01</Time><Value>7</Value></ValueEntry>"
                       "</valueEntries></TagData></r>",
                       "t.xml", 3)
          .value());
  auto found = store.query(3, parse_query(R"({"textContains":"flow: 7"})"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rawText, "Flow: 7");
  EXPECT_TRUE(store.query(3, parse_query(R"({"textContains":"flow: 8"})")).empty());
}

// A text search lists the needle's places in the source's buffers when they are few
// and searches each entry when they are many: both give what a plain search of every
// entry's text and variable gives, in pages too.
TEST(LogStore, TextSearchAgreesWithAPlainSearchOfEveryEntry) {
  std::string text;
  for (int i = 0; i < 70'000; ++i)
    text += fmt::format("{} IO-> M{}: {} -> {}\n", format_time_of_day(i * 10), i % 7, i, i + 1);
  LogStore store;
  store.add_source(traffic(2, text));
  const auto all = store.find_source(2)->entries();
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  for (const char* needle : {"io->", "M3: 1", "-> 69999", "000\n00", "m6", "9 -> 1", "zz"}) {
    std::vector<std::uint64_t> expected;
    for (std::size_t i = all.size(); i-- > 0;) {
      const auto& e = all[i];
      if (lower(e.rawText).find(lower(needle)) != std::string::npos ||
          (e.variable && lower(*e.variable).find(lower(needle)) != std::string::npos))
        expected.push_back(e.id);
    }
    LogQuery q;
    q.textContains = needle;
    std::vector<std::uint64_t> got;
    for (const auto& e : store.query(2, q)) got.push_back(e.id);
    EXPECT_EQ(got, expected) << needle;
    q.offset = 3;
    q.limit = 5;
    got.clear();
    for (const auto& e : store.query(2, q)) got.push_back(e.id);
    const auto from = std::min<std::size_t>(3, expected.size());
    EXPECT_EQ(got, std::vector<std::uint64_t>(expected.begin() + from,
                                              expected.begin() + std::min<std::size_t>(from + 5, expected.size())))
        << needle;
  }
}

TEST(LogStore, TextSearchMatchesTheVariableWhenTheTextDoesNot) {
  LogStore store;
  LogEntry e = LogEntry::app_message(0, "plain");
  e.variable = "MotorSpeed";
  store.app_log.push(e);
  EXPECT_EQ(store.query(1, parse_query(R"({"textContains":"MOTORSPEED"})")).size(), 1u);
}

TEST(LogStore, IgnoredVariablesAreRemovedFromThePageAfterPaging) {
  LogStore store;
  std::string text;
  for (int i = 0; i < 10; ++i) text += fmt::format("00:00:{:02}.000 IO-> {}: 0 -> {}\n", i, i % 3 == 0 ? "V" : "W", i);
  store.add_source(traffic(2, text));
  store.set_ignored(2, "V", true);
  auto page = store.query(2, parse_query(R"({"limit":10})"));
  EXPECT_EQ(page.size(), 6u);  // four of the ten are V's
  EXPECT_EQ(store.query(2, parse_query(R"({"limit":10,"showIgnored":true})")).size(), 10u);
  EXPECT_EQ(store.ignored_variables(2), std::vector<std::string>{"V"});
  store.set_ignored(2, "V", false);
  EXPECT_TRUE(store.ignored_variables(2).empty());
  EXPECT_TRUE(store.ignored_variables(9).empty());
}

TEST(LogStore, QueryReaderErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"types":["bogus"]})",
       "unknown variant `bogus`, expected one of `ioRead`, `ioWrite`, `stateChange`, `event`, `system`"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"fromMs":"x"})", "invalid type: string \"x\", expected i64"},
      {R"({"marksOnly":1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto q = read_log_query(core::JsonValue::parse(c.json));
    ASSERT_FALSE(q) << c.json;
    EXPECT_EQ(q.error().message, c.message) << c.json;
  }
  auto doc = core::parse_json_document(R"({"limit":1,"limit":2})");
  ASSERT_TRUE(doc);
  auto dup = read_log_query(doc->value, doc->context());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `limit`");
}

TEST(LogStore, ValueAtTime) {
  LogStore store;
  // Out of time order on purpose; two entries of A share t=3000.
  store.add_source(traffic(2,
                           "00:00:05.000 IO-> A: 2 -> 5\n"
                           "00:00:01.000 IO-> A: 0 -> 1\n"
                           "00:00:03.000 IO-> A: 1 -> 2\n"
                           "00:00:03.000 IO-> A: 2 -> 3\n"
                           "00:00:04.000 IO-> B: 0 -> 9\n"));
  struct Case {
    std::int64_t t;
    std::optional<std::string> value;
  };
  const Case cases[] = {{999, std::nullopt}, {1000, "1"}, {2999, "1"}, {3000, "3"}, {4999, "3"}, {5000, "5"}};
  for (const auto& c : cases) EXPECT_EQ(store.value_at_time(2, "A", c.t), c.value) << c.t;
  EXPECT_EQ(store.value_at_time(2, "B", 10'000), "9");
  EXPECT_EQ(store.value_at_time(2, "C", 10'000), std::nullopt);
  EXPECT_EQ(store.value_at_time(3, "A", 10'000), std::nullopt);
  // The source keeps its own order.
  EXPECT_EQ(store.query(2, LogQuery{}).back().rawText, "00:00:05.000 IO-> A: 2 -> 5");

  // The App Log ring, also out of order.
  for (auto [t, v] : {std::pair{20, "x"}, std::pair{10, "y"}, std::pair{10, "z"}}) {
    LogEntry e = LogEntry::app_message(t, "v");
    e.variable = "V";
    e.afterValue = v;
    store.app_log.push(e);
  }
  EXPECT_EQ(store.value_at_time(1, "V", 15), "z");
  EXPECT_EQ(store.value_at_time(1, "V", 20), "x");
  EXPECT_EQ(store.value_at_time(1, "V", 9), std::nullopt);
}

TEST(LogStore, MarksNamesSourcesAndExport) {
  LogStore store;
  store.add_source(traffic(2, kTraffic));
  store.add_source(traffic(3, "00:00:01.000 IO-> Z: 0 -> 1\n"));
  auto all = store.query(2, LogQuery{});  // newest first
  store.set_mark(2, all[4].id, LogMark::Info);
  store.set_mark(2, all[3].id, LogMark::Warning);
  store.set_mark(2, all[2].id, LogMark::Error);
  store.set_mark(2, 999'999'999, LogMark::Error);  // no such entry: nothing happens
  EXPECT_EQ(store.query(2, parse_query(R"({"marksOnly":true})")).size(), 3u);
  EXPECT_EQ(store.export_text(2),
            "00:00:01.000 IO-> A: 0 -> 1 [INFO]\n"
            "00:00:02.000 IO-> b: 0 -> 5 [WARN]\n"
            "00:00:03.000 IO<- A: 1 -> 2 [ERR]\n"
            "00:00:04.000 hello World\n"
            "00:00:05.000 IO-> B: 5 -> 6");
  store.set_mark(2, all[4].id, LogMark::None);
  EXPECT_EQ(store.query(2, parse_query(R"({"marksOnly":true})")).size(), 2u);
  store.set_ignored(2, "A", true);
  EXPECT_EQ(store.export_text(2),
            "00:00:02.000 IO-> b: 0 -> 5 [WARN]\n00:00:04.000 hello World\n00:00:05.000 IO-> B: 5 -> 6");
  EXPECT_EQ(store.export_text(1), "");

  EXPECT_EQ(store.variable_names(2), (std::vector<std::string>{"A", "B", "b"}));
  LogEntry app = LogEntry::app_message(0, "x");
  app.variable = "Q";
  store.app_log.push(app);
  store.app_log.push(app);
  EXPECT_EQ(store.variable_names(1), std::vector<std::string>{"Q"});
  EXPECT_TRUE(store.variable_names(42).empty());

  store.remove_source(1);
  store.remove_source(42);
  auto infos = store.source_infos();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(core::write_compact(to_json(infos[0])), R"({"id":1,"label":"App Log","kind":"app","entryCount":2})");
  EXPECT_EQ(core::write_compact(to_json(infos[1])), R"({"id":2,"label":"a_b_c.log","kind":"file","entryCount":5})");
  store.remove_source(2);
  EXPECT_EQ(store.source_infos().size(), 2u);
  EXPECT_EQ(store.ignored_variables(2), std::vector<std::string>{"A"});  // kept for the removed id
}

// A view taken under the store's lock answers as the store did at that moment, however
// the store changes afterwards: marks set and cleared, variables ignored, the source
// removed, the App Log's ring moving on past every entry the view holds.
TEST(LogStore, ViewsKeepTheirMomentWhileTheStoreChanges) {
  LogStore store(4);
  store.add_source(traffic(2, kTraffic));
  const auto all = store.query(2, LogQuery{});  // newest first
  store.set_mark(2, all[4].id, LogMark::Info);
  store.set_mark(2, all[1].id, LogMark::Error);
  store.set_ignored(2, "b", true);
  const auto a = std::make_shared<const std::string>("A");
  const nlohmann::json one(1), word("on");
  store.app_log.push_value(T::IoRead, 1000, a, nullptr, one);
  store.app_log.push(LogEntry::app_message(2000, "hello"));
  store.app_log.push_value(T::IoWrite, 3000, a, &one, word);
  store.set_ignored(1, "Z", true);

  const char* queries[] = {"{}", R"({"marksOnly":true})", R"({"showIgnored":true})", R"({"variable":"A"})",
                           R"({"textContains":"o","limit":2})"};
  auto answers = [&](auto&& run) {
    std::vector<std::string> out;
    for (const char* q : queries)
      for (std::uint32_t id : {1U, 2U, 9U}) {
        nlohmann::ordered_json j = nlohmann::ordered_json::array();
        for (const auto& e : run(id, parse_query(q))) j.push_back(to_json(e));
        out.push_back(fmt::format("{} {}: {}", id, q, core::write_compact(j)));
      }
    return out;
  };
  const auto before = answers([&](std::uint32_t id, const LogQuery& q) { return store.query(id, q); });
  std::map<std::uint32_t, SourceView> views;
  for (std::uint32_t id : {1U, 2U, 9U}) views.emplace(id, store.view_of(id));
  const auto positions = query_positions(views.at(2), parse_query(R"({"marksOnly":true})"));

  store.set_mark(2, all[4].id, LogMark::None);
  store.set_mark(2, all[0].id, LogMark::Warning);
  store.set_ignored(2, "b", false);
  store.set_ignored(2, "A", true);
  store.set_ignored(1, "A", true);
  store.remove_source(2);
  store.add_source(traffic(9, kTraffic));
  for (int i = 0; i < 8; ++i) store.app_log.push_value(T::IoRead, 5000 + i, a, &one, nlohmann::json(i));

  EXPECT_EQ(answers([&](std::uint32_t id, const LogQuery& q) { return query(views.at(id), q); }), before);
  EXPECT_EQ(query_positions(views.at(2), parse_query(R"({"marksOnly":true})")), positions);
  EXPECT_EQ(positions, (std::vector<std::uint32_t>{3, 0}));
  EXPECT_TRUE(query_positions(views.at(1), LogQuery{}).empty());  // the App Log has no positions
  // The views taken now see the store as it is now.
  EXPECT_EQ(query(store.view_of(1), LogQuery{}).size(), 0u);  // every line is of A, now ignored
  EXPECT_EQ(query(store.view_of(9), parse_query(R"({"marksOnly":true})")).size(), 0u);
}

}  // namespace
}  // namespace korvidane::log

namespace korvidane::log {
namespace {

// The case-insensitive search reads eight bytes at a time: matches at every offset,
// near the end, across word edges and behind non-ASCII text must all be found.
// The export made a piece at a time, escaped for a JSON string piece by piece,
// is the built export's JSON string; the pieces stay right when a mark changes
// between them and when the source leaves the store (and other sources come)
// before the export ends.
TEST(LogExport, PiecesMakeTheWholeExportWhileTheStoreChanges) {
  LogStore store;
  store.add_source(traffic(2, std::string(kTraffic) + "00:00:06.000 say \"hi\"\tto \\ Zürich\n"));
  LogEntry app = LogEntry::app_message(0, "line \"one\"");
  store.app_log.push(app);
  app.variable = "Q";
  store.app_log.push(app);
  store.app_log.push(LogEntry::app_message(1, "three"));
  store.set_ignored(1, "Q", true);
  store.set_ignored(2, "b", true);

  auto pieced = [&](std::uint32_t id, std::size_t bytes, const std::function<void(std::size_t)>& between = {}) {
    LogExport exporter(store, id);
    std::string out = "\"";
    std::size_t pieces = 0;
    for (std::string piece; exporter.next(piece, bytes, &LogExport::json_chars); piece.clear()) {
      out += piece;
      if (between) between(++pieces);
    }
    return out + "\"";
  };
  auto built = [&](std::uint32_t id) { return core::write_compact(nlohmann::ordered_json(store.export_text(id))); };
  for (std::uint32_t id : {1U, 2U, 99U}) {
    for (std::size_t bytes : {std::size_t{1}, std::size_t{40}, std::size_t{1} << 20})
      EXPECT_EQ(pieced(id, bytes), built(id)) << "source " << id << ", pieces of " << bytes;
  }
  EXPECT_EQ(built(99), "\"\"");

  const auto entries = store.query(2, LogQuery{});  // newest first
  const std::string before_change = built(2);
  const std::string changed = pieced(2, 1, [&](std::size_t pieces) {
    if (pieces != 2) return;
    store.set_mark(2, entries.back().id, LogMark::Error);  // the first line, already written
    store.set_mark(2, entries.front().id, LogMark::Info);  // the last line, still to come
    store.remove_source(2);
    for (std::uint32_t more = 10; more < 40; ++more) store.add_source(traffic(more, kTraffic));
  });
  EXPECT_EQ(changed, before_change.substr(0, before_change.size() - 1) + " [INFO]\"");
}

TEST(TextSearch, FindsMatchesAtEveryPosition) {
  for (std::size_t pos = 0; pos < 20; ++pos) {
    for (const char* needle : {"pump", "p", "1:2", "-> 7"}) {
      std::string lowered = needle;
      std::string hay = std::string(pos, 'x') + "PuMp 1:2 -> 7";
      hay += std::string(pos % 5, 'y');
      EXPECT_TRUE(contains_ignoring_case(hay, lowered)) << hay << " / " << needle;
    }
    EXPECT_FALSE(contains_ignoring_case(std::string(pos, 'x') + "PUM", "pump"));
    EXPECT_FALSE(contains_ignoring_case(std::string(pos, 'p'), "pq"));
  }
  // '@' and '`' differ only in bit 5, like a letter's two cases; they must not match.
  EXPECT_FALSE(contains_ignoring_case("a@b", "a`b"));
  EXPECT_TRUE(contains_ignoring_case("\xC3\x84rger und TEMP\xE2\x84\xAA", "tempk"));  // Kelvin sign after ASCII words
  EXPECT_TRUE(contains_ignoring_case("\xC3\x84RGER", "\xC3\xA4rger"));
  EXPECT_TRUE(contains_ignoring_case("abc", ""));
}

// The byte-wise search reads sixteen candidates at a time, filtered by the needle's
// first and last bytes: against a plain search over every start, for needles of one
// to five bytes at every place in haystacks around the block size.
TEST(TextSearch, ByteWiseSearchAgreesWithAPlainOne) {
  auto plain = [](std::string_view hay, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
      std::size_t k = 0;
      while (k < needle.size() && (hay[i + k] >= 'A' && hay[i + k] <= 'Z' ? hay[i + k] + 32 : hay[i + k]) == needle[k])
        ++k;
      if (k == needle.size()) return true;
    }
    return false;
  };
  const char alphabet[] = {'a', 'B', '@', '`', 'b', '\xC3', '\x84', '1'};
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 7u; };
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 31u, 33u, 40u}) {
    for (int round = 0; round < 300; ++round) {
      std::string hay;
      for (std::size_t i = 0; i < size; ++i) hay += alphabet[next()];
      std::string needle;
      for (std::size_t n = 1 + next() % 5; n > 0; --n) {
        char c = alphabet[next()];
        needle += c == 'B' ? 'b' : c;  // needles come lower-cased
      }
      EXPECT_EQ(contains_ascii_ignoring_case(hay, needle), plain(hay, needle)) << hay << " / " << needle;
    }
  }
  EXPECT_TRUE(contains_ascii_ignoring_case("xyz", ""));
  EXPECT_FALSE(contains_ascii_ignoring_case("\xC3\x84RGER", "\xC3\xA4rger"));  // no Unicode mapping
}

// The ASCII and UTF-8 checks skip ASCII 64 bytes at a time: one byte of each kind put at
// every place of texts around the block size, and a text whose sequences straddle blocks.
TEST(TextChecks, AsciiAndUtf8AtEveryPlace) {
  struct Insert {
    const char* bytes;
    bool utf8;
  };
  const Insert inserts[] = {
      {"\xC3\xA4", true}, {"\xE2\x82\xAC", true},  {"\xF0\x9F\x98\x80", true}, {"\xC3", false},
      {"\x80", false},    {"\xED\xA0\x80", false}, {"\xC0\xAF", false},        {"\xF4\x90\x80\x80", false}};
  for (std::size_t size : {0u, 7u, 63u, 64u, 65u, 127u, 128u, 200u, 5000u}) {
    const std::string plain(size, 'a');
    EXPECT_TRUE(is_ascii(plain));
    EXPECT_TRUE(is_valid_utf8(plain));
    for (std::size_t at = 0; at <= size; at += at < 130 ? 1 : 97) {
      for (const auto& in : inserts) {
        std::string t = plain;
        t.insert(at, in.bytes);
        EXPECT_FALSE(is_ascii(t)) << size << " " << at;
        EXPECT_EQ(is_valid_utf8(t), in.utf8) << size << " " << at << " " << in.bytes;
        // A sequence cut off by the end of the text.
        if (in.utf8) {
          EXPECT_FALSE(is_valid_utf8(std::string_view(t).substr(0, at + 1))) << size << " " << at;
        }
      }
    }
  }
  std::string mixed;
  for (int i = 0; i < 300; ++i) mixed += (i % 3 == 0) ? "\xE2\x82\xAC" : "abcdefghijklmnopqrstu";
  EXPECT_TRUE(is_valid_utf8(mixed));
  mixed[mixed.rfind('\xE2') + 1] = 'x';
  EXPECT_FALSE(is_valid_utf8(mixed));
}

}  // namespace
}  // namespace korvidane::log
