/*
 * Fills a store with one parsed file and one live entry, turns JSON requests into a table and
 * compares its compact JSON text exactly, so key order and nulls count too. The fixture is built
 * anew for each test, which keeps a change to the store in one test from reaching another. The
 * last test needs no store: it gives the request reader faulty JSON and checks the error texts.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "log/log_table.hpp"

namespace korvidane::log {
namespace {

class LogTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The times collide on purpose. At 3000 ms Q is set to 7 and P to 3 after it, a tie for a
    // column that names no variable, and the note at 2000 ms has no value and must not show up in
    // a cell.
    store.add_source(
        LogSource::parse("00:00:01.000 IO-> P: 0 -> 1\n"
                         "00:00:02.000 IO<- P: 1 -> 2\n"
                         "00:00:02.000 note\n"
                         "00:00:03.000 IO-> Q: 0 -> 7\n"
                         "00:00:03.000 IO-> P: 2 -> 3\n"
                         "00:00:04.000 Mode: A -> B\n",
                         "a_b_c.log", 2)
            .value());
    // Requests reach this live entry as source 1. Its `beforeValue` is left unset, which the table
    // writes as `"before":null`.
    LogEntry e = LogEntry::app_message(2000, "IO-> P: 5");
    e.entryType = LogEntryType::IoRead;
    e.variable = "P";
    e.afterValue = "5";
    store.app_log.push(e);
  }
  std::string table(const char* requests, std::optional<std::uint64_t> limit = std::nullopt) {
    std::vector<TableRequest> r;
    for (const auto& j : core::JsonValue::parse(requests)) r.push_back(read_table_request(j).value());
    return core::write_compact(to_json(build_log_table(store, r, limit)));
  }
  LogStore store;
};

TEST_F(LogTableTest, ColumnsOfTwoSourcesOnOneTimeAxis) {
  // Cells follow the order of the requests, not of the source ids. The live source has nothing at
  // 1000 and 3000 ms, so its cell there is null, and the Q entry at 3000 ms is passed over because
  // the request names P.
  EXPECT_EQ(table(R"([{"sourceId":2,"variable":"P","header":"file"},{"sourceId":1,"variable":"P","header":"live"}])"),
            R"({"headers":["file","live"],"rows":[)"
            R"({"timestampMs":1000,"cells":[{"before":"0","after":"1","entryType":"ioRead"},null]},)"
            R"({"timestampMs":2000,"cells":[{"before":"1","after":"2","entryType":"ioWrite"},)"
            R"({"before":null,"after":"5","entryType":"ioRead"}]},)"
            R"({"timestampMs":3000,"cells":[{"before":"2","after":"3","entryType":"ioRead"},null]}]})");
}

TEST_F(LogTableTest, NullVariableTakesEveryValuedEntryAndTheLaterWinsATie) {
  store.set_ignored(2, "Mode", true);  // ignored variables still show
  // Of the two entries at 3000 ms the cell shows P's 2 -> 3, which stands after Q's 0 -> 7 in the
  // file.
  EXPECT_EQ(table(R"([{"sourceId":2,"header":"all"}])"),
            R"({"headers":["all"],"rows":[)"
            R"({"timestampMs":1000,"cells":[{"before":"0","after":"1","entryType":"ioRead"}]},)"
            R"({"timestampMs":2000,"cells":[{"before":"1","after":"2","entryType":"ioWrite"}]},)"
            R"({"timestampMs":3000,"cells":[{"before":"2","after":"3","entryType":"ioRead"}]},)"
            R"({"timestampMs":4000,"cells":[{"before":"A","after":"B","entryType":"stateChange"}]}]})");
}

TEST_F(LogTableTest, LimitKeepsTheLatestRows) {
  const char* all = R"([{"sourceId":2,"header":"all"}])";
  EXPECT_EQ(table(all, 1), R"({"headers":["all"],"rows":[)"
                           R"({"timestampMs":4000,"cells":[{"before":"A","after":"B","entryType":"stateChange"}]}]})");
  // A limit of zero means no rows, unlike a missing limit, which keeps them all; the headers stay
  // either way.
  EXPECT_EQ(table(all, 0), R"({"headers":["all"],"rows":[]})");
  EXPECT_EQ(table(all, 100), table(all));
  EXPECT_EQ(table("[]"), R"({"headers":[],"rows":[]})");
  // An unknown source is no error: its column keeps its header and adds no rows.
  EXPECT_EQ(table(R"([{"sourceId":77,"header":"none"}])"), R"({"headers":["none"],"rows":[]})");
}

TEST(TableRequestReader, Errors) {
  auto missing = read_table_request(core::JsonValue::parse(R"({"sourceId":2})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `header`");
  // A number in quotes is refused, not converted.
  auto wrong = read_table_request(core::JsonValue::parse(R"({"sourceId":"2","header":"h"})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: string \"2\", expected u32");
}

}  // namespace
}  // namespace korvidane::log
