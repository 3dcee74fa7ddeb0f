#pragma once
// The Comm of a byte stream held by Asio (a TCP socket or a serial port): one
// operation at a time in both directions (an asynchronous mutex, or, for a link whose
// operations come one after another, a busy flag), a connected flag that only ever
// goes from true to false, and the connection's message log for I/O errors. No
// time-outs and no buffering of our own: a read waits as long as the link stays silent.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/common/link_state.hpp"
#include "core/async_mutex.hpp"
#include "core/comm.hpp"
#include "core/errors.hpp"
#include "core/message_log.hpp"
#include "core/served_hint.hpp"

namespace korvidane::comm::tcp {

using comm::kCancelledText;

template <class Stream>
class StreamComm final : public core::Comm {
 public:
  /// `end_error`: when empty, the end of the stream is the peer closing the link (the
  /// read yields 0). Otherwise the end of the stream cannot be a normal end (a serial
  /// port does not close) and is reported as an I/O error with this text.
  ///
  /// Whose link it is. Client: any coroutine, on any executor, may use it; an
  /// operation waits its turn behind the ones in progress and waiting, and a TCP
  /// link acknowledges what it reads at once (a peer with Nagle's algorithm on
  /// holds the rest of a pipelined batch's replies until it sees our ACK; see
  /// client_read for when).
  /// Served: a client a server accepted, whose handler uses the link as a rule
  /// from one coroutine, each operation awaited before the next starts: an
  /// operation takes a flag and no lock (only one that finds the flag taken
  /// waits for it); a TCP link acknowledges only on acknowledge_now, since a
  /// reply carries the acknowledgement for free and an extra ACK segment per
  /// request costs a system call; and a read that brings bytes tells the
  /// serving loop that the client is active (core/served_hint.hpp).
  enum class Role : std::uint8_t { Client, Served };

  StreamComm(Stream stream, core::MessageLog log, std::string end_error = {}, Role role = Role::Client)
      : role_(role), stream_(std::move(stream)), link_(std::move(log)), end_error_(std::move(end_error)) {
    // Writes try the socket at once (see write); reads stay asynchronous.
    if constexpr (kTcp) {
      boost::system::error_code ignored;
      stream_.non_blocking(true, ignored);
    }
  }

  boost::asio::awaitable<std::expected<std::size_t, core::CommError>> read(std::span<std::uint8_t> buffer) override {
    // An empty buffer asks for nothing: it does not wait and does not end the link.
    if (!link_.connected() || buffer.empty()) co_return 0;
    core::AsyncMutex::Guard guard;
    Turn turn;
    if (role_ == Role::Client) {
      guard = co_await mutex_.lock();
      if (!guard) co_return std::unexpected(core::CommError::cancelled(kCancelledText));
    } else if (!turn.try_take(gate_)) {
      const bool taken = co_await turn.take(gate_);
      if (!taken) co_return std::unexpected(core::CommError::cancelled(kCancelledText));
    }
    if (!link_.connected()) co_return 0;
    if constexpr (kTcp) {
      if (role_ == Role::Client) co_return co_await client_read(buffer);
    }
    auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) {
      if (role_ == Role::Served) core::hint_client_active();
      co_return n;
    }
    {
      const bool by_caller = co_await comm::cancelled(ec);
      co_return read_failed(ec, by_caller);
    }
  }

  boost::asio::awaitable<std::expected<void, core::CommError>> write(std::span<const std::uint8_t> data) override {
    std::array<boost::asio::const_buffer, 1> one{boost::asio::buffer(data.data(), data.size())};
    co_return co_await send(one);
  }

  boost::asio::awaitable<std::expected<void, core::CommError>> write_gather(
      std::span<const std::span<const std::uint8_t>> pieces) override {
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (const auto piece : pieces) buffers.push_back(boost::asio::buffer(piece.data(), piece.size()));
    co_return co_await send(buffers);
  }

  bool is_ok() const override { return link_.connected(); }

  // TCP acknowledges what was read at once, and what comes next until the
  // kernel takes the exchange for request/reply again; other streams have
  // nothing to do.
  void acknowledge_now() override {
    if constexpr (kTcp) {
      comm::acknowledge_now(stream_);
      quick_acked_ = true;
    }
  }
  // A TCP link is also shut down at once: the peer learns that the link was
  // given up now, not when the owner gets round to releasing it.
  void close() override {
    link_.close();
    if constexpr (kTcp) {
      boost::system::error_code ignored;
      stream_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
  }

  Stream& stream() { return stream_; }

 private:
  static constexpr bool kTcp = std::is_same_v<Stream, boost::asio::ip::tcp::socket>;
  // Reads in a row that a client's link completes without waiting before one
  // goes through the executor: a peer that floods the link must not keep the
  // reader's thread from everything else.
  static constexpr unsigned kReadsInRow = 16;
  // First reads after a write that skip their own look before one looks again.
  static constexpr unsigned kRecheckAfterWrite = 8;

  // Writes `buffers` (the pieces of one write, in order), consuming them as they go.
  boost::asio::awaitable<std::expected<void, core::CommError>> send(std::span<boost::asio::const_buffer> buffers) {
    buffers = consume(buffers, 0);
    if (!link_.connected() || buffers.empty()) co_return std::expected<void, core::CommError>{};
    core::AsyncMutex::Guard guard;
    Turn turn;
    if (role_ == Role::Client) {
      guard = co_await mutex_.lock();
      if (!guard) co_return std::unexpected(core::CommError::cancelled(kCancelledText));
    } else if (!turn.try_take(gate_)) {
      const bool taken = co_await turn.take(gate_);
      if (!taken) co_return std::unexpected(core::CommError::cancelled(kCancelledText));
    }
    if (!link_.connected()) co_return std::expected<void, core::CommError>{};
    if constexpr (kTcp) {
      // What fits the socket's send buffer (a request or a reply, as a rule) goes
      // out at once, with no completion to wait for; the rest is written
      // asynchronously. A caller already cancelled takes the asynchronous road, where
      // the cancellation is seen.
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() == boost::asio::cancellation_type::none) {
        boost::system::error_code ec;
        const std::size_t n = stream_.write_some(buffers, ec);
        if (!ec) {
          buffers = consume(buffers, n);
        } else if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
          co_return std::unexpected(link_.fail(ec.message()));
        }
      }
    }
    while (!buffers.empty()) {
      auto [ec, n] = co_await stream_.async_write_some(buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        if (co_await comm::cancelled(ec)) co_return std::unexpected(core::CommError::cancelled(kCancelledText));
        co_return std::unexpected(link_.fail(ec.message()));
      }
      if (n == 0) co_return std::unexpected(link_.fail("write zero"));
      buffers = consume(buffers, n);
    }
    // The segment carried our acknowledgement of everything read so far.
    read_since_write_ = false;
    quick_acked_ = false;
    co_return std::expected<void, core::CommError>{};
  }

  // What is left of `buffers` once their first `n` bytes are written; empty pieces
  // at the front go too.
  static std::span<boost::asio::const_buffer> consume(std::span<boost::asio::const_buffer> buffers, std::size_t n) {
    while (!buffers.empty() && n >= buffers.front().size()) {
      n -= buffers.front().size();
      buffers = buffers.subspan(1);
    }
    if (n > 0) buffers.front() += n;
    return buffers;
  }

  // What a read that ended with `ec` gives; `by_caller` tells a cancellation of
  // the caller's (comm::cancelled) from a failed link.
  std::expected<std::size_t, core::CommError> read_failed(const boost::system::error_code& ec, bool by_caller) {
    if (ec == boost::asio::error::eof) {
      if (end_error_.empty()) {
        link_.close();
        return 0;
      }
      return std::unexpected(link_.fail(end_error_));
    }
    if (by_caller) return std::unexpected(core::CommError::cancelled(kCancelledText));
    return std::unexpected(link_.fail(ec.message()));
  }

  // A client's read takes what the socket holds at once; only when it must
  // wait, and nothing was written (nor a quick ACK asked for) since the last
  // read, does it acknowledge first. Then the peer has had no segment of ours
  // since its last bytes, and one that keeps Nagle's algorithm on holds the
  // rest of its replies until our delayed ACK (40 ms) comes: a pipelined batch
  // stalled so. A write carries the ACK for free, and a read whose bytes are
  // already there needs none, so a request/reply exchange asks for no quick
  // ACK at all, and a client that keeps a window of requests in flight (each
  // reply read lets the next request go) asks for one only for the last
  // replies of its window, after its last write.
  boost::asio::awaitable<std::expected<std::size_t, core::CommError>> client_read(std::span<std::uint8_t> buffer) {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    // The first read after a write looks for itself only while such reads find
    // their bytes there (a pipelined batch); where the reply comes later (a
    // request and its reply), the asynchronous read's own first try is the
    // only one, and every kRecheckAfterWrite-th read looks again.
    const bool after_write = !read_since_write_;
    const bool look = !after_write || found_after_write_ || ++unlooked_after_write_ >= kRecheckAfterWrite;
    // A cancelled caller takes the asynchronous road, and so does every
    // kReadsInRow-th read.
    if (look && ++reads_in_row_ <= kReadsInRow && state.cancelled() == boost::asio::cancellation_type::none) {
      if (after_write) unlooked_after_write_ = 0;
      boost::system::error_code ec;
      const std::size_t n = stream_.read_some(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      if (!ec) {
        if (after_write) found_after_write_ = true;
        read_since_write_ = true;
        co_return n;
      }
      if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
        const bool by_caller = co_await comm::cancelled(ec);
        co_return read_failed(ec, by_caller);
      }
      if (after_write) found_after_write_ = false;
      if (read_since_write_ && !quick_acked_) acknowledge_now();
    }
    reads_in_row_ = 0;
    // The wait is a read that completes with the bytes. (A wait for readiness
    // alone re-registers the socket with the reactor, a system call, and the
    // reactor then wakes once more for the writability that re-registering
    // reports.)
    auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      const bool by_caller = co_await comm::cancelled(ec);
      co_return read_failed(ec, by_caller);
    }
    if (!link_.connected()) co_return 0;
    read_since_write_ = true;
    co_return n;
  }

  // The one-at-a-time flag of a Served link. Taking and releasing it is an
  // atomic exchange and store; an operation that finds it taken counts itself in
  // `contended` and waits on `waiters`, which a release wakes only then.
  struct Gate {
    std::atomic<bool> busy{false};
    std::atomic<std::uint32_t> contended{0};
    std::mutex mutex;  // orders a waiter's last look at `busy` against the wake-up
    core::WaitList waiters;

    void release() {
      busy.store(false);
      if (contended.load() == 0) return;
      // A waiter that saw the flag taken has registered once this lock is free.
      { std::lock_guard lock(mutex); }
      waiters.wake_all();
    }
  };

  // The gate, held by one operation.
  class Turn {
   public:
    Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (gate_ != nullptr) gate_->release();
    }
    bool try_take(Gate& gate) {
      if (gate.busy.exchange(true)) return false;
      gate_ = &gate;
      return true;
    }
    // Waits for the gate; false when the wait was cancelled.
    boost::asio::awaitable<bool> take(Gate& gate) {
      gate.contended.fetch_add(1);
      for (;;) {
        std::unique_lock lock(gate.mutex);
        if (!gate.busy.exchange(true)) break;
        const bool woken = co_await gate.waiters.wait_or_cancel(lock);
        if (!woken) {
          gate.contended.fetch_sub(1);
          co_return false;
        }
      }
      gate.contended.fetch_sub(1);
      gate_ = &gate;
      co_return true;
    }

   private:
    Gate* gate_ = nullptr;
  };

  Role role_;
  // Of a client link, whose reads and writes take turns under mutex_ (an
  // acknowledge_now comes from the same caller as the write before it).
  std::atomic<bool> read_since_write_{false};
  std::atomic<bool> quick_acked_{false};
  unsigned reads_in_row_ = 0;
  bool found_after_write_ = true;
  unsigned unlooked_after_write_ = 0;
  Stream stream_;
  core::AsyncMutex mutex_;
  Gate gate_;
  LinkState link_;
  std::string end_error_;
};

}  // namespace korvidane::comm::tcp
