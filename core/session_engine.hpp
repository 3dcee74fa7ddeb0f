#pragma once
// The session engine: runs one live ProtocolSession cycle after cycle — wait
// one poll period, take the host's queued writes, add the signal program's
// values, send pending writes when the scheduler allows, perform queued raw
// memory writes, poll, and hand every result to the host.
//
// The engine knows its host only through Clock (core/clock.hpp), WriteSource
// and EventSink. It owns no task and no thread. Every wait of a cycle is raced
// against the host's StopSignal: a stop ends the cycle at the wait it had
// reached, and nothing after that wait runs.
//
// Async shape: run_cycle and run are boost::asio::awaitable coroutines on the
// caller's executor (a strand when the executor is multi-threaded). The
// session is used exclusively for the duration of the call; clock, sink,
// source and the stop signal are shared, and any locking is theirs. Sink and
// source operations honour terminal cancellation (a stop cancels the one in
// progress).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/io.hpp"
#include "core/kpi.hpp"
#include "core/signal_program.hpp"
#include "core/stop_signal.hpp"
#include "core/variable.hpp"
#include "core/write_queue.hpp"

namespace korvidane::core {

// The host's queued writes, taken whole at each cycle: the host's queues are
// empty afterwards and the engine owns the lists.
class WriteSource {
 public:
  virtual ~WriteSource() = default;
  // In the order in which the host queued them.
  virtual boost::asio::awaitable<std::vector<WriteItem>> take_writes() = 0;
  virtual boost::asio::awaitable<std::vector<MemoryWriteItem>> take_memory_writes();
};

// Where a cycle's results go, in the order a cycle calls the operations. The
// engine waits for each to complete before it goes on. All but on_values
// default to doing nothing.
class EventSink {
 public:
  virtual ~EventSink() = default;

  // Before pending writes go to the session. `user_written` names the writes
  // taken from the host since the last flush (signal values never enter it);
  // `queue` holds the last written values the writes replace.
  virtual boost::asio::awaitable<void> on_write_flush(const std::vector<WriteItem>& writes,
                                                      const std::set<std::string>& user_written,
                                                      const WriteQueue& queue);

  // A flush the session refused: nothing was committed. `error` is the
  // session's error; its write_parts, when the session could tell, say which
  // writes went out, which failed and why. `link_lost`: the session's link
  // went down with the batch, and the cycle ends once the sink has heard it.
  virtual boost::asio::awaitable<void> on_write_failed(const std::vector<WriteItem>& writes, const IoError& error,
                                                       bool link_lost);

  // A raw memory write the session refused while its link stayed up.
  virtual boost::asio::awaitable<void> on_memory_write_failed(const MemoryWriteItem& write, const std::string& error);

  // Variables the session found by itself.
  virtual boost::asio::awaitable<void> on_variables_discovered(std::vector<Variable> variables);

  // The cycle's poll results; `first` only in the engine's first call.
  virtual boost::asio::awaitable<void> on_values(const std::vector<PollValue>& values, bool first) = 0;

  // The session's poll blocks and memory areas of this cycle.
  virtual boost::asio::awaitable<void> on_snapshots(std::vector<PollRequestBlock> blocks,
                                                    std::vector<MemoryArea> areas);

  // The statistics after this cycle.
  virtual boost::asio::awaitable<void> on_stats(const PollStats& stats, EDelivery delivery,
                                                std::chrono::nanoseconds poll_period);
};

// How a cycle ended when it did not fail.
enum class CycleEnd : std::uint8_t { Completed, Stopped };

// Texts of a failed cycle.
inline constexpr const char* kWriteFailed = "write failed";
inline constexpr const char* kMemoryWriteFailed = "memory write failed";
inline constexpr const char* kConnectionLost = "connection lost";

// Quiet time and longest wait of an Event session that names none of its own.
inline constexpr double kDefaultQuietMs = 10.0;
inline constexpr double kDefaultMaxWaitMs = 1000.0;

class SessionEngine {
 public:
  // Asks the session for its delivery (and, for Event, its write debounce)
  // and reads the clock once: signal time is measured from that reading.
  SessionEngine(const ProtocolSession& session, std::chrono::nanoseconds poll_period,
                std::optional<SignalProgram> signal_program, const Clock& clock);

  // One cycle. Success (Completed, or Stopped when `stop` fired during one
  // of its waits or before it began), or one of the error texts above.
  boost::asio::awaitable<std::expected<CycleEnd, std::string>> run_cycle(ProtocolSession& session, const Clock& clock,
                                                                         EventSink& sink, WriteSource& source,
                                                                         const StopSignal& stop);

  // Cycles until `stop` fires (success) or a cycle fails (its error text);
  // either way the session's end() runs before the result is given.
  boost::asio::awaitable<std::expected<void, std::string>> run(ProtocolSession& session, const Clock& clock,
                                                               EventSink& sink, WriteSource& source,
                                                               const StopSignal& stop);

  const WriteScheduler& scheduler() const { return scheduler_; }
  const WriteQueue& queue() const { return queue_; }
  bool event_driven() const { return event_driven_; }
  bool first_cycle() const { return first_cycle_; }

 private:
  // A cycle's steps, each followed by a look at `stop`; the caller races them
  // against it, so that a stop cancels the step in progress.
  boost::asio::awaitable<std::expected<CycleEnd, std::string>> cycle(ProtocolSession& session, const Clock& clock,
                                                                     EventSink& sink, WriteSource& source,
                                                                     const StopSignal& stop);
  boost::asio::awaitable<std::expected<CycleEnd, std::string>> cycles(ProtocolSession& session, const Clock& clock,
                                                                      EventSink& sink, WriteSource& source,
                                                                      const StopSignal& stop);

  WriteScheduler scheduler_;
  std::optional<SignalProgram> signal_program_;
  std::chrono::nanoseconds poll_period_;
  WriteQueue queue_;
  std::set<std::string> user_written_;
  double signal_origin_ms_ = 0.0;
  bool event_driven_ = false;
  bool first_cycle_ = true;
};

}  // namespace korvidane::core
