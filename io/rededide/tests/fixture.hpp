/*
 * Gives the tests a raw text end of a link, so that they can send exact bytes and compare exact
 * replies without the session code. TextPeer collects what arrives in one text buffer and hands it
 * out in pieces cut at a marker; what follows the marker is kept for the next read.
 */
#pragma once
// Test support: a peer that writes and reads text lines over one link.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/comm.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::rededide::test {

using namespace korvidane::testing;
namespace asio = boost::asio;

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  co_await timer.async_wait(asio::use_awaitable);
}

class TextPeer {
 public:
  explicit TextPeer(core::CommPtr comm) : comm_(std::move(comm)) {}

  asio::awaitable<void> send(std::string text) {
    auto r = co_await comm_->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(r.has_value());
  }

  // Everything that arrives within `wait`, or until `until` has been seen.
  asio::awaitable<std::string> read(std::chrono::milliseconds wait, std::string until = {}) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // A marker already in the buffer from an earlier read ends the loop before the link is
    // touched.
    while (std::chrono::steady_clock::now() < deadline && (until.empty() || text_.find(until) == std::string::npos)) {
      std::array<std::uint8_t, 4096> chunk{};
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      // Whichever finishes first cancels the other; index 1 means the timer won and the wait is
      // over.
      auto got = co_await (comm_->read(chunk) || timer.async_wait(asio::use_awaitable));
      if (got.index() == 1) break;
      auto& r = std::get<0>(got);
      if (!r || *r == 0) {
        closed_ = true;
        break;
      }
      text_.append(reinterpret_cast<const char*>(chunk.data()), *r);
    }
    std::string out;
    if (!until.empty()) {
      const auto at = text_.find(until);
      if (at != std::string::npos) {
        out = text_.substr(0, at + until.size());
        // With "A=1\r\nB=2" buffered and "\r\n" as the marker, "A=1\r\n" is returned and "B=2"
        // stays.
        text_.erase(0, at + until.size());
        co_return out;
      }
    }
    // Without a marker, or when it never came, the whole buffer is handed out, so a failed
    // comparison shows what did arrive.
    out.swap(text_);
    co_return out;
  }

  bool closed() const { return closed_; }
  core::CommPtr& comm() { return comm_; }

 private:
  core::CommPtr comm_;
  std::string text_;
  bool closed_ = false;
};

}  // namespace korvidane::io::rededide::test

KV_COROUTINE_FRAMES_END
