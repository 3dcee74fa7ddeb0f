#include "core/stop_signal.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/bound_race.hpp"

namespace korvidane::core {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

struct WaitListState;

// The waits pending on one execution context. A waiter's handler owns its
// coroutine, and the coroutine often owns the list it waits on (a client
// holding the stop signal of the server that holds the client): no one would
// ever wake or destroy it once its context stops running. So, like the
// context's own pending operations, the waits still pending when the context
// shuts down are destroyed then, which destroys their coroutines.
struct PendingWaits {
  struct Key {
    const WaitListState* list;
    std::uint64_t id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<const void*>()(k.list) ^ (std::hash<std::uint64_t>()(k.id) * 0x9e3779b97f4a7c15ULL);
    }
  };
  std::mutex mutex;
  bool shut = false;
  std::unordered_map<Key, std::weak_ptr<WaitListState>, KeyHash> waits;

  // False once the context has shut down: the wait is then not tracked.
  bool add(const std::shared_ptr<WaitListState>& list, std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (shut) return false;
    waits.insert_or_assign(Key{list.get(), id}, list);
    return true;
  }
  void remove(const WaitListState* list, std::uint64_t id) {
    std::lock_guard lock(mutex);
    waits.erase(Key{list, id});
  }
};

class PendingWaitsService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PendingWaitsService(asio::execution_context& context)
      : service(context), pending_(std::make_shared<PendingWaits>()) {}
  const std::shared_ptr<PendingWaits>& pending() const { return pending_; }

 private:
  void shutdown() override;
  std::shared_ptr<PendingWaits> pending_;
};

struct WaitListState {
  // A waiting coroutine's completion handler, type-erased by hand: Asio
  // 1.81's any_completion_handler installs its own cancellation handler in
  // the slot and its move assignment re-wraps, both of which clash with the
  // slot handler installed here.
  struct Handler {
    virtual ~Handler() = default;
    virtual void call(error_code ec) = 0;
  };
  template <class H>
  struct HandlerOf final : Handler {
    explicit HandlerOf(H h) : handler(std::move(h)) {}
    void call(error_code ec) override { std::move(handler)(ec); }
    H handler;
  };

  struct Waiter {
    asio::any_io_executor executor;
    std::unique_ptr<Handler> handler;
    std::weak_ptr<PendingWaits> pending;  // of the executor's context, when tracked there
  };

  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Waiter> waiters;

  ~WaitListState() {
    for (const auto& [id, waiter] : waiters) untrack(id, waiter);
  }

  // Forgets a waiter taken out of `waiters` in the pending waits of its context.
  void untrack(std::uint64_t id, const Waiter& waiter) const {
    if (auto pending = waiter.pending.lock()) pending->remove(this, id);
  }

  // Resumes a waiter through its own executor, never inline: wakers may hold
  // their own locks and run on any thread.
  static void complete(Waiter waiter, error_code ec) {
    auto executor = waiter.executor;
    asio::post(executor, [handler = std::move(waiter.handler), ec]() mutable { handler->call(ec); });
  }
};

void PendingWaitsService::shutdown() {
  decltype(PendingWaits::waits) waits;
  {
    std::lock_guard lock(pending_->mutex);
    pending_->shut = true;
    waits.swap(pending_->waits);
  }
  // Handlers are destroyed outside every lock: their coroutines' destructors may
  // wake or drop other lists, this one included.
  std::vector<std::unique_ptr<WaitListState::Handler>> dropped;
  for (auto& [key, weak] : waits) {
    auto list = weak.lock();
    if (!list) continue;
    std::lock_guard lock(list->mutex);
    auto it = list->waiters.find(key.id);
    if (it == list->waiters.end()) continue;  // woken or cancelled meanwhile
    dropped.push_back(std::move(it->second.handler));
    list->waiters.erase(it);
  }
  dropped.clear();
}

// One race of an operation against a stop signal: the operation runs bound to
// `signal`, which the stop (or a cancellation of the racing coroutine) emits
// on the race's own executor.
struct StopRace : BoundRace {
  explicit StopRace(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  bool stopped = false;  // the stop reached the operation (on `executor` only)
};

struct StopState {
  std::mutex mutex;  // orders fire() against registration
  std::atomic<bool> fired{false};
  WaitList waiters;
  std::vector<std::shared_ptr<StopRace>> races;  // pending races, under `mutex`
};

}  // namespace detail

WaitList::WaitList() : state_(std::make_shared<detail::WaitListState>()) {}

namespace {

// Registers the awaiting coroutine, then releases the caller's lock. Both
// happen under the list's own mutex, which wake_all needs too: a waker that
// runs between them (one that released the caller's lock before waking) would
// otherwise resume the coroutine on another thread while this one still holds
// or releases the caller's lock for it. Kept as a named object: g++ 12
// destroys a lambda temporary inside a co_await expression twice.
struct WaitInitiation {
  std::shared_ptr<detail::WaitListState> state;
  std::unique_lock<std::mutex>* lock;

  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    const auto& pending =
        asio::use_service<detail::PendingWaitsService>(asio::query(executor, asio::execution::context)).pending();
    std::lock_guard inner(state->mutex);
    const std::uint64_t id = state->next_id++;
    std::weak_ptr<detail::PendingWaits> tracked;
    if (pending->add(state, id)) tracked = pending;
    state->waiters.emplace(
        id, detail::WaitListState::Waiter{
                executor, std::make_unique<detail::WaitListState::HandlerOf<Handler>>(std::move(handler)),
                std::move(tracked)});
    if (slot.is_connected()) {
      slot.assign([state = state, id](asio::cancellation_type) {
        detail::WaitListState::Waiter taken;
        {
          std::lock_guard guard(state->mutex);
          auto it = state->waiters.find(id);
          if (it == state->waiters.end()) return;  // already woken
          taken = std::move(it->second);
          state->waiters.erase(it);
        }
        state->untrack(id, taken);
        detail::WaitListState::complete(std::move(taken), asio::error::operation_aborted);
      });
    }
    lock->unlock();
  }
};

}  // namespace

asio::awaitable<bool> WaitList::wait_or_cancel(std::unique_lock<std::mutex>& lock) {
  WaitInitiation initiation{state_, &lock};
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(initiation, token);
  co_return !ec;
}

asio::awaitable<void> WaitList::wait(std::unique_lock<std::mutex>& lock) {
  // (co_await kept out of the condition: g++ 12 miscompiles that shape.)
  const bool woken = co_await wait_or_cancel(lock);
  if (!woken) throw boost::system::system_error(asio::error::operation_aborted);
  co_return;
}

void WaitList::wake_all() noexcept {
  std::map<std::uint64_t, detail::WaitListState::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    woken.swap(state_->waiters);
  }
  for (auto& [id, waiter] : woken) {
    state_->untrack(id, waiter);
    detail::WaitListState::complete(std::move(waiter), {});
  }
}

bool WaitList::empty() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.empty();
}

StopSignal::StopSignal() : state_(std::make_shared<detail::StopState>()) {}

void StopSignal::fire() const noexcept {
  std::vector<std::shared_ptr<detail::StopRace>> races;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired.exchange(true)) return;
    races.swap(state_->races);
  }
  state_->waiters.wake_all();
  // Each race hears of the stop on its own executor, never inline: the
  // operation's cancellation handlers belong to that executor.
  for (auto& race : races) {
    auto executor = race->executor;
    asio::post(executor, [race = std::move(race)] {
      race->stopped = true;
      race->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

bool StopSignal::fired() const noexcept { return state_->fired.load(); }

asio::awaitable<bool> StopSignal::wait_or_cancel() const {
  auto state = state_;
  std::unique_lock lock(state->mutex);
  // The flag is checked and the waiter registered under one lock, so a fire()
  // in between cannot be missed; the flag never resets, so one wake-up does.
  if (state->fired.load()) co_return true;
  const bool woken = co_await state->waiters.wait_or_cancel(lock);
  co_return woken;
}

asio::awaitable<void> StopSignal::wait() const {
  const bool fired = co_await wait_or_cancel();
  if (!fired) throw boost::system::system_error(asio::error::operation_aborted);
  co_return;
}

namespace detail {

namespace {

// Keeps a race in its stop signal's list while the operation runs.
class RaceEntry {
 public:
  RaceEntry(std::shared_ptr<StopState> stop, std::shared_ptr<StopRace> race) : stop_(std::move(stop)), race_(race) {
    std::lock_guard lock(stop_->mutex);
    if (stop_->fired.load()) return;
    stop_->races.push_back(std::move(race));
    listed_ = true;
  }
  RaceEntry(const RaceEntry&) = delete;
  RaceEntry& operator=(const RaceEntry&) = delete;
  ~RaceEntry() {
    if (!listed_) return;
    std::lock_guard lock(stop_->mutex);
    auto& races = stop_->races;  // empty once fire() took them
    for (auto it = races.begin(); it != races.end(); ++it) {
      if (*it == race_) {
        *it = std::move(races.back());
        races.pop_back();
        break;
      }
    }
  }
  // False when the stop had already fired: the operation must not start.
  bool listed() const { return listed_; }

 private:
  std::shared_ptr<StopState> stop_;
  std::shared_ptr<StopRace> race_;
  bool listed_ = false;
};

}  // namespace

asio::awaitable<std::exception_ptr> run_bound(asio::any_io_executor executor, std::shared_ptr<BoundRace> race,
                                              asio::awaitable<void> op) {
  // A cancellation of the calling coroutine reaches the operation through the
  // same signal; the slot is cleared when that coroutine resumes.
  auto outer = co_await asio::this_coro::cancellation_state;
  if (auto slot = outer.slot(); slot.is_connected())
    slot.assign([race](asio::cancellation_type type) { race->signal.emit(type); });
  // The operation runs as a coroutine of its own only so that it can carry
  // the race's cancellation slot. (Every object is named: g++ 12 destroys
  // some temporaries of a co_await expression twice.)
  auto token = asio::bind_cancellation_slot(race->signal.slot(), asio::as_tuple(asio::use_awaitable));
  auto [error] = co_await asio::co_spawn(executor, std::move(op), token);
  // Frees the spawn's handler in the slot.
  race->signal.slot().clear();
  co_return error;
}

asio::awaitable<bool> race_stop(StopSignal stop, asio::awaitable<void> op) {
  if (stop.fired()) co_return false;
  auto race = std::make_shared<StopRace>(co_await asio::this_coro::executor);
  RaceEntry entry(stop.state_, race);
  if (!entry.listed()) co_return false;
  // Once it has ended, a stop posted meanwhile finds no handler in the slot.
  const std::exception_ptr error = co_await run_bound(race->executor, race, std::move(op));
  if (race->stopped) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace detail

}  // namespace korvidane::core
