#pragma once
// What the fuzz targets of servers and clients share: a Comm that hands out a
// fixed script of received bytes in pieces and then reports the link closed,
// keeping what is written to it; and a runner that drives a coroutine to its
// end on a fresh io_context. Header only; needs nothing beyond the core.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/comm.hpp"

namespace korvidane::fuzzing {

using Bytes = std::vector<std::uint8_t>;

// Cuts `data` into pieces whose sizes follow from `seed`, so that one input
// both carries the bytes and decides where reads split them. Seed 0 keeps the
// whole input in one piece.
inline std::vector<Bytes> cut(std::span<const std::uint8_t> data, std::uint8_t seed) {
  std::vector<Bytes> pieces;
  if (seed == 0) {
    if (!data.empty()) pieces.emplace_back(data.begin(), data.end());
    return pieces;
  }
  static constexpr std::size_t kSizes[8] = {1, 2, 3, 5, 8, 13, 64, 1000};
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min(kSizes[(seed >> (i % 6)) & 7], data.size() - at);
    pieces.emplace_back(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    at += n;
  }
  return pieces;
}

// Reads take at most one piece each (less when the buffer is smaller); after
// the last piece, reads yield 0 as a closed link does. Writes are kept up to a
// bound, so that a server answering forever cannot grow memory.
class ScriptedComm final : public core::Comm {
 public:
  static constexpr std::size_t kWrittenLimit = 1u << 20;

  explicit ScriptedComm(std::vector<Bytes> pieces, bool messages = false)
      : pieces_(std::move(pieces)), messages_(messages) {}

  boost::asio::awaitable<std::expected<std::size_t, core::CommError>> read(std::span<std::uint8_t> buffer) override {
    if (!ok_ || next_ >= pieces_.size() || buffer.empty()) {
      ok_ = false;
      co_return std::size_t{0};
    }
    const Bytes& piece = pieces_[next_];
    const std::size_t n = std::min(buffer.size(), piece.size() - offset_);
    std::copy_n(piece.begin() + static_cast<long>(offset_), n, buffer.begin());
    offset_ += n;
    ended_message_ = offset_ == piece.size();
    if (ended_message_) {
      ++next_;
      offset_ = 0;
    }
    co_return n;
  }

  boost::asio::awaitable<std::expected<void, core::CommError>> write(std::span<const std::uint8_t> data) override {
    if (ok_ && written_->size() < kWrittenLimit) written_->insert(written_->end(), data.begin(), data.end());
    co_return std::expected<void, core::CommError>{};
  }

  bool is_ok() const override { return ok_; }
  bool at_message_end() const override { return messages_ && ended_message_; }
  void close() override { ok_ = false; }

  // What was written, still there once the Comm itself is released.
  std::shared_ptr<Bytes> written() const { return written_; }

 private:
  std::vector<Bytes> pieces_;
  bool messages_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  bool ended_message_ = false;
  bool ok_ = true;
  std::shared_ptr<Bytes> written_ = std::make_shared<Bytes>();
};

// Runs `op` and everything it spawns to the end; an exception that escapes is a
// fault of the code under test.
inline void run(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  io.run();
}

}  // namespace korvidane::fuzzing
