/*
 * Lets engine tests run without real time or a real link. A test fills the queues, flags and
 * results of the fakes, runs the engine, and then reads the recorded vectors and the trace. The
 * fakes hold references to one Script, which must therefore outlive them and gives their steps a
 * single order. The session also refers to the clock and moves it during a poll, so a test sees
 * time pass only through sleeps and polls or by setting it. Nothing here is locked, so the
 * coroutines using these objects must not run in parallel.
 */
#pragma once
// Scripted stand-ins for the engine's session and host: every operation
// appends its name to a shared trace, and a test can make the stop signal land
// while any named operation waits.
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/io.hpp"
#include "core/memory_view.hpp"
#include "core/session_engine.hpp"
#include "core/stop_signal.hpp"

namespace korvidane::core::testing {

namespace asio = boost::asio;

// Waits until cancelled.
inline asio::awaitable<void> block_forever() {
  // The expiry is never reached, so the wait can end only by cancellation, which use_awaitable
  // reports as an exception. Code after a call to this coroutine does not run.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs one coroutine and what it spawns to their end.
using korvidane::testing::drain;

struct Script {
  std::vector<std::string> trace;
  std::string stop_at;  // the operation during which the stop lands
  StopSignal stop;

  // An awaitable starts lazily, so the name enters the trace when the step is awaited, not when it
  // is created. Taking the name by value keeps it alive in the coroutine frame until then.
  asio::awaitable<void> step(std::string name) {
    trace.push_back(name);
    if (name == stop_at) {
      // The stop fires first and the step then blocks, so the caller has to cancel it to get on.
      // Whatever a fake does after its step is skipped in that case, while what it recorded before
      // the step remains.
      stop.fire();
      co_await block_forever();
    }
  }
};

class FakeClock : public Clock {
 public:
  explicit FakeClock(Script& script) : script_(script) {}
  double now_ms() const override { return now; }
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) const override {
    co_await script_.step("sleep");
    // Time moves only once the step has passed, so a sleep cut short by the stop leaves the clock
    // alone. A sleep of 1,500,000 ns adds 1.5.
    now += std::chrono::duration<double, std::milli>(d).count();
  }
  // Mutable because sleep is const in the interface yet has to advance the time. The unit is
  // milliseconds.
  mutable double now = 0.0;

 private:
  Script& script_;
};

class FakeSource : public WriteSource {
 public:
  explicit FakeSource(Script& script) : script_(script) {}
  // The batch is taken after the step, so a stop landing here leaves it queued. With nothing
  // queued the cycle gets an empty batch, and a test can queue an empty vector to leave a gap
  // between two cycles.
  asio::awaitable<std::vector<WriteItem>> take_writes() override {
    co_await script_.step("take_writes");
    std::vector<WriteItem> out;
    if (!writes.empty()) {
      out = std::move(writes.front());
      writes.pop_front();
    }
    co_return out;
  }
  asio::awaitable<std::vector<MemoryWriteItem>> take_memory_writes() override {
    co_await script_.step("take_memory_writes");
    std::vector<MemoryWriteItem> out;
    if (!memory.empty()) {
      out = std::move(memory.front());
      memory.pop_front();
    }
    co_return out;
  }
  std::deque<std::vector<WriteItem>> writes;        // one entry per cycle
  std::deque<std::vector<MemoryWriteItem>> memory;  // one entry per cycle

 private:
  Script& script_;
};

// Copies of the arguments of one flush, kept because the sink receives them only by reference.
struct Flush {
  std::vector<WriteItem> writes;
  std::set<std::string> user_written;
};

class FakeSink : public EventSink {
 public:
  explicit FakeSink(Script& script) : script_(script) {}
  asio::awaitable<void> on_write_flush(const std::vector<WriteItem>& w, const std::set<std::string>& user,
                                       const WriteQueue&) override {
    // Recorded ahead of the step, so a flush during which the stop lands still counts as delivered
    // to the sink.
    flushes.push_back({w, user});
    co_await script_.step("on_write_flush");
  }
  asio::awaitable<void> on_write_failed(const std::vector<WriteItem>& w, const IoError& error, bool link_lost) override {
    write_failures.push_back(error.display());
    links_lost.push_back(link_lost);
    co_await script_.step("on_write_failed");
  }
  asio::awaitable<void> on_memory_write_failed(const MemoryWriteItem& item, const std::string& error) override {
    memory_failures.push_back(error);
    co_await script_.step("on_memory_write_failed");
  }
  asio::awaitable<void> on_variables_discovered(std::vector<Variable> vars) override {
    discovered.push_back(std::move(vars));
    co_await script_.step("on_variables_discovered");
  }
  asio::awaitable<void> on_values(const std::vector<PollValue>& v, bool first) override {
    // Entry i of values belongs to entry i of firsts, as both grow together before the step.
    values.push_back(v);
    firsts.push_back(first);
    co_await script_.step("on_values");
  }
  asio::awaitable<void> on_snapshots(std::vector<PollRequestBlock> blocks, std::vector<MemoryArea> areas) override {
    // The blocks and areas are dropped; a test can see from the trace only that the call was made.
    co_await script_.step("on_snapshots");
  }
  asio::awaitable<void> on_stats(const PollStats&, EDelivery d, std::chrono::nanoseconds) override {
    deliveries.push_back(d);
    co_await script_.step("on_stats");
  }

  std::vector<Flush> flushes;
  std::vector<std::string> write_failures;
  std::vector<bool> links_lost;  // per write failure: the link went down with the batch
  std::vector<std::string> memory_failures;
  std::vector<std::vector<Variable>> discovered;
  std::vector<std::vector<PollValue>> values;
  std::vector<bool> firsts;
  std::vector<EDelivery> deliveries;

 private:
  Script& script_;
};

class FakeSession : public ProtocolSession {
 public:
  FakeSession(Script& script, FakeClock& clock, EDelivery delivery)
      : script_(script), clock_(clock), delivery_(delivery) {}

  EDelivery delivery() const override { return delivery_; }
  std::optional<std::pair<double, double>> write_debounce() const override { return debounce; }
  bool is_ok() const override { return link_up; }
  const PollStats& poll_stats() const override { return stats_; }

  asio::awaitable<std::vector<PollValue>> poll() override {
    // Notes the time at which the poll began, before poll_advance_ms is added. With an advance of
    // 5 and a start at 10, the entry is 10 and the clock then reads 15.
    poll_times.push_back(clock_.now);
    co_await script_.step("poll");
    clock_.now += poll_advance_ms;  // an event session waits for its messages here
    // The link drops during the poll, but the result is still returned, so the engine receives
    // values from a session whose is_ok is already false.
    if (drop_link_on_poll) link_up = false;
    co_return poll_result;
  }

  asio::awaitable<std::expected<void, IoError>> write_pending(std::vector<WriteItem> items) override {
    // Failed and interrupted writes are recorded too, so the list shows attempts, not successes.
    written.push_back(items);
    co_await script_.step("write_pending");
    // Each call uses up at most one scripted failure. Once both queues are empty, writes succeed
    // again, though a link taken down stays down until the test sets link_up.
    if (!write_errors.empty()) {
      auto failure = write_errors.front();
      write_errors.pop_front();
      if (failure.second) link_up = false;
      co_return std::unexpected(failure.first);
    }
    if (!write_failures.empty()) {
      auto failure = write_failures.front();
      write_failures.pop_front();
      if (failure.second) link_up = false;
      co_return std::unexpected(IoError::other(failure.first));
    }
    co_return std::expected<void, IoError>{};
  }

  std::optional<std::vector<Variable>> take_discovered_variables() override {
    // The exchange empties the field, so a discovery is handed out once. A plain move would leave
    // the optional engaged, and a later call would report an empty list as another discovery.
    return std::exchange(discovered, std::nullopt);
  }

  asio::awaitable<void> end() override {
    // Takes no step, so ending the session does not show in the trace and is observed through this
    // count.
    ++ended;
    co_return;
  }

  asio::awaitable<std::expected<void, IoError>> write_memory(std::uint64_t area, std::uint64_t offset,
                                                             std::vector<std::uint8_t> bytes) override {
    // As with write_pending, the attempt is noted before its outcome is decided.
    memory_written.push_back(MemoryWriteItem{area, offset, bytes});
    co_await script_.step("write_memory");
    if (!memory_failures.empty()) {
      auto failure = memory_failures.front();
      memory_failures.pop_front();
      if (failure.second) link_up = false;
      co_return std::unexpected(IoError::other(failure.first));
    }
    co_return std::expected<void, IoError>{};
  }

  // Configuration.
  std::optional<std::pair<double, double>> debounce;
  bool link_up = true;
  bool drop_link_on_poll = false;
  int ended = 0;
  double poll_advance_ms = 0.0;
  std::vector<PollValue> poll_result;
  std::optional<std::vector<Variable>> discovered;
  // Failures to answer, in order: (error text, link goes down).
  std::deque<std::pair<std::string, bool>> write_failures;
  std::deque<std::pair<std::string, bool>> memory_failures;
  // Whole errors to answer writes with before write_failures: (error, link goes down).
  std::deque<std::pair<IoError, bool>> write_errors;

  // Observations.
  std::vector<std::vector<WriteItem>> written;
  std::vector<MemoryWriteItem> memory_written;
  std::vector<double> poll_times;

 private:
  Script& script_;
  // Not const, because poll writes the clock's time.
  FakeClock& clock_;
  EDelivery delivery_;
  PollStats stats_;
};

}  // namespace korvidane::core::testing
