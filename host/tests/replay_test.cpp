// Recordings: the record forms and the stored list, the recording commands,
// recording from the values publisher and from the App Log, and playback with
// a timer that only counts, so every schedule is exact.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/live/host_sink.hpp"
#include "host/live/live_session.hpp"
#include "host/replay/playback.hpp"
#include "host/replay/replay_records.hpp"
#include "host/snapshot/snapshots.hpp"
#include "host/tests/command_fixture.hpp"

namespace korvidane::host {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Counts the waits it is asked for and lets each pass at once; `on_wait` sees
// each before it passes, and what it starts on the loop (a command) gets some
// turns of the loop to finish while the wait lasts.
class CountingTimer final : public PlaybackTimer {
 public:
  void restart() override { ++restarts; }
  asio::awaitable<bool> sleep(std::uint64_t ms, core::StopSignal stop) override {
    waits.push_back(ms);
    if (on_wait) on_wait(waits.size() - 1, ms);
    auto executor = co_await asio::this_coro::executor;
    for (int turn = 0; turn < 64 && !stop.fired(); ++turn) co_await asio::post(executor, asio::use_awaitable);
    co_return !stop.fired();
  }
  std::vector<std::uint64_t> waits;
  int restarts = 0;
  std::function<void(std::size_t, std::uint64_t)> on_wait;
};

json items(std::initializer_list<std::pair<std::int64_t, const char*>> list) {
  json out = json::array();
  int n = 0;
  for (auto [t, key] : list) out.push_back(json::array({t, key, n++}));
  return out;
}

class ReplayTest : public testing::CommandFixture {
 protected:
  std::string save(const std::string& conn, json items, const std::string& name = "rec") {
    return ok("replay_save", {{"connId", conn}, {"name", name}, {"items", std::move(items)}})["id"];
  }
  json list(const std::string& conn) { return ok("replay_list", {{"connId", conn}}); }

  // Starts a playback of `id` in "c" with the counting timer.
  std::expected<void, std::string> play(const std::string& id, double speed = 1.0, bool cycle = false,
                                        std::uint64_t start = 0) {
    return korvidane::testing::run(io, replay_play(ctx, "c", id, speed, cycle, start, timer));
  }
  bool finished() {
    auto e = ctx.state->replay.get();
    if (!e) return true;
    std::lock_guard lock(e->mutex);
    return e->state.stopped;
  }
  bool paused_waiting() {
    auto e = ctx.state->replay.get();
    if (!e) return false;
    std::lock_guard lock(e->mutex);
    return e->state.paused && !e->resume.empty();
  }
  // The names of the queued writes, in order; empties the queue.
  std::vector<std::string> written() {
    std::vector<std::string> out;
    for (auto& [name, value] : ctx.state->live.pending_writes.take()) out.push_back(name);
    return out;
  }
  std::vector<json> replay_events() { return shell.payloads("replay-state"); }
  // Runs a command body from inside the playback (a timer hook) without waiting for it.
  template <class Op>
  void spawn(Op op) {
    asio::co_spawn(io, std::move(op), asio::detached);
  }

  std::shared_ptr<CountingTimer> timer = std::make_shared<CountingTimer>();
};

TEST_F(ReplayTest, ItemFormsAndHeaders) {
  const core::ReadContext none;
  auto arr = read_replay_item(json::parse(R"([-5, "x", {"a": 1}])"), none);
  auto obj = read_replay_item(json::parse(R"({"value": {"a": 1}, "more": 0, "key": "x", "tMs": -5})"), none);
  ASSERT_TRUE(arr && obj);
  EXPECT_EQ(core::write_compact(to_ordered_json(*arr)), R"({"tMs":-5,"key":"x","value":{"a":1}})");
  EXPECT_EQ(core::write_compact(to_ordered_json(*obj)), core::write_compact(to_ordered_json(*arr)));
  EXPECT_EQ(read_replay_item(json::parse(R"([9223372036854775808, "x", 1])"), none).error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_replay_item(json::parse(R"([1.0, "x", 1])"), none).error().message,
            "invalid type: floating point `1.0`, expected i64");

  struct Case {
    std::vector<std::int64_t> times;
    std::int64_t duration;
  } cases[] = {{{}, 0}, {{7}, 0}, {{100, 50}, 0}, {{100, 400}, 300}, {{kMin, kMax}, kMax}, {{kMin, -1}, kMax}};
  for (const auto& c : cases) {
    ReplayRecord r{"i", "n", 0, {}};
    for (auto t : c.times) r.items.push_back(ReplayItem{t, "k", 1});
    auto h = make_replay_header(r);
    EXPECT_EQ(h.durationMs, c.duration) << c.times.size();
    EXPECT_EQ(h.itemCount, c.times.size());
    // A list shows the header of the stored record, read without its items.
    const auto stored = stored_replay_header(*element_of(replay_to_stored(ReplayRecord(r))));
    EXPECT_EQ(core::write_compact(to_ordered_json(stored)), core::write_compact(to_ordered_json(h)));
  }
}

// replay_get, snapshot_get and the exports write stored records as their items
// are read from the file: the answer is the records read whole and written
// compact (or as the pretty export document), for records stored in each form
// (written by a save, imported in the array form, renamed, given in another form
// in the file); a record one of whose items does not read gets null, and the
// exports leave it out, as when read whole.
TEST_F(ReplayTest, GetAndExportWriteTheStoredRecordsAsReadWhole) {
  const auto replays = R"([
    ["odd", "a \"b\" \\ ü", -3, [[-5, "a\"b\\c\u0001", 1.5], [0, "k", {"x": [1, "\n"], "a": null}], [9, "ü", null],
                              [10, "big", 18446744073709551615], [11, "neg", -9223372036854775808], [12, "s", "t\tx"]]],
    {"id": "empty", "name": "", "createdAtMs": 5, "items": []}])";
  ASSERT_EQ(ok("replay_import_json", {{"connId", "c"}, {"jsonStr", replays}}), 2);
  const auto snapshots =
      R"([["snap", "s", 7, [["A", "Int", 1], ["B\"", "String", "x\\y"], ["C", "Obj", {"b": 1, "a": [2.5]}]]]])";
  ASSERT_EQ(ok("snapshot_import_json", {{"connId", "c"}, {"jsonStr", snapshots}}), 1);
  const std::string saved = save("c", items({{1000, "a"}, {1500, "b"}}), "saved");
  ok("replay_rename", {{"connId", "c"}, {"id", saved}, {"name", "renamed \"x\""}});
  // Another form in the file: more members than a list writes, keys out of order.
  std::filesystem::create_directories(runtime_dir());
  std::ofstream(runtime_dir() / "d.json")
      << R"({"replays": [{"items": [{"value": 1, "key": "k", "tMs": 1, "extra": 0}], "name": "n", "id": "other",
                          "createdAtMs": 1, "more": true},
                         {"id": "bad", "name": "n", "createdAtMs": 1, "items": [[1, "k", 1], [1.5, "k", 1]]}]})";
  open_store();  // the items now lie in the files

  struct Case {
    const char* command;
    const char* conn;
    std::string id;
  };
  const Case cases[] = {{"replay_get", "c", "odd"},
                        {"replay_get", "c", "empty"},
                        {"replay_get", "c", saved},
                        {"replay_get", "d", "other"},
                        {"snapshot_get", "c", "snap"}};
  for (const auto& c : cases) {
    std::string whole;
    if (std::string_view(c.command) == "replay_get") {
      auto found = stored_replays().find(*ctx.runtime, c.conn, c.id);
      ASSERT_TRUE(found) << c.id;
      whole = core::write_compact(to_ordered_json(*found));
    } else {
      auto found = stored_snapshots().find(*ctx.runtime, c.conn, c.id);
      ASSERT_TRUE(found) << c.id;
      whole = core::write_compact(to_ordered_json(*found));
    }
    EXPECT_EQ(raw(c.command, {{"connId", c.conn}, {"id", c.id}}), whole) << c.id;
  }
  EXPECT_EQ(list("d").size(), 2u);
  EXPECT_EQ(raw("replay_get", {{"connId", "d"}, {"id", "bad"}}), "null");
  EXPECT_EQ(raw("replay_get", {{"connId", "c"}, {"id", "nope"}}), "null");

  auto document = [&](const auto& list, const std::string& conn, std::optional<std::string_view> id) {
    const auto records = list.load_records(*ctx.runtime, conn, id).records;
    std::vector<const std::decay_t<decltype(records[0])>*> selected;
    for (const auto& r : records) selected.push_back(&r);
    return core::write_compact(core::OrderedJson(records_export_document(selected)));
  };
  for (const char* conn : {"c", "d", "none"}) {
    EXPECT_EQ(raw("replay_export_json", {{"connId", conn}}), document(stored_replays(), conn, std::nullopt)) << conn;
    EXPECT_EQ(raw("snapshot_export_json", {{"connId", conn}}), document(stored_snapshots(), conn, std::nullopt))
        << conn;
  }
  EXPECT_EQ(raw("replay_export_json", {{"connId", "c"}, {"id", "odd"}}), document(stored_replays(), "c", "odd"));
  EXPECT_EQ(raw("replay_export_json", {{"connId", "d"}, {"id", "bad"}}), R"("[]")");
}

TEST_F(ReplayTest, StoredListCommands) {
  auto empty = ok("replay_save", {{"connId", "c"}, {"name", ""}, {"items", json::array()}});
  EXPECT_EQ(empty["itemCount"], 0);
  EXPECT_EQ(empty["durationMs"], 0);
  auto id = save("c", items({{1000, "a"}, {1500, "b"}}), "two");
  EXPECT_EQ(list("c")[0]["id"], id);
  EXPECT_EQ(list("c")[0]["durationMs"], 500);
  EXPECT_EQ(ok("replay_get", {{"connId", "c"}, {"id", id}})["items"][1],
            json::parse(R"({"tMs": 1500, "key": "b", "value": 1})"));
  EXPECT_TRUE(ok("replay_get", {{"connId", "c"}, {"id", "nope"}}).is_null());

  EXPECT_EQ(ok("replay_export_json", {{"connId", "none"}}), "[]");
  auto one = ok("replay_export_json", {{"connId", "c"}, {"id", id}}).get<std::string>();
  EXPECT_EQ(json::parse(one).size(), 1u);
  EXPECT_EQ(ok("replay_import_json", {{"connId", "d"}, {"jsonStr", one}}), 1);
  EXPECT_EQ(ok("replay_import_json", {{"connId", "c"}, {"jsonStr", ok("replay_export_json", {{"connId", "c"}})}}), 0);
  EXPECT_EQ(error("replay_import_json", {{"connId", "c"}, {"jsonStr", json::parse(one)[0].dump()}}),
            "invalid JSON: invalid type: map, expected a sequence");

  // Two imported records with one new id: both added, get finds the first,
  // delete removes both, rename of an unknown id changes nothing.
  auto twins = R"([{"id": "t", "name": "one", "createdAtMs": 1, "items": []},
                   ["t", "two", 1, []]])";
  EXPECT_EQ(ok("replay_import_json", {{"connId", "c"}, {"jsonStr", twins}}), 2);
  EXPECT_EQ(ok("replay_get", {{"connId", "c"}, {"id", "t"}})["name"], "one");
  EXPECT_EQ(list("c").back()["id"], "t");  // older than every stored one
  const auto before = list("c");
  ok("replay_rename", {{"connId", "c"}, {"id", "unknown"}, {"name", "x"}});
  EXPECT_EQ(list("c"), before);
  ok("replay_delete", {{"connId", "c"}, {"id", "t"}});
  EXPECT_EQ(list("c").size(), before.size() - 2);
  ok("replay_rename", {{"connId", "c"}, {"id", id}, {"name", "renamed"}});
  EXPECT_EQ(ok("replay_get", {{"connId", "c"}, {"id", id}})["name"], "renamed");

  EXPECT_EQ(error("replay_save", {{"connId", "c"}, {"name", "x"}, {"items", json::parse(R"([[1.5, "a", 1]])")}}),
            "invalid args `items` for command `replay_save`: invalid type: floating point `1.5`, expected i64");

  // A stored list that cannot be read is shown empty and kept.
  ASSERT_TRUE(ctx.runtime->set("u", "replays", json::parse(R"([["x", "n", 1, []], 5])")));
  EXPECT_EQ(list("u"), json::array());
  EXPECT_EQ(error("replay_save", {{"connId", "u"}, {"name", "x"}, {"items", json::array()}}),
            "stored recordings of u cannot be read and are kept unchanged");

  open_store();
  EXPECT_EQ(list("c").size(), before.size() - 2);
}

// An import stores exactly what its records read whole store (the same file,
// byte for byte), however it is read, and a text that does not read gives the
// error the records read whole give: items over several read slices, members
// in any order or unknown, repeated keys where they count and where they do
// not, errors after good items, in field order, behind syntax errors.
TEST_F(ReplayTest, ImportsStoreWhatTheRecordsReadWholeStore) {
  std::string slices = R"([{"name": "many", "items": [)";
  for (int i = 0; i < 2500; ++i)
    slices += fmt::format(R"({}{{"tMs": {}, "key": "k{}", "value": {}}})", i == 0 ? "" : ",", i, i % 7, i * 0.5);
  slices +=
      R"(], "createdAtMs": 3, "id": "m"}, ["a", "arr", 5, [[1, "x", null], {"key": "y", "tMs": 2, "value": [1]}]]])";
  std::string late = slices;
  late.replace(late.find(R"("tMs": 2100,)"), 12, R"("tMs": 2100.5,)");
  const std::string deep = R"([{"id": "a", "name": "", "createdAtMs": 1, "items": [[1, "k", )" + std::string(200, '[') +
                           std::string(200, ']') + "]]}]";
  struct Case {
    const char* kind;
    std::string text;
  };
  const Case cases[] = {
      {"replay", slices},
      {"replay",
       R"([{"items": [], "more": {"a": 1, "a": [2]}, "\u0069d": "e", "name": "", "createdAtMs": -1, "x": 0}])"},
      {"replay",
       R"([{"id": "r", "name": "", "createdAtMs": 1, "items": [{"tMs": 1, "key": "k", "value": {"a": 1, "a": 2}}],
                      "x": 1, "x": 2}])"},
      {"replay", " [] "},
      {"snapshot", R"([{"values": [["A", "Int", 1], {"typeName": "S", "key": "B", "value": "x"}], "takenAtMs": 7,
                        "name": "s", "id": "snap"}, ["e", "", 0, []]])"},
      {"replay", late},
      {"replay", R"([{"id": "a", "items": [[1.5, "k", 1]], "name": 5, "createdAtMs": 1}])"},
      {"replay", R"([{"id": "a", "name": 5, "createdAtMs": 1, "items": []}] x)"},
      {"replay", R"([{"id": "a", "name": "", "createdAtMs": 1, "items": [], "items": []}])"},
      {"replay",
       R"([{"id": "a", "name": "", "createdAtMs": 1, "items": [{"tMs": 1, "tMs": 2, "key": "k", "value": 1}]}])"},
      {"replay", R"([["a", "", 1, [], 5]])"},
      {"replay", R"([["a", "", 1]])"},
      {"replay", R"([{"id": "a", "name": "", "createdAtMs": 1}])"},
      {"replay", R"([{"id": "a", "name": "", "createdAtMs": 1, "items": {}}])"},
      {"replay", R"({"id": "a"})"},
      {"replay", "[5]"},
      {"replay", deep},
      {"snapshot", R"([{"id": "a", "name": "", "takenAtMs": 1, "values": [["A", "Int"]]}])"},
  };
  const auto file = [&](const std::string& conn) {
    std::ifstream in(runtime_dir() / (conn + ".json"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 160));
    const std::string streamed = fmt::format("s{}", n), whole = fmt::format("w{}", n++);
    const bool replay = std::string_view(c.kind) == "replay";
    auto imported = call(fmt::format("{}_import_json", c.kind), {{"connId", streamed}, {"jsonStr", c.text}});
    std::expected<std::uint64_t, std::string> expected;
    if (replay) {
      auto records = read_records_text(c.text, stored_replays().kind());
      expected = records ? stored_replays().merge_imported(*ctx.runtime, whole, std::move(*records))
                         : std::unexpected("invalid JSON: " + records.error().message);
    } else {
      auto records = read_records_text(c.text, stored_snapshots().kind());
      expected = records ? stored_snapshots().merge_imported(*ctx.runtime, whole, std::move(*records))
                         : std::unexpected("invalid JSON: " + records.error().message);
    }
    if (!expected) {
      ASSERT_FALSE(imported) << *imported;
      EXPECT_EQ(imported.error(), expected.error());
      continue;
    }
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(*imported, *expected);
    EXPECT_EQ(file(streamed), file(whole));
  }
}

TEST_F(ReplayTest, ImportFromAFile) {
  save("c", items({{1, "a"}}));
  const auto path = scratch() / "recs.json";
  std::ofstream(path) << ok("replay_export_json", {{"connId", "c"}}).get<std::string>();
  shell.answers = {std::nullopt, std::vector<std::string>{path.string()}};
  EXPECT_TRUE(ok("replay_import_json_file", {{"connId", "d"}}).is_null());
  EXPECT_FALSE(ctx.runtime->get("d", "replays"));
  EXPECT_EQ(ok("replay_import_json_file", {{"connId", "d"}}), 1);
  EXPECT_EQ(shell.dialogs[0].title, "Import recordings");
}

TEST_F(ReplayTest, CreateSnapshot) {
  auto id = save("c", json::parse(R"([[0, "A", 1], [1, "B", 2], [2, "A", 3], [3, "C", 4]])"), "Run A");
  auto empty = save("c", json::array(), "Run A");
  struct Case {
    std::string replay;
    std::uint64_t up_to;
    const char* name;
    const char* values;
  } cases[] = {
      {id, 2, "Run A @ 3", R"([{"key":"A","typeName":"","value":3},{"key":"B","typeName":"","value":2}])"},
      {id, 100, "Run A @ 4",
       R"([{"key":"A","typeName":"","value":3},{"key":"B","typeName":"","value":2},{"key":"C","typeName":"","value":4}])"},
      {id, 0, "Run A @ 1", R"([{"key":"A","typeName":"","value":1}])"},
      {empty, 5, "Run A @ 1", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(
        ok("replay_create_snapshot", {{"connId", "c"}, {"replayId", c.replay}, {"upToIndex", c.up_to}}).is_null());
    auto header = ok("snapshot_list", {{"connId", "c"}})[0];
    auto snap = ok("snapshot_get", {{"connId", "c"}, {"id", header["id"]}});
    EXPECT_EQ(snap["name"], c.name);
    EXPECT_EQ(snap["values"].dump(), c.values) << c.name;
  }
  EXPECT_EQ(error("replay_create_snapshot", {{"connId", "c"}, {"replayId", "zz"}, {"upToIndex", 0}}),
            "recording zz not found");
}

TEST_F(ReplayTest, LogValueConversion) {
  struct Case {
    const char* text;
    json value;
  } cases[] = {
      {" 42 ", 42},       {"3.50", 3.5},        {"TRUE", true},
      {"False", false},   {"on", "on"},         {"tRUE", "tRUE"},
      {"1", 1},           {"-7", -7},           {"+7", 7},
      {" \u00a0 ", ""},   {"1e400", "1e400"},   {"inf", "inf"},
      {"nan", "nan"},     {"-2.5e-3", -0.0025}, {"99999999999999999999", 1e20},
      {"12abc", "12abc"}, {".5", 0.5},          {"+", "+"},
  };
  for (const auto& c : cases) {
    auto v = log_value_to_json(c.text);
    EXPECT_TRUE(core::json_identical(v, c.value)) << c.text << " gave " << v.dump();
  }
}

TEST_F(ReplayTest, FromTheAppLog) {
  auto push = [&](std::int64_t t, LogEntryType type, std::optional<std::string> var, std::optional<std::string> after) {
    LogEntry e;
    e.timestampMs = t;
    e.entryType = type;
    e.variable = std::move(var);
    e.afterValue = std::move(after);
    ctx.state->app_log.with([&](LogStore& log) { log.app_log.push(std::move(e)); });
  };
  save("c", items({{9'000'000, "newer"}}));
  push(100, LogEntryType::StateChange, "s", "1");
  EXPECT_TRUE(ok("replay_from_log", {{"connId", "c"}, {"sourceId", 1}, {"name", "log"}}).is_null());
  push(200, LogEntryType::IoRead, "a", " 42 ");
  push(300, LogEntryType::IoWrite, "b", "TRUE");
  push(400, LogEntryType::IoRead, "c", "");
  push(500, LogEntryType::IoRead, std::nullopt, "1");
  push(600, LogEntryType::Event, "d", "1");
  push(700, LogEntryType::IoRead, "a", "  ");
  auto header = ok("replay_from_log", {{"connId", "c"}, {"sourceId", 1}, {"name", "log"}});
  EXPECT_EQ(header["createdAtMs"], 200);
  EXPECT_EQ(header["itemCount"], 3);
  EXPECT_EQ(list("c")[0]["id"], header["id"]);  // first although older
  EXPECT_EQ(
      ok("replay_get", {{"connId", "c"}, {"id", header["id"]}})["items"],
      json::parse(
          R"([{"tMs":200,"key":"a","value":42},{"tMs":300,"key":"b","value":true},{"tMs":700,"key":"a","value":""}])"));
  EXPECT_TRUE(ok("replay_from_log", {{"connId", "c"}, {"sourceId", 77}, {"name", "x"}}).is_null());
  EXPECT_EQ(error("replay_from_log", {{"connId", "c"}, {"sourceId", 4294967296}, {"name", "x"}}),
            "invalid args `sourceId` for command `replay_from_log`: invalid value: integer `4294967296`, expected u32");
}

// A log with more read and write entries than a recording holds gives the
// first 1,000,000 of them, and says so in its answer and in the App Log.
TEST_F(ReplayTest, FromALogBeyondTheItemLimit) {
  constexpr std::size_t kEntries = RecordingBuffer::kItemLimit + 2;
  std::string text;
  text.reserve(kEntries * 32);
  for (std::size_t i = 0; i < kEntries; ++i)
    text += fmt::format("00:{:02}:{:02}.{:03} IO<- A: 0 -> {}\n", i / 60'000 % 60, i / 1000 % 60, i % 1000, i);
  auto source = log::LogSource::parse(std::move(text), "a_b_c.log", 2);
  ASSERT_TRUE(source) << source.error();
  ctx.state->app_log.with([&](LogStore& log) { log.add_source(std::move(*source)); });
  auto header = ok("replay_from_log", {{"connId", "c"}, {"sourceId", 2}, {"name", "big"}});
  EXPECT_EQ(header["itemCount"], RecordingBuffer::kItemLimit);
  EXPECT_EQ(header["limitReached"], true);
  EXPECT_EQ(list("c")[0]["itemCount"], RecordingBuffer::kItemLimit);
  const auto lines = ctx.state->app_log.with([](LogStore& log) {
    std::vector<std::string> out;
    for (const auto& e : log.app_log.entries()) out.push_back(e.rawText);
    return out;
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("limit of 1000000 items"), std::string::npos) << lines.back();
  // The kept items are the oldest ones: one a millisecond from the first.
  EXPECT_EQ(header["durationMs"], RecordingBuffer::kItemLimit - 1);
}

// The values publisher appends the changed, good values of each batch with the
// batch's time; the recording is filed under the connection given at stop.
TEST_F(ReplayTest, RecordingFromThePublisher) {
  HostSink sink(ctx);
  auto publish = [&](std::vector<core::PollValue> values, bool first = false) {
    korvidane::testing::run(io, sink.on_values(values, first));
  };
  using core::PollValue;
  publish({PollValue::good("A", 1), PollValue::good("B", 0)}, true);

  EXPECT_TRUE(ok("replay_record_stop", {{"connId", "c"}, {"name", "none"}}).is_null());
  ok("replay_record_start");
  publish({PollValue::good("A", 9), PollValue::good("B", 0)});
  ok("replay_record_start");  // starts over: the A = 9 above is gone
  const auto started = json::parse(core::write_compact(to_ordered_json(current_replay_state(*ctx.state))));
  EXPECT_EQ(started["mode"], "recording");
  publish({PollValue::good("A", 5), PollValue::good("B", 0), PollValue::bad("C", "timeout")});
  publish({PollValue::good("A", 7), PollValue::good("B", 0), PollValue::bad("C", "timeout")});
  EXPECT_EQ(json::parse(ok("replay_state").dump())["totalItems"], 2);

  auto header = ok("replay_record_stop", {{"connId", "c"}, {"name", "run"}});
  EXPECT_EQ(header["itemCount"], 2);
  auto rec = ok("replay_get", {{"connId", "c"}, {"id", header["id"]}});
  EXPECT_EQ(rec["items"][0]["key"], "A");
  EXPECT_EQ(rec["items"][0]["value"], 5);
  EXPECT_EQ(rec["items"][1]["value"], 7);
  EXPECT_LE(rec["createdAtMs"].get<std::int64_t>(), rec["items"][0]["tMs"].get<std::int64_t>());
  auto events = replay_events();
  EXPECT_EQ(events.back()["mode"], "stopped");
  EXPECT_EQ(events[events.size() - 2]["mode"], "recording");

  // A buffer at its limit keeps what it has and says so once.
  ok("replay_record_start");
  ctx.state->recording.with([](auto& rec) { rec->limit = 2; });
  for (int v = 0; v < 4; ++v) publish({PollValue::good("A", 100 + v)});
  EXPECT_EQ(ok("replay_state")["totalItems"], 2);
  auto lines = ctx.state->app_log.with([](LogStore& log) {
    int n = 0;
    for (const auto& e : log.app_log.entries())
      n += e.rawText.find("Recording: the buffer is full") != std::string::npos;
    return n;
  });
  EXPECT_EQ(lines, 1);
}

TEST_F(ReplayTest, FramesDelaysAndSpeeds) {
  auto frames =
      build_frames({{1000, "a", 0}, {1000, "b", 1}, {1500, "c", 2}, {1500, "d", 3}, {1500, "e", 4}, {4000, "f", 5}});
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].first_index, 2u);
  EXPECT_EQ(frames[2].first_index, 5u);
  EXPECT_EQ(frames[1].writes.size(), 3u);
  EXPECT_EQ(find_frame_for_item(frames, 3), 1u);
  EXPECT_EQ(find_frame_for_item(frames, 5), 2u);
  // Only neighbours share a frame.
  EXPECT_EQ(build_frames({{1, "a", 0}, {2, "b", 0}, {1, "c", 0}}).size(), 3u);

  EXPECT_EQ(playback_delay_ms(1000, 1500, 2.0), 250u);
  EXPECT_EQ(playback_delay_ms(1500, 1000, 1.0), 0u);
  EXPECT_EQ(playback_delay_ms(0, 5, 2.0), 3u);  // 2.5 rounds away from zero
  EXPECT_EQ(playback_delay_ms(kMin, kMax, 1.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(playback_delay_ms(kMin, kMax, 1e-300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(playback_delay_ms(kMax, kMin, 1.0), 0u);
  EXPECT_EQ(cycle_pause_ms(1.0), 100u);
  EXPECT_EQ(cycle_pause_ms(0.5), 200u);
  EXPECT_EQ(cycle_pause_ms(4.0), 25u);
  EXPECT_EQ(cycle_pause_ms(10.0), 20u);
  EXPECT_EQ(cycle_pause_ms(1000.0), 20u);
  EXPECT_EQ(cycle_pause_ms(1e-320), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ReplayTest, PlaysAtTheRecordedPace) {
  auto id = save("c", items({{1000, "a"}, {1000, "b"}, {1500, "c"}, {1500, "d"}, {1500, "e"}, {4000, "f"}}));
  struct Case {
    double speed;
    std::uint64_t start;
    std::vector<std::uint64_t> waits;
    std::vector<std::string> writes;
    double speed_seen;
  } cases[] = {
      {1.0, 0, {500, 2500}, {"a", "b", "c", "d", "e", "f"}, 1.0},
      {2.0, 0, {250, 1250}, {"a", "b", "c", "d", "e", "f"}, 2.0},
      {0.5, 0, {1000, 5000}, {"a", "b", "c", "d", "e", "f"}, 0.5},
      {0.0, 3, {2500}, {"c", "d", "e", "f"}, 1.0},
      {-1.0, 99, {}, {"f"}, 1.0},
  };
  for (const auto& c : cases) {
    timer->waits.clear();
    shell.events.clear();
    ASSERT_TRUE(play(id, c.speed, false, c.start));
    ASSERT_TRUE(run_until([&] { return finished(); }));
    EXPECT_EQ(timer->waits, c.waits) << c.speed;
    EXPECT_EQ(written(), c.writes) << c.speed;
    auto events = replay_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0]["mode"], "playing");
    EXPECT_EQ(events[0]["playingId"], id);
    EXPECT_EQ(events[0]["currentIndex"], c.writes.size() == 6 ? 0 : (c.start == 3 ? 2 : 5));
    EXPECT_EQ(events[0]["speed"], c.speed_seen);
    // The task's last event carries the real counts; replay_state the defaults.
    EXPECT_EQ(events.back(), json({{"mode", "stopped"},
                                   {"playingId", nullptr},
                                   {"currentIndex", 0},
                                   {"totalItems", 6},
                                   {"speed", c.speed_seen},
                                   {"cycle", false}}));
  }
  EXPECT_EQ(raw("replay_state"),
            R"({"mode":"stopped","playingId":null,"currentIndex":0,"totalItems":0,"speed":1.0,"cycle":false})");

  // Times that run backwards, or span the whole signed range, never wrap.
  auto odd = save("c", items({{kMax, "a"}, {kMin, "b"}, {0, "c"}}));
  timer->waits.clear();
  ASSERT_TRUE(play(odd));
  ASSERT_TRUE(run_until([&] { return finished(); }));
  EXPECT_EQ(timer->waits, (std::vector<std::uint64_t>{std::uint64_t{1} << 63}));
  EXPECT_EQ(written(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ReplayTest, PlayRefusals) {
  EXPECT_EQ(error("replay_play", {{"connId", "c"}, {"id", "x"}, {"speed", 1}, {"cycle", false}, {"startIndex", 0}}),
            "recording x not found");
  auto empty = save("c", json::array());
  EXPECT_EQ(error("replay_play", {{"connId", "c"}, {"id", empty}, {"speed", 1}, {"cycle", false}, {"startIndex", 0}}),
            "recording is empty");
  EXPECT_EQ(error("replay_play", {{"connId", "c"}, {"id", empty}, {"speed", "1"}, {"cycle", false}, {"startIndex", 0}}),
            "invalid args `speed` for command `replay_play`: invalid type: string \"1\", expected f64");
  EXPECT_EQ(error("replay_seek", {{"index", -1}}),
            "invalid args `index` for command `replay_seek`: invalid value: integer `-1`, expected u64");

  auto id = save("c", items({{0, "a"}}));
  ok("replay_record_start");
  EXPECT_EQ(error("replay_play", {{"connId", "c"}, {"id", id}, {"speed", 1}, {"cycle", false}, {"startIndex", 0}}),
            "cannot play while recording");
  EXPECT_EQ(ok("replay_state")["mode"], "recording");
  ok("replay_record_stop", {{"connId", "c"}, {"name", "x"}});
  // Control commands without a playback change nothing and still report.
  shell.events.clear();
  for (auto name : {"replay_pause", "replay_resume", "replay_stop"}) ok(name);
  ok("replay_set_speed", {{"speed", 3}});
  EXPECT_EQ(replay_events().size(), 4u);
  EXPECT_EQ(replay_events().back()["mode"], "stopped");
}

// A seek made while the task waits is taken after the frame it waits for; a
// new speed counts from the next wait; zero speed is refused.
TEST_F(ReplayTest, SeekAndSpeedWhilePlaying) {
  auto id = save("c", items({{0, "a"}, {1000, "b"}, {2000, "c"}, {3000, "d"}}));
  timer->on_wait = [&](std::size_t n, std::uint64_t) {
    if (n == 0) {
      spawn(replay_seek(ctx, 3));
      spawn(replay_set_speed(ctx, 0));
    }
  };
  ASSERT_TRUE(play(id));
  ASSERT_TRUE(run_until([&] { return finished(); }));
  EXPECT_EQ(written(), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(timer->waits, (std::vector<std::uint64_t>{1000}));

  timer->waits.clear();
  timer->on_wait = [&](std::size_t n, std::uint64_t) {
    if (n == 0) spawn(replay_set_speed(ctx, 4));
  };
  ASSERT_TRUE(play(id));
  ASSERT_TRUE(run_until([&] { return finished(); }));
  EXPECT_EQ(timer->waits, (std::vector<std::uint64_t>{1000, 250, 250}));
}

// Paused, the task applies nothing. A seek made in the pause is taken after the
// resumed task has applied one more frame; one made while the task still waits
// for its frame is taken before the pause, and the sought frame follows at once
// on resume. replay_state shows the old index until the seek is taken.
TEST_F(ReplayTest, PauseSeekResume) {
  auto id = save("c", items({{0, "a"}, {1000, "b"}, {2000, "c"}, {3000, "d"}}));
  timer->on_wait = [&](std::size_t n, std::uint64_t) {
    if (n == 0) spawn(replay_pause(ctx));
  };
  ASSERT_TRUE(play(id));
  ASSERT_TRUE(run_until([&] { return paused_waiting(); }));
  EXPECT_EQ(written(), (std::vector<std::string>{"a", "b"}));  // the frame already waited for still goes
  EXPECT_EQ(ok("replay_state")["mode"], "paused");
  EXPECT_EQ(error("replay_record_start"), "cannot record while playing");

  ok("replay_seek", {{"index", 0}});
  korvidane::testing::pump(io, std::chrono::milliseconds(20));
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(ok("replay_state")["currentIndex"], 1);
  timer->on_wait = nullptr;
  ok("replay_resume");
  ASSERT_TRUE(run_until([&] { return finished(); }));
  EXPECT_EQ(written(), (std::vector<std::string>{"c", "a", "b", "c", "d"}));
  EXPECT_EQ(timer->waits, (std::vector<std::uint64_t>{1000, 1000, 1000, 1000, 1000}));

  // Finished by itself: recording may start, and the finished playback goes.
  ok("replay_record_start");
  EXPECT_EQ(ctx.state->replay.get(), nullptr);
  ok("replay_record_stop", {{"connId", "c"}, {"name", "x"}});

  // Paused and sought while the task waits for b.
  timer->waits.clear();
  timer->on_wait = [&](std::size_t n, std::uint64_t) {
    if (n != 0) return;
    spawn(replay_pause(ctx));
    spawn(replay_seek(ctx, 3));
  };
  ASSERT_TRUE(play(id));
  ASSERT_TRUE(run_until([&] { return paused_waiting(); }));
  EXPECT_EQ(written(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ok("replay_state")["currentIndex"], 3);
  timer->on_wait = nullptr;
  ok("replay_resume");
  ASSERT_TRUE(run_until([&] { return finished(); }));
  EXPECT_EQ(written(), (std::vector<std::string>{"d"}));
  EXPECT_EQ(timer->waits, (std::vector<std::uint64_t>{1000}));
}

TEST_F(ReplayTest, CycleStartsOver) {
  auto id = save("c", items({{0, "a"}, {10, "b"}}));
  timer->on_wait = [&](std::size_t n, std::uint64_t) {
    if (n == 1) spawn(replay_set_cycle(ctx, false));  // during the cycle pause
  };
  ASSERT_TRUE(play(id, 4.0, true));
  ASSERT_TRUE(run_until([&] { return finished(); }));
  EXPECT_EQ(timer->waits, (std::vector<std::uint64_t>{3, 25, 3}));
  EXPECT_EQ(written(), (std::vector<std::string>{"a", "b", "a", "b"}));
}

// A stop in any wait ends the task at once; once replay_stop has answered
// nothing more is queued, and the handle is gone.
TEST_F(ReplayTest, StopInEveryWait) {
  auto id = save("c", items({{0, "a"}, {1000, "b"}, {2000, "c"}}));
  struct Case {
    const char* where;
    bool cycle;
    std::size_t stop_at_wait;
    bool pause_first;
    std::vector<std::string> writes;
  } cases[] = {
      {"frame wait", false, 0, false, {"a"}},
      {"cycle pause", true, 2, false, {"a", "b", "c"}},
      {"paused", false, 0, true, {"a", "b"}},
  };
  for (const auto& c : cases) {
    timer->waits.clear();
    std::shared_ptr<ReplayEngine> engine;
    timer->on_wait = [&](std::size_t n, std::uint64_t) {
      if (n != c.stop_at_wait) return;
      engine = ctx.state->replay.get();
      if (c.pause_first) {
        spawn(replay_pause(ctx));
      } else {
        spawn(replay_stop(ctx));
      }
    };
    ASSERT_TRUE(play(id, 1.0, c.cycle));
    ASSERT_TRUE(run_until([&] { return engine != nullptr; })) << c.where;
    if (c.pause_first) {
      ASSERT_TRUE(run_until([&] { return paused_waiting(); })) << c.where;
      ok("replay_stop");
    }
    ASSERT_TRUE(run_until([&] { return ctx.state->replay.get() == nullptr && engine->done.fired(); })) << c.where;
    korvidane::testing::pump(io, std::chrono::milliseconds(20));
    EXPECT_EQ(written(), c.writes) << c.where;
    EXPECT_EQ(ok("replay_state")["mode"], "stopped") << c.where;
  }
}

TEST_F(ReplayTest, PlayingAnotherStopsTheFirst) {
  auto first = save("c", items({{0, "a"}, {1000, "b"}}));
  auto second = save("c", items({{0, "x"}}));
  std::shared_ptr<ReplayEngine> engine;
  timer->on_wait = [&](std::size_t n, std::uint64_t) {
    if (n == 0) {
      engine = ctx.state->replay.get();
      spawn(replay_play(ctx, "c", second, 1.0, false, 0, timer));
    }
  };
  ASSERT_TRUE(play(first));
  ASSERT_TRUE(run_until([&] { return engine && engine->done.fired() && finished(); }));
  EXPECT_EQ(written(), (std::vector<std::string>{"a", "x"}));
  EXPECT_NE(ctx.state->replay.get(), engine);
}

// A playback whose wait throws is logged, shows stopped and leaves the next
// playback free to run.
TEST_F(ReplayTest, ThrowingPlaybackIsLoggedAndShownStopped) {
  auto id = save("c", items({{0, "a"}, {1000, "b"}}));
  timer->on_wait = [](std::size_t n, std::uint64_t) {
    if (n == 0) throw std::runtime_error("timer broke");
  };
  ASSERT_TRUE(play(id));
  ASSERT_TRUE(run_until([&] { return finished(); })) << "waited for the throwing playback to show stopped";
  EXPECT_EQ(written(), (std::vector<std::string>{"a"}));
  auto lines = ctx.state->app_log.with([](LogStore& log) {
    std::vector<std::string> out;
    for (const auto& e : log.app_log.entries()) out.push_back(e.rawText);
    return out;
  });
  const std::string line =
      fmt::format("Replay: playback of recording {} ended by an exception: runtime error: timer broke", id);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(" " + line); }))
      << fmt::format("{}", fmt::join(lines, "\n"));
  ASSERT_FALSE(replay_events().empty());
  EXPECT_EQ(replay_events().back()["mode"], "stopped");

  timer->on_wait = nullptr;
  ASSERT_TRUE(play(id));
  ASSERT_TRUE(run_until([&] { return finished(); })) << "waited for the next playback to end";
  EXPECT_EQ(written(), (std::vector<std::string>{"a", "b"}));
}

// With no live session, playback stops queueing at the cap and says so once.
TEST_F(ReplayTest, QueueCapWithoutSession) {
  std::vector<PendingWrite> filler(kPendingWriteCap - 1, PendingWrite{"f", 0});
  ctx.state->live.pending_writes.set(filler);
  auto id = save("c", items({{0, "a"}, {0, "b"}, {0, "c"}, {5, "d"}}));
  ASSERT_TRUE(play(id));
  ASSERT_TRUE(run_until([&] { return finished(); }));
  auto queued = ctx.state->live.pending_writes.take();
  EXPECT_EQ(queued.size(), kPendingWriteCap);
  EXPECT_EQ(queued.back().first, "a");
  auto lines = ctx.state->app_log.with([](LogStore& log) {
    int n = 0;
    for (const auto& e : log.app_log.entries()) n += e.rawText.find("playback writes are dropped") != std::string::npos;
    return n;
  });
  EXPECT_EQ(lines, 1);

  // With a session running the queue is its to take: nothing is dropped.
  ctx.state->live.handle.set(SessionHandle{});
  EXPECT_EQ(ctx.state->live.queue_writes_capped(std::vector<PendingWrite>(3, PendingWrite{"x", 1}), 2), 0u);
}

// The steady timer waits the time it is given, however large, until a stop.
TEST_F(ReplayTest, SteadyTimerHugeDelaysWaitUntilStopped) {
  auto steady = steady_playback_timer();
  core::StopSignal stop;
  auto started = std::chrono::steady_clock::now();
  asio::steady_timer later(io, std::chrono::milliseconds(60));
  later.async_wait([stop](auto) { stop.fire(); });
  EXPECT_FALSE(korvidane::testing::run(io, steady->sleep(std::numeric_limits<std::uint64_t>::max(), stop)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  core::StopSignal never;
  EXPECT_TRUE(korvidane::testing::run(io, steady->sleep(5, never)));
}

}  // namespace
}  // namespace korvidane::host
