#pragma once
// Test support: coroutines run with a time bound, TCP link pairs on loopback, and
// a peer that speaks raw MQTT packets over one link.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "core/comm.hpp"
#include "core/coroutine_frames.hpp"
#include "core/message_log.hpp"
#include "core/variable.hpp"
#include "io/mqtt/packet.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::mqtt::test {

using namespace korvidane::testing;

namespace asio = boost::asio;

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls `done` until it holds; past the limit the test fails, naming what it waited for.
template <class Done>
asio::awaitable<void> wait_until(Done done, const char* what,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "waited " << limit.count() << " ms for " << what;
      co_return;
    }
    co_await sleep_for(std::chrono::milliseconds(5));
  }
}

// One side of a link that writes and reads whole packets.
class RawPeer {
 public:
  RawPeer(core::CommPtr comm, ProtocolVersion version) : comm_(std::move(comm)), version_(version) {}

  asio::awaitable<void> send(const Packet& packet) { co_await send_bytes(encode(packet, version_)); }
  asio::awaitable<void> send_bytes(const Bytes& bytes) {
    auto r = co_await comm_->write(bytes);
    EXPECT_TRUE(r.has_value());
  }

  // The next packet, or none when the link ends, fails or stays silent for `wait`.
  asio::awaitable<std::optional<Packet>> next(std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      auto parsed = try_parse(buffer_, version_);
      if (auto* done = std::get_if<Parsed>(&parsed)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(done->size));
        co_return std::move(done->packet);
      }
      if (std::holds_alternative<MqttError>(parsed)) co_return std::nullopt;
      std::array<std::uint8_t, 4096> chunk{};
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      auto raced = co_await (comm_->read(chunk) || timer.async_wait(asio::use_awaitable));
      if (raced.index() == 1) co_return std::nullopt;
      auto got = std::get<0>(raced);
      if (!got || *got == 0) {
        closed_ = true;
        co_return std::nullopt;
      }
      buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<long>(*got));
    }
  }

  // The next packet, which must be of kind T.
  template <class T>
  asio::awaitable<std::optional<T>> expect(std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    auto packet = co_await next(wait);
    if (!packet) {
      ADD_FAILURE() << "no packet";
      co_return std::nullopt;
    }
    if (!std::holds_alternative<T>(*packet)) {
      ADD_FAILURE() << "unexpected packet kind " << packet->index();
      co_return std::nullopt;
    }
    co_return std::get<T>(*packet);
  }

  // True when the link ends (or stays silent) within `wait` without another packet.
  asio::awaitable<bool> ends(std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    auto packet = co_await next(wait);
    co_return !packet && closed_;
  }

  core::Comm& comm() { return *comm_; }
  // True once a read found the link ended.
  bool closed() const { return closed_; }
  void set_version(ProtocolVersion v) { version_ = v; }

 private:
  core::CommPtr comm_;
  ProtocolVersion version_;
  Bytes buffer_;
  bool closed_ = false;
};

inline core::Variable topic_var(std::string name, std::string topic_name, std::string type = "Int32",
                                std::string path = "") {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.size_in_bits = 32;
  v.parameters["Topic"] = std::move(topic_name);
  if (!path.empty()) v.parameters["Path"] = std::move(path);
  return v;
}

}  // namespace korvidane::io::mqtt::test

KV_COROUTINE_FRAMES_END
