/*
 * Exercises a session engine one cycle at a time against scripted fakes, plus the value comparison
 * and the write scheduler it rests on. Most tests build a Rig, fill in what the fake session will
 * return and what the fake source will hand over, run cycles, then check two records: a trace
 * naming the waits of the latest cycle in order, and lists in the session and sink that grow over
 * the whole test. Time comes from a fake clock, in milliseconds, so expected poll and flush times
 * are exact numbers. The fakes must be set up before the first cycle, because that is when the
 * engine is built.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/session_engine.hpp"
#include "core/signal_eval.hpp"
#include "core/tests/engine/fakes.hpp"
#include "core/write_queue.hpp"

namespace korvidane::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSession;
using testing::FakeSink;
using testing::FakeSource;
using testing::Script;
using Trace = std::vector<std::string>;

// The exact-width argument fixes the integer type a case is about; a bare literal 5 would be an
// int and could not stand for the unsigned case.
JsonValue i64(std::int64_t v) { return JsonValue(v); }
JsonValue u64(std::uint64_t v) { return JsonValue(v); }

// One engine with its scripted host around it.
struct Rig {
  explicit Rig(EDelivery delivery, std::chrono::nanoseconds period = 100ms,
               std::optional<SignalProgram> program = std::nullopt)
      : clock(script),
        source(script),
        sink(script),
        session(script, clock, delivery),
        period(period),
        program(std::move(program)) {}

  // Builds the engine on first use rather than in the constructor, so a test can still change what
  // the engine's constructor sees, such as session.debounce. Later calls return the same engine,
  // with its memory of earlier cycles, until engine_ is reset.
  SessionEngine& engine() {
    if (!engine_) engine_.emplace(session, period, program, clock);
    return *engine_;
  }

  // Runs one cycle to its end on ctx. The trace is cleared first, so it holds the waits of this
  // cycle alone, while lists such as session.written and sink.flushes keep adding up across
  // cycles.
  std::expected<CycleEnd, std::string> cycle() {
    script.trace.clear();
    return testing::drain(ctx, engine().run_cycle(session, clock, sink, source, script.stop));
  }

  boost::asio::io_context ctx;
  // Must stay declared ahead of the fakes: members are constructed in declaration order, and
  // clock, source, sink and session all take a reference to script or clock in their initializers.
  Script script;
  FakeClock clock;
  FakeSource source;
  FakeSink sink;
  FakeSession session;
  std::chrono::nanoseconds period;
  std::optional<SignalProgram> program;
  // Empty until engine() is first called. Resetting it drops what the engine remembers but leaves
  // the clock, session, source and sink as they were.
  std::optional<SessionEngine> engine_;
};

TEST(ValuesEqual, Table) {
  // From 2^53 on, a double can no longer hold every integer: 2^53 + 1 rounds to 2^53. A comparison
  // that went through double would call the two equal, which the large-integer rows rule out.
  const std::uint64_t big = (std::uint64_t{1} << 53);
  struct Case {
    const char* what;
    JsonValue a, b;
    bool equal;
  };
  // Two rules meet here. Bare numbers are equal by value whatever their type, so 5 equals 5.0, but
  // inside an array or object the number type counts too, so [5] differs from [5.0]. The -1 row
  // catches a plain cast, since -1 converted to unsigned 64-bit is exactly the largest value.
  const std::vector<Case> cases = {
      {"integer and float of the same value", i64(5), JsonValue(5.0), true},
      {"unsigned and signed of the same value", u64(5), i64(5), true},
      {"integers above 2^53 that differ", u64(big + 1), u64(big), false},
      {"signed integers above 2^53 that differ", i64(static_cast<std::int64_t>(big) + 1),
       i64(static_cast<std::int64_t>(big)), false},
      {"-1 and the largest unsigned", i64(-1), u64(std::numeric_limits<std::uint64_t>::max()), false},
      {"integer and float in an array", JsonValue::array({5}), JsonValue::array({5.0}), false},
      {"same arrays", JsonValue::array({1, "a"}), JsonValue::array({1, "a"}), true},
      {"integer and float in an object", JsonValue{{"a", 1}}, JsonValue{{"a", 1.0}}, false},
      {"same objects", JsonValue{{"a", 1}}, JsonValue{{"a", 1}}, true},
      {"bool and number", JsonValue(true), i64(1), false},
      {"same strings", JsonValue("x"), JsonValue("x"), true},
      {"null and null", JsonValue(nullptr), JsonValue(nullptr), true},
      {"string and number", JsonValue("5"), i64(5), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_equal(c.a, c.b), c.equal) << c.what;
    // Equality has to be symmetric, and mixed-type pairs could take a different branch depending
    // on which side comes first.
    EXPECT_EQ(values_equal(c.b, c.a), c.equal) << c.what << " (swapped)";
  }
}

TEST(WriteSchedulerTest, DebounceQuietAndMaximumWait) {
  // The arguments are the quiet time and the maximum wait, in milliseconds. A flush is due once 10
  // ms have passed since the last value, or 1000 ms since the oldest one still waiting.
  auto s = WriteScheduler::debounced(10.0, 1000.0);
  EXPECT_FALSE(s.should_flush(0.0));
  s.on_set(0.0);
  EXPECT_FALSE(s.should_flush(0.0));
  EXPECT_FALSE(s.should_flush(9.9));
  // Asking does not change the scheduler: the value set at 0 remains pending after this answer, so
  // the maximum wait below is still counted from 0.
  EXPECT_TRUE(s.should_flush(10.0));
  // Values queued every 5 ms keep the quiet rule from ever holding.
  for (double t = 5.0; t < 1000.0; t += 5.0) {
    s.on_set(t);
    EXPECT_FALSE(s.should_flush(t)) << t;
  }
  // The last value is 0 ms old, so the quiet rule fails, but the first has waited 1000 - 0 = 1000
  // ms and the maximum wait alone makes the flush due.
  s.on_set(1000.0);
  EXPECT_TRUE(s.should_flush(1000.0));
  s.on_flushed();
  // With nothing pending no flush is due, however much time goes by.
  EXPECT_FALSE(s.should_flush(5000.0));
  // This mode is due even though no value was ever set; it leaves the question of whether there is
  // anything to send to its caller.
  EXPECT_TRUE(WriteScheduler::every_cycle().should_flush(0.0));
}

TEST(SessionEngineTest, PollingSessionWaitsOnePeriodBeforeEachPoll) {
  Rig rig(EDelivery::Poll, 250ms);
  rig.session.poll_result = {PollValue::good("a", i64(1))};
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  // With nothing to write, the flush and write steps are missing from the trace, yet on_values,
  // on_snapshots and on_stats still follow the poll.
  EXPECT_EQ(rig.script.trace,
            (Trace{"sleep", "take_writes", "take_memory_writes", "poll", "on_values", "on_snapshots", "on_stats"}));
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  // Sleeping is what moves the fake clock here: 0 + 250 = 250 for the first poll, 250 + 250 = 500
  // for the second.
  EXPECT_EQ(rig.session.poll_times, (std::vector<double>{250.0, 500.0}));
  EXPECT_EQ(rig.sink.firsts, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.sink.deliveries, (std::vector<EDelivery>{EDelivery::Poll, EDelivery::Poll}));
}

TEST(SessionEngineTest, EventSessionPollsAtOnceAndNeverSleeps) {
  Rig rig(EDelivery::Event);
  // Each poll moves the clock on by 3 ms. As nothing else does, polls at 0, 3 and 6 show that the
  // engine added no wait of its own.
  rig.session.poll_advance_ms = 3.0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  EXPECT_EQ(rig.session.poll_times, (std::vector<double>{0.0, 3.0, 6.0}));
  EXPECT_EQ(rig.script.trace.front(), "take_writes");
}

TEST(SessionEngineTest, OnValuesEveryCycleDiscoveredOnlyWhenGiven) {
  Rig rig(EDelivery::Poll);
  rig.session.discovered = std::vector<Variable>{Variable{.name = "found"}};
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  EXPECT_EQ(rig.script.trace, (Trace{"sleep", "take_writes", "take_memory_writes", "poll", "on_variables_discovered",
                                     "on_values", "on_snapshots", "on_stats"}));
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  // The session hands over its discovered list once, so two cycles give one call, while on_values
  // comes in both.
  EXPECT_EQ(rig.sink.discovered.size(), 1u);
  EXPECT_EQ(rig.sink.values.size(), 2u);  // also with an empty poll list
  EXPECT_TRUE(rig.sink.values[1].empty());
}

TEST(SessionEngineTest, RepeatOfLastWrittenValueIsNotSent) {
  Rig rig(EDelivery::Poll);
  // One entry per cycle. The comparison is with the last value sent: 5 goes out, 5.0 equals it and
  // is dropped, [5.0] is new, and [5] differs from [5.0], which makes three batches from four
  // cycles.
  rig.source.writes = {
      {{"x", i64(5)}}, {{"x", JsonValue(5.0)}}, {{"x", JsonValue::array({5.0})}}, {{"x", JsonValue::array({5})}}};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  // 5.0 after 5 is the same value; [5] after [5.0] is not.
  ASSERT_EQ(rig.session.written.size(), 3u);
  EXPECT_EQ(rig.session.written[0], (std::vector<WriteItem>{{"x", i64(5)}}));
  EXPECT_EQ(rig.session.written[1][0].value, JsonValue::array({5.0}));
  EXPECT_EQ(rig.session.written[2][0].value, JsonValue::array({5}));
  EXPECT_EQ(rig.sink.flushes.size(), 3u);
}

TEST(SessionEngineTest, LargeIntegersThatDifferAreBothSent) {
  Rig rig(EDelivery::Poll);
  const std::uint64_t big = std::uint64_t{1} << 53;
  // The second value is one above 2^53 and would be dropped as a repeat if the engine compared the
  // two as doubles.
  rig.source.writes = {{{"x", u64(big)}}, {{"x", u64(big + 1)}}};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  ASSERT_EQ(rig.session.written.size(), 2u);
  EXPECT_EQ(rig.session.written[1][0].value, u64(big + 1));
}

TEST(SessionEngineTest, EmptyDeltaStillClearsUserNamesAndCallsNobody) {
  Rig rig(EDelivery::Poll);
  // The second cycle repeats x = 5, so nothing is left to send and neither the sink nor the
  // session is called for a write. The third cycle brings a name of its own to show what was kept
  // from the second.
  rig.source.writes = {{{"x", i64(5)}}, {{"x", i64(5)}}, {{"y", i64(1)}}};
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  EXPECT_EQ(rig.script.trace,
            (Trace{"sleep", "take_writes", "take_memory_writes", "poll", "on_values", "on_snapshots", "on_stats"}));
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  ASSERT_EQ(rig.sink.flushes.size(), 2u);
  // Only y: the x queued in the second cycle was forgotten with its empty batch and does not leak
  // into the next flush.
  EXPECT_EQ(rig.sink.flushes[1].user_written, (std::set<std::string>{"y"}));
}

TEST(SessionEngineTest, SignalValueWinsOverHostWriteButNameStaysUserWritten) {
  SignalProgram program;
  Channel channel;
  channel.variable = "x";
  channel.output = Output::make_integer();
  Segment segment;
  // A constant wave gives the same value at each sample, which is what lets the second cycle below
  // count as a repeat.
  segment.wave = WaveKind::Constant;
  segment.length = 100.0;
  segment.offset = 7.0;
  channel.segments = {segment};
  program.channels = {channel};
  program.length = 100.0;
  // The expected value comes from sample() itself, so the test follows whatever type and rounding
  // the integer output applies.
  const auto expected = sample(program, 0.1);
  ASSERT_EQ(expected.size(), 1u);

  Rig rig(EDelivery::Poll, 100ms, program);
  // The host writes x, which the signal also drives, and z, which it does not. The batch carries
  // the signal's x, but both names count as user-written because the host did ask for both.
  rig.source.writes = {{{"x", i64(1)}, {"z", i64(2)}}};
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  ASSERT_EQ(rig.session.written.size(), 1u);
  EXPECT_EQ(rig.session.written[0], (std::vector<WriteItem>{{"x", expected[0].second}, {"z", i64(2)}}));
  EXPECT_EQ(rig.sink.flushes[0].user_written, (std::set<std::string>{"x", "z"}));

  // The next cycle's signal value repeats and is not sent again; a signal
  // name never becomes user-written.
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  EXPECT_EQ(rig.session.written.size(), 1u);
}

TEST(SessionEngineTest, EventDebounceDefaultQuietTime) {
  Rig rig(EDelivery::Event);
  rig.session.poll_advance_ms = 4.0;  // cycles start at 0, 4, 8, 12 ...
  // Only the first cycle queues a value. The flush misses at 8 ms and comes at 12 ms, so the
  // default quiet time lies above 8 and no higher than 12.
  rig.source.writes = {{{"x", i64(1)}}, {}, {}, {}};
  std::vector<std::size_t> written_after;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
    written_after.push_back(rig.session.written.size());
  }
  // Queued at 0: not at 4 or 8, sent by the cycle that starts at 12.
  EXPECT_EQ(written_after, (std::vector<std::size_t>{0, 0, 0, 1}));
}

TEST(SessionEngineTest, EventDebounceSendsAfterMaximumWaitWhileValuesKeepComing) {
  Rig rig(EDelivery::Event);
  rig.session.poll_advance_ms = 100.0;  // cycles start at 0, 100, ..., 1000
  // A fresh value in each cycle restarts the quiet time, so only the maximum wait, counted from
  // the value queued at 0, can release the batch. It has not run out at 900 ms and has at 1000 ms,
  // the cycle with index 10.
  for (int i = 0; i <= 10; ++i) rig.source.writes.push_back({{"x", i64(i)}});
  int flushed_in = -1;
  for (int i = 0; i <= 10 && flushed_in < 0; ++i) {
    ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
    if (!rig.session.written.empty()) flushed_in = i;
  }
  EXPECT_EQ(flushed_in, 10);
  // Written twice before the flush: sent once, with the latest value.
  EXPECT_EQ(rig.session.written[0], (std::vector<WriteItem>{{"x", i64(10)}}));
}

TEST(SessionEngineTest, SessionDebounceOverridesDefault) {
  Rig rig(EDelivery::Event);
  // The pair is quiet time, then maximum wait. It has to be set before the first cycle, which
  // builds the engine and its scheduler.
  rig.session.debounce = std::pair{0.0, 50.0};
  rig.source.writes = {{{"x", i64(1)}}};
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  // A quiet time of 0 holds in the very cycle that queued the value.
  EXPECT_EQ(rig.session.written.size(), 1u);
  EXPECT_EQ(rig.engine().scheduler().quiet_ms(), 0.0);
}

TEST(SessionEngineTest, FailedWriteWithLinkUpIsReportedAndRetriedLater) {
  Rig rig(EDelivery::Poll);
  // The flag says whether the link drops along with the failure. Here it stays up, so the cycle
  // reports the error and carries on to the memory writes and the poll.
  rig.session.write_failures = {{"exception 2", false}};
  // The source offers the same value twice. The second would be dropped as a repeat if the failed
  // write had been remembered as sent.
  rig.source.writes = {{{"x", i64(5)}}, {{"x", i64(5)}}};
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  EXPECT_EQ(rig.script.trace, (Trace{"sleep", "take_writes", "on_write_flush", "write_pending", "on_write_failed",
                                     "take_memory_writes", "poll", "on_values", "on_snapshots", "on_stats"}));
  EXPECT_EQ(rig.sink.write_failures, (std::vector<std::string>{"exception 2"}));
  // Nothing was committed, so the same value goes out again.
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  // The session records failed attempts as well, so the count is the first try plus the second.
  EXPECT_EQ(rig.session.written.size(), 2u);
}

// Each kind of error reaches the user as its display text alone, and the link
// (is_ok), never the kind, decides whether the session ends.
TEST(SessionEngineTest, EveryErrorKindReachesTheUserAsItsText) {
  struct Case {
    IoError error;
    ErrorKind kind;
    const char* shown;
  };
  // The text and the kind are checked separately because they are independent: with_kind changes
  // the kind and leaves the text alone, as with "broken pipe", which is Closed here while the
  // plain i/o error "EIO" is System. Wrapping a CommError puts "comm error: " in front of its
  // text.
  const std::vector<Case> cases = {
      {IoError::other("bad value"), ErrorKind::Unspecified, "bad value"},
      {IoError::timed_out("no reply within 1 s"), ErrorKind::TimedOut, "no reply within 1 s"},
      {IoError::closed("connection closed by peer"), ErrorKind::Closed, "connection closed by peer"},
      {IoError::refused("session refused"), ErrorKind::Refused, "session refused"},
      {IoError::device_exception("modbus exception 0x02: ILLEGAL DATA ADDRESS"), ErrorKind::DeviceException,
       "modbus exception 0x02: ILLEGAL DATA ADDRESS"},
      {IoError::protocol("protocol error: short frame"), ErrorKind::Protocol, "protocol error: short frame"},
      {IoError::configuration("no such area"), ErrorKind::Configuration, "no such area"},
      {IoError::cancelled("operation cancelled"), ErrorKind::Cancelled, "operation cancelled"},
      {IoError(CommError::timed_out("read timed out")), ErrorKind::TimedOut, "comm error: read timed out"},
      {IoError(CommError::io("broken pipe").with_kind(ErrorKind::Closed)), ErrorKind::Closed,
       "comm error: i/o error: broken pipe"},
      {IoError(CommError::io("EIO")), ErrorKind::System, "comm error: i/o error: EIO"},
      {IoError(CommError::connection_failed("refused")), ErrorKind::Refused, "comm error: connection failed: refused"},
      {IoError(CommError::invalid_setting("'port' is required")), ErrorKind::Configuration,
       "comm error: missing or invalid setting: 'port' is required"},
      {IoError(CommError::cancelled("operation cancelled")), ErrorKind::Cancelled, "comm error: operation cancelled"},
      {IoError(CommError::other("x")).with_kind(ErrorKind::Protocol), ErrorKind::Protocol, "comm error: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.error_kind(), c.kind) << c.shown;
    // The same error is tried with the link staying up and with it dropping, each on a fresh Rig,
    // so that the link is the only thing that differs between the two outcomes.
    for (const bool link_drops : {false, true}) {
      Rig rig(EDelivery::Poll);
      rig.session.write_errors = {{c.error, link_drops}};
      rig.source.writes = {{{"x", i64(1)}}};
      // The cycle's own error is the fixed text "write failed" for each kind; the details reach
      // the host through the sink.
      if (link_drops)
        EXPECT_EQ(rig.cycle(), std::unexpected(std::string("write failed"))) << c.shown;
      else
        EXPECT_EQ(rig.cycle(), CycleEnd::Completed) << c.shown;
      // The host hears of the batch either way, and whether the link went with it.
      EXPECT_EQ(rig.sink.write_failures, (std::vector<std::string>{c.shown}));
      EXPECT_EQ(rig.sink.links_lost, (std::vector<bool>{link_drops})) << c.shown;
    }
  }
  EXPECT_EQ(error_kind_name(ErrorKind::TimedOut), "time-out");
  EXPECT_EQ(error_kind_name(ErrorKind::DeviceException), "device exception");
}

TEST(SessionEngineTest, FailureTable) {
  struct Case {
    const char* what;
    bool write_fails, write_link_drops;
    // Each pair is an error text and whether the link drops with it, used up one per memory write.
    // Writes beyond the end of the list succeed.
    std::vector<std::pair<std::string, bool>> memory_failures;
    bool drop_link_on_poll;
    std::expected<CycleEnd, std::string> result;
    Trace trace;
    // Counts attempts, including those that fail.
    std::size_t memory_writes_tried;
  };
  // With the link up, a failed memory write is reported and the next one is still tried. With the
  // link down, the cycle ends after the first attempt, without on_memory_write_failed, unlike a
  // failed variable write, which is reported even then. A link lost during the poll ends the cycle
  // only after the values, snapshots and stats are delivered.
  const std::vector<Case> cases = {
      {"write fails, link down",
       true,
       true,
       {},
       false,
       std::unexpected(std::string("write failed")),
       {"sleep", "take_writes", "on_write_flush", "write_pending", "on_write_failed"},
       0},
      {"memory write fails, link up",
       false,
       false,
       {{"bad area", false}},
       false,
       CycleEnd::Completed,
       {"sleep", "take_writes", "on_write_flush", "write_pending", "take_memory_writes", "write_memory",
        "on_memory_write_failed", "write_memory", "poll", "on_values", "on_snapshots", "on_stats"},
       2},
      {"memory write fails, link down",
       false,
       false,
       {{"gone", true}},
       false,
       std::unexpected(std::string("memory write failed")),
       {"sleep", "take_writes", "on_write_flush", "write_pending", "take_memory_writes", "write_memory"},
       1},
      {"link lost during the poll",
       false,
       false,
       {},
       true,
       std::unexpected(std::string("connection lost")),
       {"sleep", "take_writes", "on_write_flush", "write_pending", "take_memory_writes", "write_memory", "write_memory",
        "poll", "on_values", "on_snapshots", "on_stats"},
       2},
  };
  for (const auto& c : cases) {
    Rig rig(EDelivery::Poll);
    rig.source.writes = {{{"x", i64(1)}}};
    // Two items, so that the count tells going on after a failure (2) from stopping at it (1).
    rig.source.memory = {{MemoryWriteItem{0, 0, {1}}, MemoryWriteItem{1, 2, {3}}}};
    if (c.write_fails) rig.session.write_failures = {{"refused", c.write_link_drops}};
    rig.session.memory_failures = {c.memory_failures.begin(), c.memory_failures.end()};
    rig.session.drop_link_on_poll = c.drop_link_on_poll;
    EXPECT_EQ(rig.cycle(), c.result) << c.what;
    EXPECT_EQ(rig.script.trace, c.trace) << c.what;
    EXPECT_EQ(rig.session.memory_written.size(), c.memory_writes_tried) << c.what;
  }
}

TEST(SessionEngineTest, FirstFlagIsLostWithTheEngine) {
  Rig rig(EDelivery::Poll);
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  // The first flag belongs to the engine, so the same session and sink see a first delivery again.
  rig.engine_.reset();  // a reconnect builds a new engine
  ASSERT_EQ(rig.cycle(), CycleEnd::Completed);
  EXPECT_EQ(rig.sink.firsts, (std::vector<bool>{true, false, true}));
}

// A stop that lands while the cycle waits at any of its waits ends the cycle
// there: nothing after that wait runs.
TEST(SessionEngineTest, StopLandsInEveryWait) {
  // The longest path through a cycle, with each optional step taken. Names must not repeat, since
  // stop_at picks the wait by name, so the setup below queues a single memory write.
  const Trace full = {"sleep",
                      "take_writes",
                      "on_write_flush",
                      "write_pending",
                      "on_write_failed",
                      "take_memory_writes",
                      "write_memory",
                      "on_memory_write_failed",
                      "poll",
                      "on_variables_discovered",
                      "on_values",
                      "on_snapshots",
                      "on_stats"};
  for (std::size_t i = 0; i < full.size(); ++i) {
    Rig rig(EDelivery::Poll);
    rig.source.writes = {{{"x", i64(1)}}};
    rig.source.memory = {{MemoryWriteItem{0, 0, {1}}}};
    // Both failures leave the link up; a dropped link would end the cycle with an error before the
    // later waits are reached.
    rig.session.write_failures = {{"refused", false}};
    rig.session.memory_failures = {{"refused", false}};
    // An empty list still counts as given, so on_variables_discovered is called.
    rig.session.discovered = std::vector<Variable>{};
    rig.script.stop_at = full[i];
    EXPECT_EQ(rig.cycle(), CycleEnd::Stopped) << full[i];
    // The wait where the stop lands is itself in the trace, hence i + 1 entries: for i = 2 the
    // trace is sleep, take_writes, on_write_flush.
    EXPECT_EQ(rig.script.trace, Trace(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(i) + 1)) << full[i];
    // Sticky: the next cycle ends at once, before any wait.
    EXPECT_EQ(rig.cycle(), CycleEnd::Stopped);
    EXPECT_TRUE(rig.script.trace.empty());
  }
}

TEST(SessionEngineTest, RunEndsWithSuccessOnStopAndWithTheErrorOfAFailedCycleAndEndsTheSession) {
  {
    Rig rig(EDelivery::Poll);
    // run() repeats cycles until one does not complete. A stop is a normal end, so the Stopped
    // cycle becomes success, and the session is still ended exactly once.
    rig.script.stop_at = "poll";
    auto result =
        testing::drain(rig.ctx, rig.engine().run(rig.session, rig.clock, rig.sink, rig.source, rig.script.stop));
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(rig.session.ended, 1);
  }
  {
    Rig rig(EDelivery::Poll);
    rig.session.drop_link_on_poll = true;
    auto result =
        testing::drain(rig.ctx, rig.engine().run(rig.session, rig.clock, rig.sink, rig.source, rig.script.stop));
    EXPECT_EQ(result, std::unexpected(std::string("connection lost")));
    // Ending the session does not depend on how the run finished: a failed cycle leads to the same
    // single call.
    EXPECT_EQ(rig.session.ended, 1);
  }
  {
    // A single cycle is not the end of the session.
    Rig rig(EDelivery::Poll);
    rig.cycle();
    EXPECT_EQ(rig.session.ended, 0);
  }
}

}  // namespace
}  // namespace korvidane::core
