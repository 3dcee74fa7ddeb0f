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

#include <mutex>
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
    while (held_) {
      // The wait releases `lock`; a wake-up only says the holder left, so look again.
      const bool woken = co_await waiters_.wait_or_cancel(lock);
      if (!woken) co_return Guard{};
      lock.lock();
    }
    held_ = true;
    co_return Guard{this};
  }

  /// Waits for the lock; a cancelled wait throws operation_aborted.
  boost::asio::awaitable<Guard> lock_or_throw() {
    Guard guard = co_await lock();
    if (!guard) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return guard;
  }

 private:
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    waiters_.wake_all();
  }

  std::mutex mutex_;
  bool held_ = false;
  WaitList waiters_;
};

}  // namespace korvidane::core
