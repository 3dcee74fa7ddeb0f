#pragma once
// What every link keeps about itself and how it ends: a connected flag that only
// ever goes from true to false, the connection's message log for I/O errors, the
// test that tells a caller's cancellation from a failed operation, and TCP's
// quick acknowledgement.

#include <atomic>
#include <string>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/comm.hpp"
#include "core/errors.hpp"
#include "core/message_log.hpp"

namespace korvidane::comm {

/// Text of the error a caller gets when it gives up a pending operation; the link and its
/// flag are left as they were.
inline constexpr const char* kCancelledText = "operation cancelled";

/// True when `ec` ended the operation because the calling coroutine was cancelled (a
/// stop or a time-out raced against it), not because the link failed.
inline boost::asio::awaitable<bool> cancelled(const boost::system::error_code& ec) {
  if (ec != boost::asio::error::operation_aborted) co_return false;
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

/// Acknowledges what was read at once instead of delaying the ACK: a peer that keeps
/// Nagle's algorithm on holds its next bytes until our ACK comes, which made a
/// pipelined request/reply exchange wait 40 ms per batch. Linux leaves quick-ack mode
/// by itself, so it is set again each time it is wanted.
inline void acknowledge_now(boost::asio::ip::tcp::socket& socket) {
#ifdef TCP_QUICKACK
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
  (void)socket;
#endif
}

/// The connected flag and the message log of one link.
class LinkState {
 public:
  explicit LinkState(core::MessageLog log) : log_(std::move(log)) {}

  bool connected() const { return connected_.load(); }
  void close() { connected_.store(false); }

  /// Logs `text` as an error, marks the link down and yields the I/O error to return.
  core::CommError fail(std::string text) {
    log_.add_error(text);
    connected_.store(false);
    return core::CommError::io(std::move(text));
  }

  core::MessageLog& log() { return log_; }

 private:
  std::atomic<bool> connected_{true};
  core::MessageLog log_;
};

}  // namespace korvidane::comm
