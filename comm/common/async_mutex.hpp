#pragma once
// An asynchronous mutex for coroutines: a channel with room for one token. Locking
// sends the token (waiting while another holder's token fills the channel), unlocking
// takes it out again. Waiting for the lock can be cancelled like any Asio operation;
// the guard releases the lock when the coroutine that holds it ends or is dropped.

#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvidane::comm::tcp {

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

  explicit AsyncMutex(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

  /// Waits for the lock. An empty guard means the wait was cancelled.
  boost::asio::awaitable<Guard> lock() {
    // Free: take it at once, without a round through the executor.
    if (channel_.try_send(boost::system::error_code{})) co_return Guard{this};
    auto [ec] =
        co_await channel_.async_send(boost::system::error_code{}, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Guard{};
    co_return Guard{this};
  }

 private:
  void unlock() {
    channel_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace korvidane::comm::tcp
