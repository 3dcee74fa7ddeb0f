#pragma once
// In-memory links for fuzz targets: a byte stream that hands a fuzz input to
// the code under test in pieces of varying size, and a datagram transport that
// hands it frames from a few peers. Both keep what the code writes back (up to
// a bound) and end the link once the input is used up, so a server loop or a
// client read returns on its own. fuzz_run drives one coroutine to its end and
// lets any exception escape, so that the fuzzer reports it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/comm.hpp"
#include "core/datagram.hpp"
#include "core/message_log.hpp"

namespace korvidane::fuzz {

// Runs `make()`'s awaitable on a fresh io_context until everything it started
// has finished.
template <class Make>
void fuzz_run(Make&& make) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, make(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// The state a simulated server shares with the host, one for every input: its
// request log (a ring made on the first row) is not made anew each time.
inline std::shared_ptr<core::ServerState> fuzz_server_state() {
  static const auto state = std::make_shared<core::ServerState>();
  return state;
}

// Piece sizes for a stream: 0 hands out as much as the reader asks for;
// otherwise sizes 1 … `seed` in a fixed pseudo-random order.
class PieceSizes {
 public:
  explicit PieceSizes(std::uint8_t seed) : seed_(seed), state_(seed * 2654435761u + 1) {}
  std::size_t next(std::size_t asked) {
    if (seed_ == 0) return asked;
    state_ = state_ * 1103515245u + 12345u;
    return std::min<std::size_t>(asked, 1 + (state_ >> 16) % seed_);
  }

 private:
  std::uint8_t seed_;
  std::uint32_t state_;
};

// What the code under test sent over a link: the messages in order (each one
// write or datagram), bounded whatever a reply amplifies, and the totals. It
// outlives the link, which a server loop owns and releases when it returns.
struct FuzzOutput {
  static constexpr std::size_t kKept = 1 << 20;
  std::vector<std::vector<std::uint8_t>> messages;
  std::size_t kept = 0;
  std::size_t total = 0;

  void add(std::span<const std::uint8_t> data) {
    total += data.size();
    if (kept + data.size() > kKept) return;
    kept += data.size();
    messages.emplace_back(data.begin(), data.end());
  }
  bool complete() const { return kept == total; }
};

class FuzzStream final : public core::Comm {
 public:
  FuzzStream(std::span<const std::uint8_t> input, std::uint8_t piece_seed, FuzzOutput& output)
      : rest_(input), pieces_(piece_seed), output_(output) {}

  boost::asio::awaitable<std::expected<std::size_t, core::CommError>> read(std::span<std::uint8_t> buffer) override {
    if (!ok_ || rest_.empty() || buffer.empty()) {
      ok_ = false;
      co_return std::size_t{0};
    }
    const std::size_t n = std::min(pieces_.next(buffer.size()), rest_.size());
    std::copy_n(rest_.begin(), n, buffer.begin());
    rest_ = rest_.subspan(n);
    co_return n;
  }
  boost::asio::awaitable<std::expected<void, core::CommError>> write(std::span<const std::uint8_t> data) override {
    output_.add(data);
    co_return std::expected<void, core::CommError>{};
  }
  bool is_ok() const override { return ok_; }
  void close() override { ok_ = false; }

 private:
  std::span<const std::uint8_t> rest_;
  PieceSizes pieces_;
  FuzzOutput& output_;
  bool ok_ = true;
};

// Frames of the input: each is one byte that picks the sender (one of four
// MAC addresses, or of four UDP ports on 127.0.0.1 when `ip`), two bytes of
// big-endian length and that many bytes (cut to what is left). After the last
// frame the transport reports no datagram and closes.
class FuzzDatagrams final : public core::DatagramTransport {
 public:
  FuzzDatagrams(std::span<const std::uint8_t> input, FuzzOutput& output, bool ip = false)
      : rest_(input), output_(output), ip_(ip) {}

  static core::DatagramEndpoint peer(std::uint8_t pick, bool ip) {
    if (ip)
      return core::IpEndpoint{boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(5000 + pick % 4)};
    return core::MacAddress{0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(1 + pick % 4)};
  }

  boost::asio::awaitable<std::expected<std::optional<core::ReceivedDatagram>, core::CommError>> recv_from(
      std::span<std::uint8_t> buffer, std::chrono::nanoseconds) override {
    if (!ok_ || rest_.size() < 3) {
      ok_ = false;
      co_return std::optional<core::ReceivedDatagram>{};
    }
    const std::uint8_t pick = rest_[0];
    std::size_t n = std::size_t{rest_[1]} << 8 | rest_[2];
    rest_ = rest_.subspan(3);
    n = std::min({n, rest_.size(), buffer.size()});
    std::copy_n(rest_.begin(), n, buffer.begin());
    rest_ = rest_.subspan(n);
    co_return core::ReceivedDatagram{n, peer(pick, ip_)};
  }
  boost::asio::awaitable<std::expected<void, core::CommError>> send_to(std::span<const std::uint8_t> data,
                                                                       const core::DatagramEndpoint&) override {
    output_.add(data);
    co_return std::expected<void, core::CommError>{};
  }
  core::DatagramEndpoint local_endpoint() const override {
    if (ip_) return core::IpEndpoint{boost::asio::ip::address_v4::loopback(), 4999};
    return core::MacAddress{0x02, 0, 0, 0, 0, 0};
  }
  bool is_ok() const override { return ok_; }
  void close() override { ok_ = false; }

 private:
  std::span<const std::uint8_t> rest_;
  FuzzOutput& output_;
  bool ip_;
  bool ok_ = true;
};

}  // namespace korvidane::fuzz
