#pragma once
// A bounded queue between one blocking worker thread and coroutines.
//
// The worker side never waits (try_push, try_pop). Coroutines wait until the queue
// can be read or written; a wait only says "look again", the item itself is taken
// under the queue's lock afterwards, so a wait that is cancelled (a time-out, a
// stop signal) never takes or loses an item. Asio's own channels are not used
// here: in Boost 1.81 a cancelled receive leaves a buffered channel refusing every
// later non-waiting send.
//
// close() marks the end of the producer (or of the consumer): waits complete, and
// try_push fails from then on; items already queued can still be taken.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace korvidane::comm::ether {

template <class Item>
class LinkQueue : public std::enable_shared_from_this<LinkQueue<Item>> {
 public:
  enum class Push { Queued, Full, Closed };

  explicit LinkQueue(std::size_t capacity) : capacity_(capacity) {}

  // Moves `item` in when there is room; leaves it untouched otherwise.
  Push try_push(Item& item) {
    std::list<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Push::Closed;
      if (items_.size() >= capacity_) return Push::Full;
      items_.push_back(std::move(item));
      woken.swap(readers_);
    }
    complete_all(woken);
    return Push::Queued;
  }

  bool try_pop(Item& out) {
    std::list<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return false;
      out = std::move(items_.front());
      items_.pop_front();
      woken.swap(writers_);
    }
    complete_all(woken);
    return true;
  }

  void close() {
    std::list<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      woken.swap(readers_);
      woken.splice(woken.end(), writers_);
    }
    complete_all(woken);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Completes once an item is queued or the queue is closed.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return async_wait(true, std::forward<Token>(token));
  }
  // Completes once there is room or the queue is closed.
  template <class Token>
  auto async_wait_writable(Token&& token) {
    return async_wait(false, std::forward<Token>(token));
  }

 private:
  struct Waiter {
    std::uint64_t id = 0;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    boost::asio::any_io_executor work;  // keeps the waiter's executor from running out of work
    boost::asio::cancellation_slot slot;
  };

  bool ready(bool readable) const { return closed_ || (readable ? !items_.empty() : items_.size() < capacity_); }

  template <class Token>
  auto async_wait(bool readable, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = this->shared_from_this(), readable](auto handler) { self->start_wait(readable, std::move(handler)); },
        token);
  }

  template <class Handler>
  void start_wait(bool readable, Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::any_io_executor work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    // The type-erased handler puts a cancellation state of its own into the
    // handler's slot; the cancellation handler goes into that state's slot.
    boost::asio::any_completion_handler<void(boost::system::error_code)> erased(std::move(handler));
    auto slot = erased.get_cancellation_slot();
    std::unique_lock lock(mutex_);
    if (ready(readable)) {
      lock.unlock();
      boost::asio::post(work, [h = std::move(erased)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    std::uint64_t id = ++next_id_;
    if (slot.is_connected()) {
      std::weak_ptr<LinkQueue> weak = this->shared_from_this();
      slot.assign([weak, readable, id](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel_wait(readable, id);
      });
    }
    (readable ? readers_ : writers_).push_back(Waiter{id, std::move(erased), std::move(work), slot});
  }

  void cancel_wait(bool readable, std::uint64_t id) {
    std::list<Waiter> cancelled;
    {
      std::lock_guard lock(mutex_);
      auto& list = readable ? readers_ : writers_;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->id == id) {
          cancelled.splice(cancelled.end(), list, it);
          break;
        }
      }
    }
    complete_all(cancelled, boost::asio::error::operation_aborted);
  }

  // Completions run on each waiter's executor, never on the calling thread.
  static void complete_all(std::list<Waiter>& waiters, boost::system::error_code ec = {}) {
    for (auto& w : waiters) {
      auto work = w.work;
      boost::asio::post(work, [w = std::move(w), ec]() mutable {
        if (w.slot.is_connected()) w.slot.clear();
        std::move(w.handler)(ec);
      });
    }
  }

  mutable std::mutex mutex_;
  std::deque<Item> items_;
  std::size_t capacity_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::list<Waiter> readers_;
  std::list<Waiter> writers_;
};

}  // namespace korvidane::comm::ether
