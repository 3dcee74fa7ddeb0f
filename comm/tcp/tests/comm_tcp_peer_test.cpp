// The TCP client against programs nobody here wrote: socat as an echo server, and a
// python request/reply peer that answers whole frames only (to look for Nagle stalls).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "comm/tcp/comm_tcp_stream.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"
#include "tests/support/peers_required.hpp"

namespace korvidane::comm::tcp {
namespace {

namespace asio = boost::asio;
using core::JsonValue;
using core::MessageLog;
using testing::run;

class TcpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_PEER(testing::program_exists("/usr/bin/socat"), "socat is not installed: run scripts/setup");
  }

  /// Opens a client link, retrying while the peer is still starting (bounded).
  core::CommPtr open_retrying(std::uint16_t port) {
    auto connector = CommTcpClientFactory{}.create_connector(JsonValue{{"hostname", "127.0.0.1"}, {"port", port}}, log);
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto comm = run(io, (*connector)->open());
      if (comm) return std::move(*comm);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "peer did not start listening on " << port;
    return nullptr;
  }

  asio::io_context io;
  MessageLog log;
};

TEST_F(TcpPeer, SocatEchoesLargeWritesAndItsExitEndsTheLink) {
  const auto port = testing::free_port();
  testing::PeerProcess socat(
      {"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "EXEC:/bin/cat"});
  auto comm = open_retrying(port);
  ASSERT_NE(comm, nullptr);

  std::vector<std::uint8_t> sent(200'000);
  std::iota(sent.begin(), sent.end(), std::uint8_t{0});
  ASSERT_TRUE(run(io, comm->write(sent)).has_value());
  std::vector<std::uint8_t> echoed(sent.size());
  auto full = run(io, core::read_full(*comm, echoed));
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(*full);
  EXPECT_EQ(echoed, sent);

  socat.stop();
  std::array<std::uint8_t, 16> buffer{};
  auto n = run(io, comm->read(buffer));
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(comm->is_ok());
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "TCP Client connected to: 127.0.0.1:" + std::to_string(port));
}

TEST_F(TcpPeer, SocatClientReachesTheServerTransport) {
  MessageLog server_log;
  auto server = run(io, CommTcpServerConnector::bind("127.0.0.1", 0, server_log));
  ASSERT_TRUE(server.has_value());
  const auto port = (*server)->local_port();
  // socat connects and echoes whatever the server sends.
  testing::PeerProcess socat({"/usr/bin/socat", "TCP:127.0.0.1:" + std::to_string(port), "EXEC:/bin/cat"});
  auto client = run(io, (*server)->accept());
  ASSERT_TRUE(client.has_value());
  const std::string ping = "ping from the server";
  ASSERT_TRUE(run(io, (*client)->write(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size())))
                  .has_value());
  std::vector<std::uint8_t> echoed(ping.size());
  auto full = run(io, core::read_full(**client, echoed));
  ASSERT_TRUE(full.has_value() && *full);
  EXPECT_EQ(std::string(echoed.begin(), echoed.end()), ping);

  socat.stop();
  std::array<std::uint8_t, 4> buffer{};
  EXPECT_EQ(run(io, (*client)->read(buffer)).value(), 0u);
  const auto messages = server_log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[1].text.starts_with("TCP Client connected: 127.0.0.1:"));
}

// Round trips of 12-byte requests against a peer that answers whole frames only, with the
// request written in one piece and in two pieces, with and without TCP_NODELAY. Prints the
// mean round trip; asserts only that every reply arrived.
TEST_F(TcpPeer, NagleMeasurementOnRequestReply) {
  const std::string script = testing::source_path("tests/peers/comm/framed_echo.py");
  testing::PeerProcess peer({"/usr/bin/python3", script, "12", "60"});
  const auto line = peer.read_line();
  ASSERT_TRUE(line.has_value()) << "peer did not start";
  const auto port = static_cast<std::uint16_t>(std::stoi(*line));

  // pieces: how many writes carry one request; requests: how many are written before
  // the replies are read (2 = pipelined).
  struct Mode {
    const char* name;
    int pieces;
    int requests;
    bool no_delay;
  };
  constexpr int kRounds = 40;
  for (const Mode mode : {Mode{"one write, Nagle", 1, 1, false}, Mode{"one write, no-delay", 1, 1, true},
                          Mode{"two writes, Nagle", 2, 1, false}, Mode{"two writes, no-delay", 2, 1, true},
                          Mode{"pipelined pair, Nagle", 1, 2, false}, Mode{"pipelined pair, no-delay", 1, 2, true},
                          Mode{"eight in one write", 0, 8, true}}) {
    auto comm = open_retrying(port);
    ASSERT_NE(comm, nullptr);
    dynamic_cast<CommTcp&>(*comm).stream().set_option(asio::ip::tcp::no_delay(mode.no_delay));
    std::vector<std::uint8_t> request(12, 0x5a), reply(12);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      if (mode.pieces == 0) {
        // All requests in one write, as a pipelining client sends them.
        std::vector<std::uint8_t> batch(request.size() * static_cast<std::size_t>(mode.requests), 0x5a);
        ASSERT_TRUE(run(io, comm->write(batch)).has_value());
      }
      for (int r = 0; r < mode.requests && mode.pieces != 0; ++r) {
        if (mode.pieces == 2) {
          ASSERT_TRUE(run(io, comm->write(std::span(request).first(6))).has_value());
          ASSERT_TRUE(run(io, comm->write(std::span(request).subspan(6))).has_value());
        } else {
          ASSERT_TRUE(run(io, comm->write(request)).has_value());
        }
      }
      for (int r = 0; r < mode.requests; ++r) {
        auto full = run(io, core::read_full(*comm, reply));
        ASSERT_TRUE(full.has_value() && *full);
      }
    }
    const auto mean_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() /
        kRounds;
    std::printf("[nagle] %-26s mean round trip %lld us\n", mode.name, static_cast<long long>(mean_us));
    RecordProperty(mode.name, std::to_string(mean_us) + " us");
  }
}

}  // namespace
}  // namespace korvidane::comm::tcp
