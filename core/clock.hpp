#pragma once
// The session engine's time source, supplied by its host.
#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace korvidane::core {

// The monotonic clock as one integer, for "last used" stamps that are kept in an
// atomic and only compared with each other.
inline std::int64_t steady_ticks() noexcept { return std::chrono::steady_clock::now().time_since_epoch().count(); }

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an origin of the host's choosing; only differences of
  // readings are used.
  virtual double now_ms() const = 0;
  // An asynchronous wait of `duration` on the awaiting coroutine's executor;
  // honours terminal cancellation.
  virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) const = 0;
};

// The host's clock: the monotonic clock from construction, slept with an Asio
// timer.
class SteadyClock final : public Clock {
 public:
  SteadyClock();
  double now_ms() const override;
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) const override;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace korvidane::core
