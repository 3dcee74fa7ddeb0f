#pragma once
// Test support: coroutines run with a time bound, connected TCP links on
// loopback, and a scripted controller end that reads and answers frames.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

#include "comm/tcp/comm_tcp.hpp"
#include "core/comm.hpp"
#include "core/message_log.hpp"
#include "io/siemens/cotp.hpp"
#include "io/siemens/s7_pdu.hpp"
#include "io/siemens/tpkt.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"

namespace korvidane::io::siemens::test {

using namespace korvidane::testing;

// A coroutine started at once, whose result is awaited later (the test
// plays the controller in between).
template <class T>
class Started {
 public:
  Started(std::shared_ptr<std::optional<T>> result, std::shared_ptr<boost::asio::steady_timer> done)
      : result_(std::move(result)), done_(std::move(done)) {}
  boost::asio::awaitable<T> get() {
    while (!*result_) {
      boost::system::error_code ec;
      co_await done_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return std::move(**result_);
  }

 private:
  std::shared_ptr<std::optional<T>> result_;
  std::shared_ptr<boost::asio::steady_timer> done_;
};

template <class T>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> a, std::shared_ptr<std::optional<T>> result,
                                      std::shared_ptr<boost::asio::steady_timer> done) {
  *result = co_await std::move(a);
  done->cancel();
}

template <class T>
Started<T> start(boost::asio::any_io_executor ex, boost::asio::awaitable<T> a) {
  auto result = std::make_shared<std::optional<T>>();
  auto done = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
  boost::asio::co_spawn(ex, run_into(std::move(a), result, done), boost::asio::detached);
  return Started<T>(result, done);
}

// The controller end of a link, driven by the test: reads whole TPKT frames
// and writes frames built from TPDUs or S7 PDUs.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(core::CommPtr comm) : comm_(std::move(comm)) {}

  boost::asio::awaitable<CotpPacket> read_tpdu() {
    std::vector<std::uint8_t> head(4);
    auto ok = co_await core::read_full(*comm_, head);
    EXPECT_TRUE(ok && *ok);
    std::vector<std::uint8_t> rest(TpktPacket::length_field(head) - 4);
    ok = co_await core::read_full(*comm_, rest);
    EXPECT_TRUE(ok && *ok);
    auto tpdu = CotpPacket::parse(rest);
    EXPECT_TRUE(tpdu.has_value());
    co_return tpdu ? *tpdu : CotpPacket{};
  }
  boost::asio::awaitable<S7Packet> read_job() {
    auto tpdu = co_await read_tpdu();
    last_nr = tpdu.tpdu_nr;
    auto pdu = S7Packet::parse(tpdu.data);
    EXPECT_TRUE(pdu.has_value());
    co_return pdu ? *pdu : S7Packet{};
  }
  boost::asio::awaitable<void> send_raw(std::vector<std::uint8_t> bytes) {
    auto w = co_await comm_->write(bytes);
    EXPECT_TRUE(w.has_value());
  }
  boost::asio::awaitable<void> send_tpdu(const CotpPacket& tpdu) {
    co_await send_raw(TpktPacket::encode(tpdu.encode()));
  }
  boost::asio::awaitable<void> send_pdu(const S7Packet& pdu) {
    co_await send_tpdu(CotpPacket::data_tpdu(0x80, pdu.encode()));
  }
  // Answers the CR with a CC and setup communication confirming `pdu`.
  boost::asio::awaitable<void> accept(std::uint16_t pdu = 480) {
    auto cr = co_await read_tpdu();
    EXPECT_EQ(cr.type, CotpPduType::ConnectionRequest);
    last_cr = cr;
    CotpPacket cc;
    cc.type = CotpPduType::ConnectionConfirm;
    cc.dst_ref = cr.src_ref;
    cc.src_ref = 1;
    co_await send_tpdu(cc);
    auto setup = co_await read_job();
    S7Packet reply;
    reply.type = S7Rosctr::AckData;
    reply.pdu_ref = setup.pdu_ref;
    reply.parameter = encode_setup_param(1, 1, pdu);
    co_await send_pdu(reply);
  }

  core::Comm& comm() { return *comm_; }
  CotpPacket last_cr;
  std::uint8_t last_nr = 0;

 private:
  core::CommPtr comm_;
};

// An AckData answering `job` with read items built from (return code, bytes).
inline S7Packet read_answer(const S7Packet& job, std::uint8_t rc, std::vector<std::uint8_t> bytes) {
  S7Packet r;
  r.type = S7Rosctr::AckData;
  r.pdu_ref = job.pdu_ref;
  r.parameter = {kFuncRead, 1};
  const auto bits = static_cast<std::uint16_t>(bytes.size() * 8);
  if (rc == kRcSuccess) {
    r.data = {rc, kDataByte, static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    r.data.insert(r.data.end(), bytes.begin(), bytes.end());
  } else {
    r.data = {rc, 0, 0, 0};
  }
  return r;
}

}  // namespace korvidane::io::siemens::test
