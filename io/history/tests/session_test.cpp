/*
 * Checks the replay session directly through open(), values() and apply_writes(), and through the
 * factory for the parts that need a running coroutine. Expected times come from at(), which counts
 * on the fixture logs being from one known day. The last two tests write files of their own into a
 * temporary directory named after the process id, so that parallel runs do not meet, and remove it
 * at the end.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/stop_signal.hpp"
#include "io/history/factory.hpp"
#include "io/history/session.hpp"
#include "log/date_util.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"

namespace korvidane::io::history {
namespace {

namespace asio = boost::asio;
using core::JsonValue;

std::string fixture(const char* name) { return testing::source_path(std::string("io/history/tests/fixtures/") + name); }

// A failed open is recorded but does not end the test, and the result is then null, so callers
// check it with ASSERT_TRUE before using it.
std::unique_ptr<HistorySession> open_files(const std::vector<std::string>& files) {
  JsonValue settings = {{"files", files}};
  auto s = HistorySession::open(settings);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  return s ? std::move(*s) : nullptr;
}

// A missing name is recorded as a failure because the null returned for it would otherwise equal
// the null of a variable with nothing logged yet.
JsonValue value(const std::vector<core::PollValue>& values, std::string_view name) {
  for (const auto& v : values) {
    if (v.name_text() == name) return v.value;
  }
  ADD_FAILURE() << "no value " << name;
  return {};
}

// The date must stay the one in the fixtures' log entries.
std::int64_t at(int h, int m, int s) { return log::civil_to_epoch_ms(2024, 3, 5, h, m, s, 0); }

// The first four settings name no usable path, each in its own way: no key, an empty list, no
// strings in the list, and a string in place of the list. The others name paths that all fail, and
// their errors are joined in list order.
TEST(HistorySession, OpeningErrors) {
  struct Case {
    JsonValue settings;
    std::string error;
  };
  const Case cases[] = {
      {JsonValue::object(), "History: no log files selected (settings.files is empty)"},
      {{{"files", JsonValue::array()}}, "History: no log files selected (settings.files is empty)"},
      {{{"files", {1, true}}}, "History: no log files selected (settings.files is empty)"},
      {{{"files", "a.log"}}, "History: no log files selected (settings.files is empty)"},
      {{{"files", {"/nonexistent/a.log", "/nonexistent/b.log"}}},
       "History: could not load any log file: cannot read /nonexistent/a.log: No such file or directory; "
       "cannot read /nonexistent/b.log: No such file or directory"},
      {{{"files", {"/"}}}, "History: could not load any log file: cannot read /: Is a directory"},
  };
  for (const auto& c : cases) {
    auto s = HistorySession::open(c.settings);
    // Must be an ASSERT: reading error() from a result that holds a session is undefined.
    ASSERT_FALSE(s.has_value()) << c.settings.dump();
    EXPECT_EQ(s.error().display(), c.error);
  }
}

TEST(HistorySession, DiscoversTypesAndShowsTheLastValues) {
  // The number and the missing file are skipped; the plant file still loads.
  auto s = open_files({fixture("plant_2024_03_05.log"), "/nonexistent/b.log"});
  ASSERT_TRUE(s);
  auto vars = s->take_discovered_variables();
  ASSERT_TRUE(vars);
  // The list is handed out once; a second call has nothing to give.
  EXPECT_FALSE(s->take_discovered_variables());
  std::vector<std::string> got;
  for (const auto& v : *vars) got.push_back(v.name + ":" + v.type_name + ":" + std::to_string(v.size_in_bits));
  // Logged names come in sorted order and the three replay names are appended after them, which is
  // why __time__ is at index 4 below. Only Bool has a size of its own among the logged types.
  EXPECT_EQ(got, (std::vector<std::string>{"Flag:Bool:1", "Level:DEC:0", "Mixed:UTF-8:0", "Mode:UTF-8:0",
                                           "__time__:DEC:64", "__tmin__:DEC:64", "__tmax__:DEC:64"}));
  EXPECT_TRUE(vars->at(4).write);
  EXPECT_EQ(vars->at(4).comment, "Replay timestamp (ms)");

  // No write has moved the cursor, so these are the values at tmax.
  const auto v = s->values();
  EXPECT_EQ(value(v, "Flag"), JsonValue(false));
  EXPECT_EQ(value(v, "Level"), JsonValue(-3));
  // Lower-case "on" is not among the boolean texts, so it comes back as a string.
  EXPECT_EQ(value(v, "Mixed"), JsonValue("on"));
  EXPECT_EQ(value(v, "__time__"), JsonValue(at(9, 0, 7)));
  EXPECT_EQ(value(v, "__tmin__"), JsonValue(at(9, 0, 0)));
  EXPECT_EQ(value(v, "__tmax__"), JsonValue(at(9, 0, 7)));
}

// All cases share one session and run in order. "soon" and true give no time, so they expect the
// cursor that the case before them left at 09:00:03. Reordering the table changes what they must
// expect.
TEST(HistorySession, CursorMovesByWritesOfTime) {
  auto s = open_files({fixture("plant_2024_03_05.log"), fixture("line_2024_03_05.log")});
  ASSERT_TRUE(s);
  // The second file stretches the range; with the plant file alone it ends at 09:00:07.
  EXPECT_EQ(s->tmax(), at(10, 0, 0));
  struct Case {
    JsonValue written;
    std::int64_t cursor;
    JsonValue level;
    JsonValue mode;
  };
  // The numeric cases reach the limits in steps: a fraction of 0.9 ms is cut off, the largest
  // unsigned value becomes the largest signed one and is then clamped to tmax, and -1e300 ends at
  // tmin the same way.
  const Case cases[] = {
      {JsonValue(0), at(9, 0, 0), JsonValue(), JsonValue()},  // clamped to tmin; nothing logged yet
      // Equal times: the later file's entry is the later one.
      {JsonValue(std::to_string(at(9, 0, 1))), at(9, 0, 1), JsonValue(7), JsonValue()},
      {JsonValue("2024-03-05 09:00:03"), at(9, 0, 3), JsonValue(2.5), JsonValue("Manual")},
      {JsonValue("soon"), at(9, 0, 3), JsonValue(2.5), JsonValue("Manual")},
      {JsonValue(true), at(9, 0, 3), JsonValue(2.5), JsonValue("Manual")},
      {JsonValue(static_cast<double>(at(9, 0, 5)) + 0.9), at(9, 0, 5), JsonValue(-3), JsonValue("Manual")},
      {JsonValue(std::numeric_limits<std::uint64_t>::max()), at(10, 0, 0), JsonValue(-3), JsonValue("Auto")},
      {JsonValue(-1e300), at(9, 0, 0), JsonValue(), JsonValue()},
  };
  for (const auto& c : cases) {
    // Succeeds for "soon" and true as well, since a value without a time is ignored and not
    // refused.
    EXPECT_TRUE(s->apply_writes({{"__time__", c.written}}).has_value());
    EXPECT_EQ(s->cursor(), c.cursor) << c.written.dump();
    const auto v = s->values();
    EXPECT_EQ(value(v, "Level"), c.level) << c.written.dump();
    EXPECT_EQ(value(v, "Mode"), c.mode) << c.written.dump();
    EXPECT_EQ(value(v, "__time__"), JsonValue(c.cursor));
  }
  // Writes to other names are refused once each; the batch still moves the cursor.
  auto w = s->apply_writes({{"Level", JsonValue(1)}, {"__time__", JsonValue(at(9, 0, 2))}, {"__tmax__", 5}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "History does not accept writes (Level, __tmax__)");
  using R = core::WriteBatchPart::Result;
  // Ends the test here if there are no parts, as the next check dereferences the pointer.
  ASSERT_NE(w.error().write_parts(), nullptr);
  // The written part is expected first although Level precedes __time__ in the batch; the failed
  // parts follow in batch order.
  EXPECT_EQ(*w.error().write_parts(), (std::vector<core::WriteBatchPart>{
                                          {R::Written, {"__time__"}, ""},
                                          {R::Failed, {"Level"}, "History does not accept writes (Level)"},
                                          {R::Failed, {"__tmax__"}, "History does not accept writes (__tmax__)"}}))
      << "the cursor's write is named as written, not as refused";
  EXPECT_EQ(s->cursor(), at(9, 0, 2));
  // Level was already reported by the batch above, so this write brings no error even though it
  // changes nothing.
  EXPECT_TRUE(s->apply_writes({{"Level", JsonValue(2)}}).has_value());
}

TEST(HistorySession, ValueTexts) {
  struct Case {
    std::vector<std::string_view> values;
    std::string_view type;
  };
  // One lower-case "on" is enough to turn the first list into text. A blank is skipped between
  // booleans, but a list of blanks alone has no type to show and falls back to UTF-8.
  const Case types[] = {
      {{"True", "OFF", "on"}, "UTF-8"}, {{"1", "2.5", "-3"}, "DEC"}, {{"True", " ", "OFF"}, "Bool"}, {{" "}, "UTF-8"},
      {{"1", "inf"}, "UTF-8"},          {{"+4", "1e3"}, "DEC"},
  };
  for (const auto& c : types) EXPECT_EQ(scan_type(c.values), c.type);
  EXPECT_EQ(value_of(" ON "), JsonValue(true));
  EXPECT_EQ(value_of("-3"), JsonValue(-3));
  // Too large for a 64-bit integer, so the text is read as a double.
  EXPECT_EQ(value_of("99999999999999999999"), JsonValue(1e20));
  EXPECT_EQ(value_of("nan"), JsonValue("nan"));
}

// A file without entries still opens: there are no logged names, and the bounds and the cursor are
// all 0, which leaves just the three replay values.
TEST(HistorySession, EmptyFileAndTheFactory) {
  const auto dir = std::filesystem::temp_directory_path() / ("kv_history_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto empty = (dir / "empty_2024_03_05.log").string();
  std::ofstream(empty).close();
  core::SessionConfig config;
  config.settings = {{"files", {empty}}};
  SystemHistoryFactory factory;
  EXPECT_TRUE(factory.manages_own_transport());
  EXPECT_TRUE(factory.supported_comm_types().empty());
  // The factory takes config by reference and starts reading it only when the coroutine runs, so
  // config must outlive this call.
  auto session = testing::run([&]() { return factory.build_session_direct(config); });
  ASSERT_TRUE(session.has_value());
  auto values = testing::run([&]() { return (*session)->poll(); });
  ASSERT_EQ(values.size(), 3u);
  for (const auto& v : values) EXPECT_EQ(v.value, JsonValue(0)) << v.name_text();
  EXPECT_EQ((*session)->poll_stats().read.good, 1u);
  std::filesystem::remove_all(dir);
}

// A stop that lands while the files load ends the wait for the session at once:
// the load runs beside the connection task and is told to stop, instead of holding
// the task (and the disconnect that waits for it) until every file is read. The
// stop is fired as soon as the load opens its first file; by the time the wait has
// ended, the load has not gone through the list.
TEST(HistorySession, AStopDuringTheLoadEndsTheWait) {
  const auto dir = std::filesystem::temp_directory_path() / ("kv_history_stop_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "trend.xml").string();
  {
    // The file holds 3 + 250,000 * 4 + 4 = 1,000,007 bytes, enough to give each load some work.
    // The enclosing block closes the stream, so everything is on disk before the first load, and
    // no event of this writing reaches the watches set up later.
    std::ofstream out(path);
    out << "<r>";
    for (int i = 0; i < 250'000; ++i) out << "<a/>";
    out << "</r>";
  }
  constexpr int kFiles = 1000;
  core::SessionConfig config;
  // The same path is listed 1000 times; open() does not drop duplicates, so each entry is a load
  // of its own and one watched file is enough to count them.
  config.settings = {{"files", std::vector<std::string>(kFiles, path)}};

  // One watch fires the stop at the first open; the other counts the opens. An
  // open is followed by its close, so that no two queued events are alike (the
  // kernel merges those).
  const int trigger = ::inotify_init1(IN_CLOEXEC);
  // Non-blocking, so that the counting loop below ends when the queue is empty instead of waiting
  // for another event.
  const int opens = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(trigger, 0);
  ASSERT_GE(opens, 0);
  // Both watches must be in place before the factory starts the load, or the first open could be
  // missed.
  ASSERT_GE(::inotify_add_watch(trigger, path.c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(opens, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  core::StopSignal stop;
  // From here to the join there must be no ASSERT: an early return would destroy a thread that is
  // still joinable and end the whole process.
  std::thread on_open([&] {
    pollfd p{trigger, POLLIN, 0};
    // The wait is limited to 30 s, so the join returns even if the file is never opened; the stop
    // is then not fired and the check on it fails.
    if (::poll(&p, 1, 30'000) == 1) stop.fire();
  });
  SystemHistoryFactory factory;
  auto built = testing::run([&]() { return core::until_stopped(stop, factory.build_session_direct(config)); });
  on_open.join();
  int opened = 0;
  // The buffer is read as inotify_event records, so it needs their alignment.
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t n; (n = ::read(opens, events, sizeof events)) > 0;) {
    // Records vary in length: each is the fixed header plus len bytes of name, and the step must
    // add both.
    for (char* p = events; p < events + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++opened;
  }
  ::close(trigger);
  ::close(opens);
  EXPECT_TRUE(stop.fired());
  // No value means that the stop ended the wait before the factory had a session to return.
  EXPECT_FALSE(built.has_value());
  EXPECT_LT(opened, kFiles) << "the wait lasted until every file was loaded";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvidane::io::history
