#include "host/shell/client_loops.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "core/served_hint.hpp"

namespace korvidane::host {

namespace {

// How long a loop whose served link has just read a request keeps looking for
// more work before it sleeps. A client in a request loop sends its next
// request a few microseconds after our reply reaches it, while a thread that
// went to sleep in between needs tens of microseconds to be woken again when
// its processor idled: on a quiet machine that wake-up is most of a request's
// round trip. Looking costs one non-blocking epoll_wait and a yield per round;
// it follows only a client's request (a session's timer or any other work lets
// the loop sleep at once), and at most half the loops look at a time.
constexpr auto kLinger = std::chrono::microseconds(50);
// A yield that took longer than this gave the processor to a thread that ran
// for a whole time slice: every core is busy, so a thread that looks only
// loses its turn, while one that sleeps is run first when its client's request
// wakes it. (A shorter yield often ran the client itself on this processor,
// which is what looking is for.)
constexpr auto kYieldGaveAway = std::chrono::microseconds(200);
// After a look that found nothing or lost the processor the loop sleeps at
// once for its next requests, twice as many after each such look in a row.
constexpr int kFirstBackOff = 8;
constexpr int kMaxBackOff = 4096;

// The scheduler's turn a loop thread asks for: the shortest the kernel grants.
// A loop works a few microseconds for each request it wakes for; with a turn
// this short the request's wake-up runs it before the thread that sent the
// request goes on, when both share a processor, instead of after that
// thread's own turn (about 3 ms by default). A client that sends and then looks
// once for the reply before it sleeps (snap7's sleeps 1 ms) then finds the
// reply there. The loop's share of the processor stays what it was.
constexpr std::uint64_t kTurnNs = 100'000;

// sched_setattr's argument (glibc has no wrapper), as far as its first version.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
};

// Asks for the short turn, keeping the thread's niceness; a thread under any
// other policy than the normal one is left as it is. A kernel without turns of
// a chosen length (before 6.12) ignores the length.
void take_short_turns() {
  SchedAttr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 || attr.policy != SCHED_OTHER) return;
  attr.size = sizeof attr;
  attr.flags = 0;
  attr.runtime = kTurnNs;
  syscall(SYS_sched_setattr, 0, &attr, 0);
}

void run_loop(boost::asio::io_context& io, std::atomic<std::size_t>& lingering, std::size_t max_lingering) {
  using Clock = std::chrono::steady_clock;
  take_short_turns();
  int back_off = 0;
  int skip = 0;
  while (io.run_one() != 0) {
    if (!core::take_client_active_hint()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    if (lingering.fetch_add(1, std::memory_order_relaxed) >= max_lingering) {
      lingering.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    bool found = false;
    bool gave_away = false;
    auto until = Clock::now() + kLinger;
    for (;;) {
      if (io.poll() != 0) {
        if (core::take_client_active_hint()) {
          found = true;
          until = Clock::now() + kLinger;
        }
        continue;
      }
      const auto now = Clock::now();
      if (io.stopped() || now >= until) break;
      sched_yield();
      if (Clock::now() - now > kYieldGaveAway) {
        gave_away = true;
        break;
      }
    }
    lingering.fetch_sub(1, std::memory_order_relaxed);
    if (found && !gave_away) {
      back_off = 0;
    } else {
      back_off = back_off == 0 ? kFirstBackOff : std::min(2 * back_off, kMaxBackOff);
      skip = back_off;
    }
  }
}

}  // namespace

ClientLoops::ClientLoops(std::size_t count) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    // The loop's reactor (an epoll and an eventfd) is made with its first
    // socket; make it now, so that accepting while the process is out of
    // file handles fails as an accept error instead of throwing.
    { boost::asio::ip::tcp::socket warm_up(loop->io); }
    loop->thread = std::thread(
        [io = &loop->io, this, max = std::max<std::size_t>(1, count / 2)] { run_loop(*io, lingering_, max); });
    loops_.push_back(std::move(loop));
  }
}

ClientLoops::~ClientLoops() { stop(); }

boost::asio::any_io_executor ClientLoops::next() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->io.get_executor();
}

std::vector<boost::asio::any_io_executor> ClientLoops::executors() const {
  std::vector<boost::asio::any_io_executor> out;
  out.reserve(loops_.size());
  for (const auto& loop : loops_) out.push_back(loop->io.get_executor());
  return out;
}

void ClientLoops::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_)
    if (loop->thread.joinable()) loop->thread.join();
}

void ClientLoops::shut_down() {
  stop();
  for (auto& loop : loops_) loop->io.shutdown();
}

}  // namespace korvidane::host
