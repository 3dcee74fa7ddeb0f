#pragma once
// The bounds both WebSocket transports keep: how long an opening handshake may take,
// how large a message may be, and how many bytes of unfinished messages all clients
// of one server may hold together.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

namespace korvidane::comm::ws {

/// How long an opening handshake may take, on either side; past it the connection
/// is dropped (server) or the open fails (client).
inline constexpr std::chrono::seconds kHandshakeLimit{10};

/// The largest message a link takes when its driver names no limit of its own.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

/// The bytes all clients of one server may hold in messages still arriving. Past it
/// the client holding the largest unfinished message is closed, never one because it
/// needs room: many clients each holding a message just under the limit can neither
/// take the host's memory nor keep others from sending theirs.
inline constexpr std::size_t kServerMessageBudget = 64u << 20;

/// A byte budget shared by the links of one server: each message still arriving
/// holds a share of it, raised as the message grows on whatever loop its link runs.
class MessageBudget {
 public:
  explicit MessageBudget(std::size_t total) : total_(total) {}
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  /// One message's share, from its first byte until it is whole or its link goes.
  class Share {
   public:
    /// `close` is called, under the budget's lock, when the growth of another
    /// message cuts this one: it may only hand the closing to the link's own loop.
    Share(MessageBudget& budget, std::function<void()> close) : budget_(budget), close_(std::move(close)) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

    /// Raises the share to `bytes`. Past the budget the largest shares are cut,
    /// this one last among equals, until the rest fit; false when this one is cut.
    bool raise_to(std::size_t bytes);
    bool cut() const { return cut_.load(); }
    /// What the share held when it was cut.
    std::size_t cut_at() const { return cut_at_; }

   private:
    friend class MessageBudget;
    MessageBudget& budget_;
    std::function<void()> close_;
    std::size_t asked_ = 0;  // the owner's own record of what it holds
    bool listed_ = false;    // the owner's own record
    // Under the budget's lock:
    Share* prev_ = nullptr;
    Share* next_ = nullptr;
    std::size_t held_ = 0;
    std::size_t cut_at_ = 0;  // read by the owner once cut() is true
    std::atomic<bool> cut_{false};
  };

  std::size_t total() const { return total_; }

 private:
  const std::size_t total_;
  std::mutex mutex_;
  std::size_t held_ = 0;
  Share* first_ = nullptr;
};

}  // namespace korvidane::comm::ws
