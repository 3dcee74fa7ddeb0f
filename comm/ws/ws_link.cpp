#include "comm/ws/ws_link.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "comm/common/link_state.hpp"
#include "core/async_mutex.hpp"
#include "core/long_task.hpp"

namespace korvidane::comm::ws {

namespace {

constexpr const char* kCancelled = comm::kCancelledText;
using comm::cancelled;

// The WebSocket connection and what a read in progress hands over. Shared with the
// background read below, so that it outlives a CommWs released while a read is pending.
struct WsState {
  explicit WsState(WsStream stream) : ws(std::move(stream)), inbox(ws.get_executor(), 1) {}

  WsStream ws;
  // The outcome of one message read: the layer's error (none, closed, or a failure) and
  // the message's bytes.
  asio::experimental::concurrent_channel<void(boost::system::error_code, boost::system::error_code,
                                              std::vector<std::uint8_t>)>
      inbox;
  bool reading = false;  // a message read is in flight; guarded by the stream mutex
};

// One message read, run apart from the caller. Beast cannot give up a read half-way
// without breaking the stream, so a caller that abandons its read (a time-out raced
// against it, say) only stops waiting: the read goes on here and the next read of the
// CommWs takes its message.
asio::awaitable<void> read_message(std::shared_ptr<WsState> state) {
  beast::flat_buffer buffer;
  auto [ec, size] = co_await state->ws.async_read(buffer, use_tuple);
  // Acknowledge at once, as CommTcp does: a peer with Nagle's algorithm on would hold
  // its next message until our delayed ACK.
  if (!ec) comm::acknowledge_now(state->ws.next_layer());
  const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
  std::vector<std::uint8_t> message(data, data + buffer.size());
  co_await state->inbox.async_send(boost::system::error_code{}, ec, std::move(message), use_tuple);
}

class CommWs final : public core::Comm {
 public:
  CommWs(WsStream ws, core::MessageLog log) : state_(std::make_shared<WsState>(std::move(ws))), link_(std::move(log)) {}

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
                                    boost::system::errc::make_error_code(boost::system::errc::io_error),
                                    std::vector<std::uint8_t>{});
                              },
                              {}};
        core::start_task(executor, "WebSocket message read", read_message(state_), std::move(hooks));
      }
      auto [wait_ec, ec, message] = co_await state_->inbox.async_receive(use_tuple);
      if (wait_ec) co_return std::unexpected(CommError::cancelled(kCancelled));
      state_->reading = false;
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
        pending_.assign(message.begin() + static_cast<long>(count), message.end());
        pending_offset_ = 0;
      }
      co_return count;
    }
  }

  asio::awaitable<std::expected<void, CommError>> write(std::span<const std::uint8_t> data) override {
    if (!link_.connected()) co_return std::expected<void, CommError>{};
    auto guard = co_await stream_mutex_.lock();
    if (!guard) co_return std::unexpected(CommError::cancelled(kCancelled));
    if (!link_.connected()) co_return std::expected<void, CommError>{};
    // A read abandoned by its caller may still be in flight; Beast takes one read and
    // one write at a time, so the write goes ahead beside it.
    state_->ws.binary(true);
    auto [ec, n] = co_await state_->ws.async_write(asio::buffer(data.data(), data.size()), use_tuple);
    if (ec && ec != websocket::error::closed) {
      if (co_await cancelled(ec)) co_return std::unexpected(CommError::cancelled(kCancelled));
      co_return std::unexpected(fail(ec.message()));
    }
    co_return std::expected<void, CommError>{};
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
      pending_.clear();
      pending_offset_ = 0;
    }
    return count;
  }

  CommError fail(std::string text) { return link_.fail(std::move(text)); }

  std::shared_ptr<WsState> state_;
  core::AsyncMutex stream_mutex_;
  std::mutex pending_mutex_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_offset_ = 0;
  std::atomic<bool> message_end_{false};
  LinkState link_;
};

}  // namespace

void configure(WsStream& ws) {
  ws.auto_fragment(false);
  ws.read_message_max(kMaxMessageBytes);
  ws.binary(true);
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = websocket::stream_base::none();
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
}

core::CommPtr make_comm_ws(WsStream ws, core::MessageLog log) {
  return std::make_unique<CommWs>(std::move(ws), std::move(log));
}

}  // namespace korvidane::comm::ws
