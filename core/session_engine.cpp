#include "core/session_engine.hpp"

#include "core/memory_view.hpp"
#include "core/signal_eval.hpp"

namespace korvidane::core {

namespace asio = boost::asio;

asio::awaitable<std::vector<MemoryWriteItem>> WriteSource::take_memory_writes() {
  co_return std::vector<MemoryWriteItem>{};
}

asio::awaitable<void> EventSink::on_write_flush(const std::vector<WriteItem>&, const std::set<std::string>&,
                                                const WriteQueue&) {
  co_return;
}

asio::awaitable<void> EventSink::on_write_failed(const std::vector<WriteItem>&, const IoError&, bool) { co_return; }

asio::awaitable<void> EventSink::on_memory_write_failed(const MemoryWriteItem&, const std::string&) { co_return; }

asio::awaitable<void> EventSink::on_variables_discovered(std::vector<Variable>) { co_return; }

asio::awaitable<void> EventSink::on_snapshots(std::vector<PollRequestBlock>, std::vector<MemoryArea>) { co_return; }

asio::awaitable<void> EventSink::on_stats(const PollStats&, EDelivery, std::chrono::nanoseconds) { co_return; }

namespace {

WriteScheduler scheduler_for(const ProtocolSession& session) {
  if (session.delivery() != EDelivery::Event) return WriteScheduler::every_cycle();
  if (auto own = session.write_debounce()) return WriteScheduler::debounced(own->first, own->second);
  return WriteScheduler::debounced(kDefaultQuietMs, kDefaultMaxWaitMs);
}

}  // namespace

SessionEngine::SessionEngine(const ProtocolSession& session, std::chrono::nanoseconds poll_period,
                             std::optional<SignalProgram> signal_program, const Clock& clock)
    : scheduler_(scheduler_for(session)),
      signal_program_(std::move(signal_program)),
      poll_period_(poll_period),
      signal_origin_ms_(clock.now_ms()),
      event_driven_(session.delivery() == EDelivery::Event) {}

asio::awaitable<std::expected<CycleEnd, std::string>> SessionEngine::cycle(ProtocolSession& session, const Clock& clock,
                                                                           EventSink& sink, WriteSource& source,
                                                                           const StopSignal& stop) {
  const std::expected<CycleEnd, std::string> stopped{CycleEnd::Stopped};
  if (stop.fired()) co_return stopped;

  // Sessions that deliver events wait inside their poll; the rest are paced.
  if (!event_driven_) {
    co_await clock.sleep(poll_period_);
    if (stop.fired()) co_return stopped;
  }

  // One clock reading serves the whole cycle.
  const double now = clock.now_ms();

  // The host's writes.
  auto writes = co_await source.take_writes();
  if (stop.fired()) co_return stopped;
  bool queued = !writes.empty();
  for (auto& write : writes) {
    user_written_.insert(write.name);
    queue_.set(write.name, std::move(write.value));
  }

  // Signal values go in after the host's writes, so they win for the same
  // variable; their names never count as written by the user.
  if (signal_program_) {
    auto values = sample(*signal_program_, (now - signal_origin_ms_) / 1000.0);
    queued = queued || !values.empty();
    for (auto& [name, value] : values) queue_.set(name, std::move(value));
  }

  if (queued) scheduler_.on_set(now);

  // Flush, when the scheduler allows. An empty delta still resets it.
  if (queue_.has_pending() && scheduler_.should_flush(now)) {
    auto delta = queue_.take_delta();
    if (!delta.empty()) {
      co_await sink.on_write_flush(delta, user_written_, queue_);
      if (stop.fired()) co_return stopped;
      auto written = co_await session.write_pending(delta);
      if (stop.fired()) co_return stopped;
      if (written) {
        queue_.commit(delta);
      } else {
        // The writes are dropped, but the host hears what became of them,
        // also when the link went down with them.
        // (The error is named: g++ 12 mishandles temporaries inside co_await.)
        const IoError why = written.error();
        const bool link_lost = !session.is_ok();
        co_await sink.on_write_failed(delta, why, link_lost);
        if (stop.fired()) co_return stopped;
        if (link_lost) co_return std::unexpected(std::string(kWriteFailed));
      }
    }
    user_written_.clear();
    scheduler_.on_flushed();
  }

  // Raw memory writes, one after another.
  auto memory_writes = co_await source.take_memory_writes();
  if (stop.fired()) co_return stopped;
  for (const auto& item : memory_writes) {
    auto written = co_await session.write_memory(item.area_index, item.offset, item.bytes);
    if (stop.fired()) co_return stopped;
    if (!written) {
      if (!session.is_ok()) co_return std::unexpected(std::string(kMemoryWriteFailed));
      const std::string why = written.error().display();
      co_await sink.on_memory_write_failed(item, why);
      if (stop.fired()) co_return stopped;
    }
  }

  // Poll; single failures travel inside the values.
  auto values = co_await session.poll();
  if (stop.fired()) co_return stopped;

  if (auto discovered = session.take_discovered_variables()) {
    co_await sink.on_variables_discovered(std::move(*discovered));
    if (stop.fired()) co_return stopped;
  }

  // The cycle's values, then its snapshots, then its statistics.
  co_await sink.on_values(values, first_cycle_);
  first_cycle_ = false;
  if (stop.fired()) co_return stopped;
  // (Named: g++ 12 destroys some temporaries of a co_await expression twice.)
  auto blocks = session.poll_blocks();
  auto areas = session.memory_blocks();
  co_await sink.on_snapshots(std::move(blocks), std::move(areas));
  if (stop.fired()) co_return stopped;
  co_await sink.on_stats(session.poll_stats(), session.delivery(), poll_period_);
  if (stop.fired()) co_return stopped;
  session.reuse_values(std::move(values));

  // A lost link shows only here, after every sink operation of the cycle.
  if (!session.is_ok()) co_return std::unexpected(std::string(kConnectionLost));
  co_return CycleEnd::Completed;
}

asio::awaitable<std::expected<CycleEnd, std::string>> SessionEngine::run_cycle(ProtocolSession& session,
                                                                               const Clock& clock, EventSink& sink,
                                                                               WriteSource& source,
                                                                               const StopSignal& stop) {
  auto cycle_end = co_await until_stopped(stop, cycle(session, clock, sink, source, stop));
  if (!cycle_end) co_return CycleEnd::Stopped;
  co_return std::move(*cycle_end);
}

asio::awaitable<std::expected<CycleEnd, std::string>> SessionEngine::cycles(ProtocolSession& session,
                                                                            const Clock& clock, EventSink& sink,
                                                                            WriteSource& source,
                                                                            const StopSignal& stop) {
  for (;;) {
    auto cycle_end = co_await cycle(session, clock, sink, source, stop);
    if (!cycle_end || *cycle_end == CycleEnd::Stopped) co_return cycle_end;
  }
}

asio::awaitable<std::expected<void, std::string>> SessionEngine::run(ProtocolSession& session, const Clock& clock,
                                                                     EventSink& sink, WriteSource& source,
                                                                     const StopSignal& stop) {
  // One race against the stop for all cycles: an idle cycle then costs its
  // waits alone.
  auto ended = co_await until_stopped(stop, cycles(session, clock, sink, source, stop));
  co_await session.end();
  if (ended && !*ended) co_return std::unexpected(std::move(ended->error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace korvidane::core
