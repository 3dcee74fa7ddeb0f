#pragma once
// The bridge between an asynchronous link object and the one dedicated thread that
// owns a blocking library handle (the SSH session, the packet-capture handle).
//
// The two sides meet only in two bounded queues and a few shared flags:
//  - rx: worker → link. The worker offers without ever waiting; a full queue or a
//    released link ends the worker.
//  - tx: link → worker. Writers wait while it is full; the worker takes without
//    waiting.
// When the worker ends it closes both queues: a waiting reader wakes up, and
// waiting and later writes fail.
//
// Include only from .cpp files: it pulls in Asio.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/ether/link_queue.hpp"
#include "core/comm.hpp"
#include "core/errors.hpp"
#include "core/wire.hpp"

namespace korvidane::comm::ether {

using core::Bytes;

template <class RxItem, class TxItem>
class WorkerLink {
 public:
  enum class Offer { Queued, Full, Gone };
  enum class Take { Item, Empty, Gone };

  WorkerLink(std::size_t rx_capacity, std::size_t tx_capacity)
      : rx(std::make_shared<LinkQueue<RxItem>>(rx_capacity)), tx(std::make_shared<LinkQueue<TxItem>>(tx_capacity)) {}

  std::shared_ptr<LinkQueue<RxItem>> rx;
  std::shared_ptr<LinkQueue<TxItem>> tx;

  // True from open until the link ends; written false by close, by the worker, and
  // by a reader that finds the worker gone. Never set again.
  std::atomic<bool> connected{true};
  // Set by close: later reads yield 0 even when data is still queued.
  std::atomic<bool> closed_by_user{false};
  // Set by the worker when the peer ended its data in order: what is still queued
  // is delivered before reads yield 0, as a socket delivers the bytes before a FIN.
  std::atomic<bool> peer_finished{false};
  // Set when the link object is released: the worker ends at its next take.
  std::atomic<bool> link_dropped{false};

  // ---- worker side (never waits) ----

  Offer offer(RxItem item) {
    if (link_dropped.load()) return Offer::Gone;
    switch (rx->try_push(item)) {
      case LinkQueue<RxItem>::Push::Queued: return Offer::Queued;
      case LinkQueue<RxItem>::Push::Full: return Offer::Full;
      default: return Offer::Gone;
    }
  }

  Take take(TxItem& out) {
    if (tx->try_pop(out)) return Take::Item;
    return link_dropped.load() ? Take::Gone : Take::Empty;
  }

  // Called once when the worker's loop has ended.
  void worker_finished() {
    connected.store(false);
    tx->close();
    rx->close();
  }

  // Called last, once the worker has released its library handle.
  void signal_done() {
    {
      std::lock_guard lock(done_mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
  }

  // ---- link side ----

  // Marks the link released and waits a bounded time for the worker to end, so
  // that the library handle is normally gone when the link object is.
  void drop_and_wait(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    link_dropped.store(true);
    std::unique_lock lock(done_mutex_);
    done_cv_.wait_for(lock, limit, [&] { return done_; });
  }

  bool worker_done() const {
    std::lock_guard lock(done_mutex_);
    return done_;
  }

  // Whether a reader may still consume queued data after the flag went false.
  bool drain_allowed() const { return peer_finished.load() && !closed_by_user.load(); }

 private:
  mutable std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

using StreamLink = WorkerLink<Bytes, Bytes>;

// The byte stream over a worker link, shared by the SSH channel and the raw
// Ethernet stream. Reads are served from the bytes left over by the last payload,
// then from the queue; writes only queue.
class WorkerStream final : public core::Comm {
 public:
  // `read_closed`: the error of a read that the worker's end woke up;
  // `write_closed`: the error of a write after the worker ended.
  WorkerStream(std::shared_ptr<StreamLink> link, std::string read_closed, std::string write_closed)
      : link_(std::move(link)), read_closed_(std::move(read_closed)), write_closed_(std::move(write_closed)) {}

  ~WorkerStream() override { link_->drop_and_wait(); }

  boost::asio::awaitable<std::expected<std::size_t, core::CommError>> read(std::span<std::uint8_t> buffer) override {
    if (!link_->connected.load() && !link_->drain_allowed()) co_return 0;
    if (std::size_t n = take_pending(buffer); n > 0) co_return n;
    for (;;) {
      Bytes payload;
      // The worker closes the queue after its last offer: only a queue seen
      // closed before the pop has nothing more to come.
      bool ended = link_->rx->closed();
      if (!link_->rx->try_pop(payload)) {
        if (ended) {
          if (link_->drain_allowed() || link_->closed_by_user.load()) co_return 0;
          link_->connected.store(false);
          co_return std::unexpected(core::CommError::io(read_closed_));
        }
        co_await link_->rx->async_wait_readable(boost::asio::use_awaitable);
        continue;
      }
      if (link_->closed_by_user.load()) co_return 0;
      if (payload.empty()) {
        link_->connected.store(false);
        co_return 0;
      }
      std::size_t n = std::min(buffer.size(), payload.size());
      std::memcpy(buffer.data(), payload.data(), n);
      if (n < payload.size()) {
        std::lock_guard lock(pending_mutex_);
        pending_.insert(pending_.end(), payload.begin() + static_cast<std::ptrdiff_t>(n), payload.end());
      }
      co_return n;
    }
  }

  boost::asio::awaitable<std::expected<void, core::CommError>> write(std::span<const std::uint8_t> data) override {
    Bytes payload(data.begin(), data.end());
    for (;;) {
      switch (link_->tx->try_push(payload)) {
        case LinkQueue<Bytes>::Push::Queued: co_return std::expected<void, core::CommError>{};
        case LinkQueue<Bytes>::Push::Closed: co_return std::unexpected(core::CommError::io(write_closed_));
        case LinkQueue<Bytes>::Push::Full: break;
      }
      co_await link_->tx->async_wait_writable(boost::asio::use_awaitable);
    }
  }

  bool is_ok() const override { return link_->connected.load(); }

  void close() override {
    link_->closed_by_user.store(true);
    link_->connected.store(false);
  }

 private:
  std::size_t take_pending(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(pending_mutex_);
    std::size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  std::shared_ptr<StreamLink> link_;
  std::string read_closed_;
  std::string write_closed_;
  std::mutex pending_mutex_;
  std::deque<std::uint8_t> pending_;
};

// Runs blocking work on a thread of its own and awaits its result without holding
// an executor thread. If the awaiting coroutine is abandoned, the work still runs
// to its end and its result is released on that thread. `on_failure` turns an
// escaped exception into a result.
template <class T, class Fn, class OnFailure>
boost::asio::awaitable<T> run_blocking(Fn fn, OnFailure on_failure) {
  struct Slot {
    std::mutex mutex;
    std::optional<T> result;
  };
  auto slot = std::make_shared<Slot>();
  auto done = std::make_shared<LinkQueue<bool>>(1);
  std::thread([slot, done, fn = std::move(fn), on_failure = std::move(on_failure)]() mutable {
    std::optional<T> result;
    try {
      result.emplace(fn());
    } catch (const std::exception& e) {
      result.emplace(on_failure(std::string(e.what())));
    } catch (...) {
      result.emplace(on_failure(std::string("blocking task failed")));
    }
    {
      std::lock_guard lock(slot->mutex);
      slot->result = std::move(result);
    }
    done->close();
  }).detach();
  co_await done->async_wait_readable(boost::asio::use_awaitable);
  std::lock_guard lock(slot->mutex);
  co_return std::move(*slot->result);
}

}  // namespace korvidane::comm::ether
