/*
 * Gives the Firmata tests their byte helpers, a builder for variables and a peer that speaks raw
 * bytes on the far side of a link. RawPeer buffers what it reads, so a test can take messages off
 * one at a time however the link splits or joins them. Its calls are coroutines and must be
 * awaited on the executor that drives the link.
 */
#pragma once
// Test support: a peer that writes and reads raw Firmata bytes over one link.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/comm.hpp"
#include "core/variable.hpp"
#include "io/firmata/codec.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::firmata::test {

using namespace korvidane::testing;
namespace asio = boost::asio;

// Suspends only this coroutine; others on the same executor go on running.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  co_await timer.async_wait(asio::use_awaitable);
}

// "F0 79 F7" → bytes.
inline Bytes hex(std::string_view text) {
  Bytes out;
  unsigned value = 0;
  int digits = 0;
  for (const char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    // Any other character is skipped, even between the two digits of a byte. A single digit left
    // at the end is dropped.
    if (d < 0) continue;
    value = value * 16 + static_cast<unsigned>(d);
    if (++digits == 2) {
      out.push_back(static_cast<std::uint8_t>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline core::Variable var(std::string name, std::string mode, std::string pin, std::string type = "",
                          core::VariableParameters more = {}) {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.parameters = std::move(more);
  // Set after `more` is stored, so the mode argument wins over a PinMode given there. An empty pin
  // leaves Pin as `more` has it.
  v.parameters["PinMode"] = std::move(mode);
  if (!pin.empty()) v.parameters["Pin"] = std::move(pin);
  return v;
}

class RawPeer {
 public:
  explicit RawPeer(core::CommPtr comm) : comm_(std::move(comm)) {}

  // Takes the bytes by value so that they live in the coroutine while the write is pending.
  asio::awaitable<void> send(Bytes bytes) {
    auto r = co_await comm_->write(bytes);
    EXPECT_TRUE(r.has_value());
  }

  // Reads until `count` bytes are buffered or `wait` passes, and takes up to `count`.
  asio::awaitable<Bytes> take(std::size_t count, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    using namespace asio::experimental::awaitable_operators;
    // One deadline covers all reads, so bytes that trickle in do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (buffer_.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::array<std::uint8_t, 4096> chunk{};
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      auto got = co_await (comm_->read(chunk) || timer.async_wait(asio::use_awaitable));
      // Index 1 means the timer finished first and the pending read was cancelled.
      if (got.index() == 1) break;
      auto& r = std::get<0>(got);
      if (!r || *r == 0) {
        closed_ = true;
        break;
      }
      buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<long>(*r));
    }
    // May be fewer than asked after a timeout or a close; surplus bytes stay for the next take.
    const auto n = std::min(count, buffer_.size());
    Bytes out(buffer_.begin(), buffer_.begin() + static_cast<long>(n));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(n));
    co_return out;
  }

  // Everything that arrives within `wait`.
  asio::awaitable<Bytes> drain(std::chrono::milliseconds wait) { co_return co_await take(1 << 20, wait); }

  // Turns true only once a take has met a read error or a read of zero bytes.
  bool closed() const { return closed_; }
  core::Comm& comm() { return *comm_; }

 private:
  core::CommPtr comm_;
  Bytes buffer_;
  bool closed_ = false;
};

}  // namespace korvidane::io::firmata::test

KV_COROUTINE_FRAMES_END
