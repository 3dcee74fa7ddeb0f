/*
 * Runs one read cycle: a due keep-alive, a read of what has already arrived, one longer wait if
 * that brought nothing, then follow-up reads. Each outcome goes through apply into the cache. A
 * failure clears ok, which skips the remaining reads and marks the cycle in the stats.
 */
#include "core/event_pump.hpp"

namespace korvidane::core {

boost::asio::awaitable<std::expected<void, IoError>> MessageSource::keepalive() {
  co_return std::expected<void, IoError>{};
}

boost::asio::awaitable<std::vector<PollValue>> EventPump::pump_once(MessageSource& source, EventCache& cache,
                                                                    PollStats& stats,
                                                                    std::chrono::milliseconds first_wait,
                                                                    std::chrono::milliseconds follow_wait) {
  const auto start = std::chrono::steady_clock::now();
  source.begin_cycle();
  bool ok = true;
  bool pinged = false;
  std::uint64_t messages = 0;
  std::size_t bytes = 0;

  auto apply = [&](const ReadOutcome& outcome) {
    for (const auto& [name, value] : outcome.updates) cache.set(name, value);
    messages += outcome.messages;
    bytes += outcome.bytes;
    // Activity without updates still counts, so a message that has arrived only in part keeps the
    // cycle reading.
    return !outcome.updates.empty() || outcome.activity;
  };

  if (source.keepalive_due()) {
    pinged = true;
    auto sent = co_await source.keepalive();
    if (!sent) ok = false;
  }
  if (ok) {
    auto first = co_await source.read_messages(std::chrono::milliseconds(0));
    if (!first) {
      ok = false;
    } else {
      bool more = apply(*first);
      if (!more) {
        auto waited = co_await source.read_messages(first_wait);
        if (!waited)
          ok = false;
        else
          more = apply(*waited);
      }
      // The clock starts after the first wait, so a slow first message does not use up the follow
      // time. It is tested only between reads, so the last read can run past it by up to
      // follow_wait.
      const auto follow_end = std::chrono::steady_clock::now() + kCycleFollowTime;
      while (ok && more && bytes < kCycleReadBytes && std::chrono::steady_clock::now() < follow_end) {
        auto next = co_await source.read_messages(follow_wait);
        if (!next)
          ok = false;
        else
          more = apply(*next);
      }
    }
  }

  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  stats.advance_read(ms, ok);
  // Updates applied before a failure stay in the cache, yet a failed cycle reports zero messages.
  stats.advance_event_poll(ok ? messages : 0);
  if (ok && pinged) stats.advance_keepalive();
  co_return cache.snapshot();
}

}  // namespace korvidane::core
