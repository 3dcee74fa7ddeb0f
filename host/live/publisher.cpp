// The host's side of the session engine: the write source over the application
// state's queues, and the run of a session with the host's sink.

#include "host/live/publisher.hpp"

#include "core/json.hpp"
#include "host/app_state.hpp"
#include "host/live/host_sink.hpp"

namespace korvidane::host {

core::OrderedJson to_ordered_json(const ConnectionStats& s) {
  core::OrderedJson out = core::OrderedJson::object();
  out["readTime"] = core::to_ordered_json(s.readTime);
  out["writeTime"] = core::to_ordered_json(s.writeTime);
  out["readQuality"] = core::to_ordered_json(s.readQuality);
  out["writeQuality"] = core::to_ordered_json(s.writeQuality);
  out["missedCount"] = s.missedCount;
  out["lostCount"] = s.lostCount;
  out["lossRate"] = s.lossRate;
  out["readUsage"] = s.readUsage;
  out["pollPeriodMs"] = s.pollPeriodMs;
  out["connectedSinceMs"] = s.connectedSinceMs;
  out["delivery"] = std::string(core::delivery_name(s.delivery));
  out["event"] = core::to_ordered_json(s.event);
  out["lastMessageMs"] = s.lastMessageMs;
  return out;
}

// The queue is swapped for an empty one under its lock, so the conversion below runs without
// holding it and writes queued meanwhile wait for the next call. Order is kept, and an empty queue
// gives an empty vector.
boost::asio::awaitable<std::vector<core::WriteItem>> HostWriteSource::take_writes() {
  auto queued = ctx_.state->live.pending_writes.take();
  std::vector<core::WriteItem> out;
  out.reserve(queued.size());
  for (auto& [name, value] : queued) out.push_back(core::WriteItem{std::move(name), std::move(value)});
  co_return out;
}

// These entries need no conversion, so the queue's content is handed over as taken.
boost::asio::awaitable<std::vector<core::MemoryWriteItem>> HostWriteSource::take_memory_writes() {
  co_return ctx_.state->live.pending_memory_writes.take();
}

// The session is held by reference across every suspension, so the caller must keep it alive until
// this coroutine ends. The clock, engine, sink and source live in the coroutine's own frame for
// the whole run.
boost::asio::awaitable<std::expected<void, std::string>> run_session_engine(
    std::chrono::nanoseconds poll_period, HostContext ctx, core::ProtocolSession& session, core::StopSignal stop,
    std::optional<core::SignalProgram> signal_program) {
  core::SteadyClock clock;
  core::SessionEngine engine(session, poll_period, std::move(signal_program), clock);
  HostSink sink(ctx);
  HostWriteSource source(ctx);
  auto ran = co_await engine.run(session, clock, sink, source, stop);
  // Reached whether the run succeeded or returned an error text, since the result is only passed
  // on afterwards; an exception from the run would skip it.
  sink.finish(engine.queue());
  co_return ran;
}

}  // namespace korvidane::host
