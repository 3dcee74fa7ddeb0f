// UDP in both modes against socat as an echo peer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "comm/udp/comm_udp.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"
#include "tests/support/peers_required.hpp"

namespace korvidane::comm::udp {
namespace {

namespace asio = boost::asio;
using core::JsonValue;
using core::MessageLog;
using testing::run;
using namespace std::chrono_literals;

// Starts socat as an echo server on a free UDP port and builds a connector for it; each test opens
// its own link. SetUp makes no check that socat is listening yet, so a test must cope with a peer
// that does not answer at first.
class UdpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_PEER(testing::program_exists("/usr/bin/socat"), "socat is not installed: run scripts/setup");
    port = testing::free_port(SOCK_DGRAM);
    // With fork, each datagram gets its own child running cat, which sends the bytes back to the
    // sender; -T 20 ends a child after 20 idle seconds.
    socat.emplace(std::vector<std::string>{"/usr/bin/socat", "-T", "20",
                                           "UDP-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork",
                                           "EXEC:/bin/cat"});
    auto made = CommUdpFactory{}.create_connector(JsonValue{{"hostname", "127.0.0.1"}, {"port", port}}, log);
    ASSERT_TRUE(made.has_value());
    connector = std::move(*made);
  }

  asio::io_context io;
  MessageLog log;
  std::uint16_t port = 0;
  std::optional<testing::PeerProcess> socat;
  core::CommConnectorPtr connector;
};

TEST_F(UdpPeer, DatagramRequestsAreAnsweredBySocat) {
  auto transport = run(io, connector->open_datagram());
  ASSERT_TRUE(transport.has_value() && *transport);
  const core::DatagramEndpoint peer = core::IpEndpoint{asio::ip::make_address("127.0.0.1"), port};
  std::vector<std::uint8_t> receive(512);
  std::uint64_t lost = 0;
  for (std::uint8_t id = 1; id <= 5; ++id) {
    // The id makes each request differ, so a late echo of an earlier one would fail the comparison
    // below.
    const std::vector<std::uint8_t> request{0, id, 0xde, 0xad, 0xbe, 0xef};
    // Retries cover the moment socat needs to start.
    auto reply = run(io, core::datagram_request(**transport, peer, request, receive, 200ms, 20, lost), 10s);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    ASSERT_TRUE(reply->has_value()) << "no reply to request " << int(id);
    EXPECT_EQ(**reply, request);
  }
  // One counter serves all five requests and must still be 0 after the last.
  EXPECT_EQ(lost, 0u);
  EXPECT_TRUE((*transport)->is_ok());
}

TEST_F(UdpPeer, StreamModeEchoesThroughSocat) {
  // Wait until socat answers (datagram mode retries), then use a stream-mode link.
  {
    // The probe lives only in this block, so its link is gone before the stream link opens.
    auto probe = run(io, connector->open_datagram());
    ASSERT_TRUE(probe.has_value() && *probe);
    std::vector<std::uint8_t> receive(16);
    std::uint64_t lost = 0;
    const std::vector<std::uint8_t> ping{9, 9};
    auto reply = run(io,
                     core::datagram_request(**probe, core::IpEndpoint{asio::ip::make_address("127.0.0.1"), port}, ping,
                                            receive, 200ms, 20, lost),
                     10s);
    ASSERT_TRUE(reply.has_value() && reply->has_value()) << "socat did not start";
  }
  auto comm = run(io, connector->open());
  ASSERT_TRUE(comm.has_value());
  std::vector<std::uint8_t> buffer(64);
  for (const std::string text : {"hello over udp", "second datagram"}) {
    ASSERT_TRUE(run(io, (*comm)->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
                    .has_value());
    auto n = run(io, (*comm)->read(buffer), 5s);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    // The buffer is reused without clearing, so only the first *n bytes are compared: 14 for the
    // first text, 15 for the second.
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(*n)), text);
  }
  EXPECT_TRUE((*comm)->is_ok());
  // The probe wrote its own line to the same log, so only the last message is checked.
  EXPECT_EQ(log.messages().back().text, "UDP connected to: 127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace korvidane::comm::udp
