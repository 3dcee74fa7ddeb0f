#pragma once
// An asynchronous mutex for coroutines, held across co_await: one link's reads
// and writes, one start or stop of a live session, one playback control, one
// apply of the MCP server's settings. It needs no executor of its own: a waiter
// resumes on the executor it waits on, so a mutex can be a member of a link or
// a process-wide object alike, and coroutines on any executor or thread may
// share it.
//
// `lock` yields a guard that releases the mutex when it is dropped (when the
// coroutine holding it ends, throws, or has its frame destroyed unfinished). A
// wait for the lock honours terminal cancellation: `lock` then yields an empty
// guard (cheap for links raced against a stop), `lock_or_throw` throws
// operation_aborted (for code that unwinds on cancellation).

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/stop_signal.hpp"

namespace korvidane::core {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    explicit operator bool() const { return owner_ != nullptr; }
    void release() {
      if (owner_ != nullptr) {
        owner_->unlock();
        owner_ = nullptr;
      }
    }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits for the lock. An empty guard means the wait was cancelled.
  boost::asio::awaitable<Guard> lock() {
    std::unique_lock lock(mutex_);
    Turn turn{this, next_++};
    while (serving_ != turn.ticket) {
      // The wait releases `lock`; a wake-up only says the turn moved on, so look again.
      const bool woken = co_await waiters_.wait_or_cancel(lock);
      if (!woken) co_return Guard{};  // the turn is given up with the frame
      lock.lock();
    }
    turn.taken = true;
    co_return Guard{this};
  }

  /// Waits for the lock; a cancelled wait throws operation_aborted.
  boost::asio::awaitable<Guard> lock_or_throw() {
    Guard guard = co_await lock();
    if (!guard) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return guard;
  }

 private:
  // A drawn ticket that has not become the lock yet. When its wait ends without
  // the lock (cancelled, or the frame destroyed while waiting), the ticket is
  // given up, and the lock passed on should its turn have come meanwhile.
  struct Turn {
    AsyncMutex* owner;
    std::uint64_t ticket;
    bool taken = false;
    Turn(AsyncMutex* o, std::uint64_t t) : owner(o), ticket(t) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (!taken) owner->give_up(ticket);
    }
  };

  void give_up(std::uint64_t ticket) {
    bool passed = false;
    {
      std::lock_guard lock(mutex_);
      if (serving_ == ticket) {
        advance();
        passed = true;
      } else {
        abandoned_.insert(ticket);
      }
    }
    if (passed) waiters_.wake_all();
  }

  void unlock() {
    {
      std::lock_guard lock(mutex_);
      advance();
    }
    waiters_.wake_all();
  }

  // Gives the turn to the next ticket still waiting. Call with mutex_ held.
  void advance() {
    ++serving_;
    while (!abandoned_.empty() && *abandoned_.begin() == serving_) {
      abandoned_.erase(abandoned_.begin());
      ++serving_;
    }
  }

  // Turns go by ticket, first come first served: the holder hands the lock to
  // the longest waiter, so a coroutine that locks again at once (a reader
  // looping on its link) cannot take it back from one waiting to write.
  std::mutex mutex_;
  std::uint64_t next_ = 0;             // the ticket the next lock draws
  std::uint64_t serving_ = 0;          // the ticket that holds the lock (free when equal to next_)
  std::set<std::uint64_t> abandoned_;  // tickets whose waits were cancelled before their turn
  WaitList waiters_;
};

}  // namespace korvidane::core
