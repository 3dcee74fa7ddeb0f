#pragma once
// The bounds both WebSocket transports keep: how long an opening handshake may take,
// how large a message may be, and how many bytes of unfinished messages all clients
// of one server may hold together.

#include <atomic>
#include <chrono>
#include <cstddef>

namespace korvidane::comm::ws {

/// How long an opening handshake may take, on either side; past it the connection
/// is dropped (server) or the open fails (client).
inline constexpr std::chrono::seconds kHandshakeLimit{10};

/// The largest message a link takes when its driver names no limit of its own.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

/// The bytes all clients of one server may hold in messages still arriving. A client
/// whose message would need more is dropped, so that many clients each sending a
/// message just under the limit cannot take the host's memory.
inline constexpr std::size_t kServerMessageBudget = 64u << 20;

/// A byte budget shared by the links of one server, taken from and given back by
/// their reads on whatever loop each runs.
class MessageBudget {
 public:
  explicit MessageBudget(std::size_t total) : total_(total) {}

  /// Takes `n` bytes; false, taking nothing, when fewer are left.
  bool take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > total_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  std::size_t total() const { return total_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace korvidane::comm::ws
