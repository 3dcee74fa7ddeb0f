/*
 * Wraps one TCP socket so that a wait for the peer ends at a deadline, and offers whole writes and
 * exact reads on top. Reads drain a 64 KiB buffer between head_ and tail_ and go to the socket
 * when it is empty. Before each socket operation wait_end() picks the deadline and notes which
 * limit set it, and timed_out() relies on that note for its error text. A timeout or socket error
 * closes the socket, because the stream may then be cut in the middle of a record.
 */
#include "wcf/nettcp/link.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace korvidane::wcf {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors arrive as a tuple rather than as an exception. The || operator waits for a success, so a
// thrown socket error would leave it waiting for the timer; as a tuple, the error ends the race at
// once.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBufferSize = 64 * 1024;

WcfError silence_error(std::chrono::milliseconds limit) {
  return WcfError::io(fmt::format("no data from the server for {} ms", limit.count()));
}

WcfError io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return WcfError::io("unexpected end of file");
  return WcfError::io(ec.message());
}

}  // namespace

NetTcpLink::NetTcpLink(tcp::socket socket, std::chrono::milliseconds silence)
    : socket_(std::move(socket)), silence_(silence), buffer_(kBufferSize) {}

// Limits on one link do not nest: a second one overwrites the first one's end, and its destructor
// clears the end for both. The link must stay at its address while the limit lives, since it is
// held by reference.
NetTcpLink::ExchangeLimit::ExchangeLimit(NetTcpLink& link, std::chrono::milliseconds total) : link_(link) {
  link_.exchange_end_ = Clock::now() + total;
  link_.exchange_limit_ = total;
  // Bytes that were buffered before this point do not count as heard; read_some() sets the flag
  // again when the socket delivers.
  link_.exchange_heard_ = false;
}

NetTcpLink::ExchangeLimit::~ExchangeLimit() { link_.exchange_end_.reset(); }

NetTcpLink::Clock::time_point NetTcpLink::wait_end() {
  const auto silent_end = Clock::now() + silence_;
  // With a silence limit of 10000 ms and 3000 ms of the exchange left, the exchange's end wins.
  // New bytes move the silence deadline on at the next call, but not the exchange's end.
  ended_by_exchange_ = exchange_end_ && *exchange_end_ < silent_end;
  return ended_by_exchange_ ? *exchange_end_ : silent_end;
}

WcfError NetTcpLink::timed_out() {
  close();
  // A peer that sent nothing at all during the exchange was silent throughout.
  if (ended_by_exchange_ && exchange_heard_)
    return WcfError::io(fmt::format("no complete reply from the server within {} ms", exchange_limit_.count()));
  return silence_error(silence_);
}

// Errors are ignored, so closing a closed or broken link does no harm. Bytes already in the buffer
// stay readable.
void NetTcpLink::close() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<std::expected<void, WcfError>> NetTcpLink::write(std::span<const std::uint8_t> bytes) {
  if (!socket_.is_open()) co_return std::unexpected(WcfError::io("connection closed"));
  // One deadline covers the whole write, not each chunk of it.
  asio::steady_timer timer(co_await asio::this_coro::executor, wait_end());
  auto r = co_await (asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple) ||
                     timer.async_wait(kTuple));
  if (r.index() == 1) co_return std::unexpected(timed_out());
  auto [ec, n] = std::get<0>(r);
  if (ec) {
    // Part of the bytes may already be sent, so the stream cannot be taken up again.
    close();
    co_return std::unexpected(io_error(ec));
  }
  if (n != bytes.size()) co_return std::unexpected(WcfError::io("failed to write whole buffer"));
  co_return std::expected<void, WcfError>{};
}

asio::awaitable<std::expected<void, WcfError>> NetTcpLink::fill() {
  if (!socket_.is_open()) co_return std::unexpected(WcfError::io("connection closed"));
  // Both callers come here with an empty buffer. Rewinding gives the read the full room; without
  // it tail_ would reach the end and leave no room at all.
  if (head_ == tail_) head_ = tail_ = 0;
  auto n = co_await read_some(buffer_.data() + tail_, buffer_.size() - tail_);
  if (!n) co_return std::unexpected(n.error());
  tail_ += *n;
  co_return std::expected<void, WcfError>{};
}

asio::awaitable<std::expected<std::size_t, WcfError>> NetTcpLink::read_some(std::uint8_t* into, std::size_t room) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait_end());
  auto r = co_await (socket_.async_read_some(asio::buffer(into, room), kTuple) || timer.async_wait(kTuple));
  if (r.index() == 1) co_return std::unexpected(timed_out());
  auto [ec, n] = std::get<0>(r);
  if (ec) {
    close();
    co_return std::unexpected(io_error(ec));
  }
  exchange_heard_ = true;
  co_return n;
}

asio::awaitable<std::expected<std::uint8_t, WcfError>> NetTcpLink::read_byte() {
  if (head_ == tail_) {
    auto f = co_await fill();
    if (!f) co_return std::unexpected(f.error());
  }
  co_return buffer_[head_++];
}

// On failure `out` may be partly filled. An empty `out` succeeds without touching the socket.
asio::awaitable<std::expected<void, WcfError>> NetTcpLink::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (head_ == tail_) {
      // Large remainders go straight into the caller's buffer.
      if (out.size() - done >= buffer_.size()) {
        auto n = co_await read_some(out.data() + done, out.size() - done);
        if (!n) co_return std::unexpected(n.error());
        done += *n;
        continue;
      }
      auto f = co_await fill();
      if (!f) co_return std::unexpected(f.error());
    }
    // A fill may bring more than was asked for; the surplus stays for the next read.
    const std::size_t n = std::min(tail_ - head_, out.size() - done);
    std::memcpy(out.data() + done, buffer_.data() + head_, n);
    head_ += n;
    done += n;
  }
  co_return std::expected<void, WcfError>{};
}

// The host is taken by value because the coroutine still needs it after suspending.
asio::awaitable<std::expected<tcp::endpoint, std::string>> resolve_first(std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (ec) co_return std::unexpected(ec.message());
  if (results.empty()) co_return std::unexpected(fmt::format("no address for {}:{}", host, port));
  co_return results.begin()->endpoint();
}

asio::awaitable<std::expected<NetTcpLink, WcfError>> connect_link(tcp::endpoint endpoint,
                                                                  std::chrono::milliseconds silence) {
  tcp::socket socket(co_await asio::this_coro::executor);
  asio::steady_timer timer(co_await asio::this_coro::executor, silence);
  auto r = co_await (socket.async_connect(endpoint, kTuple) || timer.async_wait(kTuple));
  if (r.index() == 1)
    co_return std::unexpected(WcfError::io(fmt::format("connect timed out after {} ms", silence.count())));
  auto [ec] = std::get<0>(r);
  if (ec) co_return std::unexpected(WcfError::io(ec.message()));
  boost::system::error_code ignored;
  // Small records go out without waiting to be merged. It is only a matter of delay, so a failure
  // to set it is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return NetTcpLink(std::move(socket), silence);
}

}  // namespace korvidane::wcf
