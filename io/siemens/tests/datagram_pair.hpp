/*
 * Joins two datagram transports through two shared mailboxes: a frame sent by one end is queued,
 * tagged with the sender's MAC, in the mailbox the other end reads. The two ends must be built
 * with the same mailboxes in swapped order. Receiving polls its mailbox until a frame, a close or
 * the deadline turns up, while sending queues at once and ignores the endpoint it is given.
 */
#pragma once
// Test support: two datagram ends inside the process, each with its own MAC,
// for exercising class 4 exchanges frame by frame. The raw-Ethernet peer test
// runs the same code over a real veth pair.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/datagram.hpp"

namespace korvidane::io::siemens::test {

struct Mailbox {
  std::deque<std::pair<core::MacAddress, std::vector<std::uint8_t>>> frames;
  std::vector<std::vector<std::uint8_t>> sent_log;  // what the owner sent, in order
};

class PairEnd final : public core::DatagramTransport {
 public:
  PairEnd(core::MacAddress own, std::shared_ptr<Mailbox> in, std::shared_ptr<Mailbox> out)
      : own_(own), in_(std::move(in)), out_(std::move(out)) {}

  boost::asio::awaitable<std::expected<std::optional<core::ReceivedDatagram>, core::CommError>> recv_from(
      std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Queued frames come before the close and deadline checks, so a zero timeout still returns a
    // waiting frame.
    while (in_->frames.empty()) {
      if (!ok_) co_return std::unexpected(core::CommError::io("closed"));
      // Running out of time is an empty optional, not an error; only a closed end yields an error.
      if (std::chrono::steady_clock::now() >= deadline) co_return std::optional<core::ReceivedDatagram>{};
      timer.expires_after(std::chrono::milliseconds(1));
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    auto [from, bytes] = std::move(in_->frames.front());
    in_->frames.pop_front();
    // A frame longer than the buffer is cut and its rest lost: 60 bytes into a 20-byte buffer
    // report n = 20.
    const std::size_t n = std::min(bytes.size(), buffer.size());
    std::copy_n(bytes.begin(), n, buffer.begin());
    co_return core::ReceivedDatagram{n, core::DatagramEndpoint(from)};
  }
  boost::asio::awaitable<std::expected<void, core::CommError>> send_to(std::span<const std::uint8_t> data,
                                                                       const core::DatagramEndpoint&) override {
    out_->frames.emplace_back(own_, std::vector<std::uint8_t>(data.begin(), data.end()));
    // Logged in the sender's own inbox, so the record stays after the other end has popped the
    // frame.
    in_->sent_log.emplace_back(data.begin(), data.end());
    co_return std::expected<void, core::CommError>{};
  }
  core::DatagramEndpoint local_endpoint() const override { return own_; }
  bool is_ok() const override { return ok_; }
  void close() override { ok_ = false; }

 private:
  core::MacAddress own_;
  std::shared_ptr<Mailbox> in_, out_;
  bool ok_ = true;
};

}  // namespace korvidane::io::siemens::test
