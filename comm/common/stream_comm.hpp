#pragma once
// The Comm of a byte stream held by Asio (a TCP socket or a serial port): one
// asynchronous mutex for both directions, a connected flag that only ever goes from true
// to false, and the connection's message log for I/O errors. No time-outs and no
// buffering of our own: a read waits as long as the link stays silent.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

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

namespace korvidane::comm::tcp {

using comm::kCancelledText;

template <class Stream>
class StreamComm final : public core::Comm {
 public:
  /// `end_error`: when empty, the end of the stream is the peer closing the link (the
  /// read yields 0). Otherwise the end of the stream cannot be a normal end (a serial
  /// port does not close) and is reported as an I/O error with this text.
  /// How a TCP link acknowledges what it reads. Eager: at once after every read,
  /// which suits clients (a peer with Nagle's algorithm on holds the rest of a
  /// pipelined batch's replies until it sees our ACK). OnRequest: only on
  /// acknowledge_now, which suits servers: a reply carries the acknowledgement
  /// for free, and an extra ACK segment per request costs a system call.
  enum class QuickAck : std::uint8_t { Eager, OnRequest };

  StreamComm(Stream stream, core::MessageLog log, std::string end_error = {}, QuickAck quick_ack = QuickAck::Eager)
      : quick_ack_(quick_ack), stream_(std::move(stream)), link_(std::move(log)), end_error_(std::move(end_error)) {}

  boost::asio::awaitable<std::expected<std::size_t, core::CommError>> read(std::span<std::uint8_t> buffer) override {
    // An empty buffer asks for nothing: it does not wait and does not end the link.
    if (!link_.connected() || buffer.empty()) co_return 0;
    auto guard = co_await mutex_.lock();
    if (!guard) co_return std::unexpected(core::CommError::other(kCancelledText));
    if (!link_.connected()) co_return 0;
    auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) {
      if (quick_ack_ == QuickAck::Eager) acknowledge_now();
      co_return n;
    }
    if (ec == boost::asio::error::eof) {
      if (end_error_.empty()) {
        link_.close();
        co_return 0;
      }
      co_return std::unexpected(link_.fail(end_error_));
    }
    if (co_await comm::cancelled(ec)) co_return std::unexpected(core::CommError::other(kCancelledText));
    co_return std::unexpected(link_.fail(ec.message()));
  }

  boost::asio::awaitable<std::expected<void, core::CommError>> write(std::span<const std::uint8_t> data) override {
    if (!link_.connected() || data.empty()) co_return std::expected<void, core::CommError>{};
    auto guard = co_await mutex_.lock();
    if (!guard) co_return std::unexpected(core::CommError::other(kCancelledText));
    if (!link_.connected()) co_return std::expected<void, core::CommError>{};
    std::size_t done = 0;
    while (done < data.size()) {
      auto [ec, n] = co_await stream_.async_write_some(boost::asio::buffer(data.data() + done, data.size() - done),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        if (co_await comm::cancelled(ec)) co_return std::unexpected(core::CommError::other(kCancelledText));
        co_return std::unexpected(link_.fail(ec.message()));
      }
      if (n == 0) co_return std::unexpected(link_.fail("write zero"));
      done += n;
    }
    co_return std::expected<void, core::CommError>{};
  }

  bool is_ok() const override { return link_.connected(); }

  // TCP acknowledges what was read at once; other streams have nothing to do.
  void acknowledge_now() override {
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) comm::acknowledge_now(stream_);
  }
  void close() override { link_.close(); }

  Stream& stream() { return stream_; }

 private:
  QuickAck quick_ack_;
  Stream stream_;
  core::AsyncMutex mutex_;
  LinkState link_;
  std::string end_error_;
};

}  // namespace korvidane::comm::tcp
