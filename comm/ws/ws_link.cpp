#include "comm/ws/ws_link.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/error.hpp>

#include "comm/common/link_state.hpp"
#include "core/async_mutex.hpp"
#include "core/long_task.hpp"

namespace korvidane::comm::ws {

namespace {

constexpr const char* kCancelled = comm::kCancelledText;
using comm::cancelled;

// How much room a read asks for where it does not know what comes (a message's or a
// frame's start), as Beast's own reads do, and at most within a frame, so that memory
// grows with the bytes that came rather than with what a frame header announces.
constexpr std::size_t kFirstRead = 1536;
constexpr std::size_t kReadStep = 64u << 10;

// What one message read hands over: the layer's error (none, closed, or a failure),
// a failure of our own (the server's budget cut this message) and the message's bytes.
struct ReadOutcome {
  boost::system::error_code ec;
  std::string failure;
  std::vector<std::uint8_t> message;
};

// The WebSocket connection and what a read in progress hands over. Shared with the
// background read below, so that it outlives a CommWs released while a read is pending.
struct WsState {
  WsState(WsStream stream, std::shared_ptr<MessageBudget> budget, std::string peer)
      : ws(std::move(stream)), inbox(ws.get_executor(), 1), budget(std::move(budget)), peer(std::move(peer)) {}

  WsStream ws;
  asio::experimental::concurrent_channel<void(boost::system::error_code, ReadOutcome)> inbox;
  std::shared_ptr<MessageBudget> budget;  // of the server the link belongs to, if any
  std::string peer;                       // the client's address, for the log
  bool reading = false;                   // a message read is in flight; guarded by the stream mutex
};

// One message read, run apart from the caller. Beast cannot give up a read half-way
// without breaking the stream, so a caller that abandons its read (a time-out raced
// against it, say) only stops waiting: the read goes on here and the next read of the
// CommWs takes its message.
//
// The message is read a piece at a time into storage that grows as its bytes come,
// each growth charged to the server's budget; the layer's message limit fails a
// message whose frame headers already pass it.
asio::awaitable<void> read_message(std::shared_ptr<WsState> state) {
  ReadOutcome out;
  auto& message = out.message;
  // Cut by another message's growth: the socket is closed where this read runs,
  // which ends the read below and every read after it.
  std::optional<MessageBudget::Share> share;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (state->budget)
    share.emplace(*state->budget, [state, executor] {
      asio::post(executor, [state] {
        boost::system::error_code ignored;
        state->ws.next_layer().close(ignored);
      });
    });
  const std::size_t limit = state->ws.read_message_max();
  do {
    const std::size_t size = message.size();
    const std::size_t room = limit > size ? limit - size : 0;
    const std::size_t want = std::max<std::size_t>(1, std::min({state->ws.read_size_hint(kFirstRead), kReadStep, room}));
    if (size + want > message.capacity()) {
      const std::size_t grown = std::max(size + want, std::min(2 * message.capacity(), limit));
      if (share && !share->raise_to(grown)) break;
      message.reserve(grown);
    }
    message.resize(size + want);
    auto [ec, n] = co_await state->ws.async_read_some(asio::buffer(message.data() + size, want), use_tuple);
    message.resize(size + n);
    out.ec = ec;
  } while (!out.ec && !state->ws.is_message_done());
  if (share && share->cut()) {
    out.failure = fmt::format(
        "WebSocket client{}{} held the largest unfinished message ({} bytes) when those of all clients of this "
        "server passed {} bytes: disconnected",
        state->peer.empty() ? "" : " ", state->peer, share->cut_at(), state->budget->total());
    std::vector<std::uint8_t>().swap(message);
    boost::system::error_code ignored;
    state->ws.next_layer().close(ignored);
  } else if (!out.ec) {
    // Acknowledge at once, as CommTcp does: a peer with Nagle's algorithm on would
    // hold its next message until our delayed ACK.
    comm::acknowledge_now(state->ws.next_layer());
  }
  share.reset();
  co_await state->inbox.async_send(boost::system::error_code{}, std::move(out), use_tuple);
}

class CommWs final : public core::Comm {
 public:
  CommWs(WsStream ws, core::MessageLog log, std::shared_ptr<MessageBudget> budget, std::string peer)
      : state_(std::make_shared<WsState>(std::move(ws), std::move(budget), std::move(peer))), link_(std::move(log)) {}

  ~CommWs() override {
    // Ends a read still in flight; the connection closes without a Close frame.
    boost::system::error_code ignored;
    state_->ws.next_layer().close(ignored);
  }

  asio::awaitable<std::expected<std::size_t, CommError>> read(std::span<std::uint8_t> buffer) override {
    if (!link_.connected()) co_return 0;
    if (auto n = take_pending(buffer)) co_return *n;
    auto guard = co_await stream_mutex_.lock();
    if (!guard) co_return std::unexpected(CommError::cancelled(kCancelled));
    if (!link_.connected()) co_return 0;
    // Another read may have refilled the queue while this one waited for the stream.
    if (auto n = take_pending(buffer)) co_return *n;
    while (true) {
      if (!state_->reading) {
        state_->reading = true;
        // On the caller's executor (its strand, when it has one), as Beast wants
        // its reads and writes on one strand.
        // A read that throws must still wake this reader: it hands over an
        // error, and its line goes to the link's log. (Everything is named
        // first: g++ 12 destroys some temporaries of a co_await expression twice.)
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        core::TaskHooks hooks{[state = state_, log = link_.log()](const std::string& line) mutable {
                                log.add_error(line);
                                (void)state->inbox.try_send(
                                    boost::system::error_code{},
                                    ReadOutcome{boost::system::errc::make_error_code(boost::system::errc::io_error),
                                                {}, {}});
                              },
                              {}};
        core::start_task(executor, "WebSocket message read", read_message(state_), std::move(hooks));
      }
      auto [wait_ec, outcome] = co_await state_->inbox.async_receive(use_tuple);
      if (wait_ec) co_return std::unexpected(CommError::cancelled(kCancelled));
      state_->reading = false;
      auto& [ec, failure, message] = outcome;
      if (!failure.empty()) co_return std::unexpected(fail(std::move(failure)));
      if (ec == websocket::error::closed) {
        link_.close();
        co_return 0;
      }
      if (ec) co_return std::unexpected(fail(ec.message()));
      // An empty message carries no data; it does not end the stream.
      if (message.empty()) continue;
      const std::size_t count = std::min(message.size(), buffer.size());
      std::memcpy(buffer.data(), message.data(), count);
      message_end_.store(count == message.size());
      if (count < message.size()) {
        std::lock_guard lock(pending_mutex_);
        pending_ = std::move(message);
        pending_offset_ = count;
      }
      co_return count;
    }
  }

  asio::awaitable<std::expected<void, CommError>> write(std::span<const std::uint8_t> data) override {
    const std::array<asio::const_buffer, 1> one{asio::buffer(data.data(), data.size())};
    co_return co_await send(one);
  }

  // One message, as `write` of the pieces joined would send, without joining them.
  asio::awaitable<std::expected<void, CommError>> write_gather(
      std::span<const std::span<const std::uint8_t>> pieces) override {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (const auto piece : pieces) buffers.push_back(asio::buffer(piece.data(), piece.size()));
    co_return co_await send(buffers);
  }

  bool is_ok() const override { return link_.connected(); }
  bool at_message_end() const override { return message_end_.load(); }
  void close() override { link_.close(); }

 private:
  /// Serves the rest of the last message first, alone; nothing when the queue is empty.
  std::optional<std::size_t> take_pending(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(pending_mutex_);
    const std::size_t left = pending_.size() - pending_offset_;
    if (left == 0) return std::nullopt;
    const std::size_t count = std::min(left, buffer.size());
    std::memcpy(buffer.data(), pending_.data() + pending_offset_, count);
    pending_offset_ += count;
    message_end_.store(pending_offset_ == pending_.size());
    if (pending_offset_ == pending_.size()) {
      // Its room goes with it: a link may sit idle for long after one large message.
      std::vector<std::uint8_t>().swap(pending_);
      pending_offset_ = 0;
    }
    return count;
  }

  CommError fail(std::string text) { return link_.fail(std::move(text)); }

  // Writes `buffers` as one binary message.
  asio::awaitable<std::expected<void, CommError>> send(std::span<const asio::const_buffer> buffers) {
    if (!link_.connected()) co_return std::expected<void, CommError>{};
    auto guard = co_await stream_mutex_.lock();
    if (!guard) co_return std::unexpected(CommError::cancelled(kCancelled));
    if (!link_.connected()) co_return std::expected<void, CommError>{};
    // A read abandoned by its caller may still be in flight; Beast takes one read and
    // one write at a time, so the write goes ahead beside it.
    state_->ws.binary(true);
    auto [ec, n] = co_await state_->ws.async_write(buffers, use_tuple);
    if (ec && ec != websocket::error::closed) {
      if (co_await cancelled(ec)) co_return std::unexpected(CommError::cancelled(kCancelled));
      co_return std::unexpected(fail(ec.message()));
    }
    co_return std::expected<void, CommError>{};
  }

  std::shared_ptr<WsState> state_;
  core::AsyncMutex stream_mutex_;
  std::mutex pending_mutex_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_offset_ = 0;
  std::atomic<bool> message_end_{false};
  LinkState link_;
};

}  // namespace

void configure(WsStream& ws, std::size_t max_message) {
  ws.auto_fragment(false);
  ws.read_message_max(max_message);
  ws.binary(true);
  websocket::stream_base::timeout timeout{};
  // Bounds the opening handshake and, once the link fails or closes, the closing
  // exchange (Beast drains the peer until it hangs up); an open link has no time-out.
  timeout.handshake_timeout = kHandshakeLimit;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
}

core::CommPtr make_comm_ws(WsStream ws, core::MessageLog log, std::shared_ptr<MessageBudget> budget,
                           std::string peer) {
  return std::make_unique<CommWs>(std::move(ws), std::move(log), std::move(budget), std::move(peer));
}

MessageBudget::Share::~Share() {
  if (!listed_) return;
  std::lock_guard lock(budget_.mutex_);
  (prev_ != nullptr ? prev_->next_ : budget_.first_) = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  budget_.held_ -= held_;
}

bool MessageBudget::Share::raise_to(std::size_t bytes) {
  if (bytes <= asked_) return !cut();
  std::lock_guard lock(budget_.mutex_);
  if (cut()) return false;
  if (!listed_) {
    next_ = budget_.first_;
    if (next_ != nullptr) next_->prev_ = this;
    budget_.first_ = this;
    listed_ = true;
  }
  budget_.held_ += bytes - held_;
  held_ = asked_ = bytes;
  while (budget_.held_ > budget_.total_) {
    Share* largest = nullptr;
    for (Share* s = budget_.first_; s != nullptr; s = s->next_) {
      if (s->cut_.load()) continue;
      if (largest == nullptr || s->held_ > largest->held_ || (s->held_ == largest->held_ && largest == this))
        largest = s;
    }
    if (largest == nullptr) break;
    // Out of the total at once: its bytes go as soon as its own loop sees the close.
    largest->cut_at_ = largest->held_;
    budget_.held_ -= largest->held_;
    largest->held_ = 0;
    largest->cut_.store(true);
    if (largest != this) largest->close_();
  }
  return !cut();
}

}  // namespace korvidane::comm::ws
