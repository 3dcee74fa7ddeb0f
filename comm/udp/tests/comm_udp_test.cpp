/*
 * Checks the UDP transport over loopback against plain sockets that the test itself holds. The
 * factory is tested for its defaults and the text of its setting errors; the UdpLink fixture then
 * opens connectors in stream or datagram mode and plays the other side with blocking calls.
 * Outside the flood test everything runs in one thread, so the transport must have sent before the
 * test blocks on the peer. Several tests also count the messages in the shared log, so an extra
 * log line in the transport makes them fail.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "comm/udp/comm_udp.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"

namespace korvidane::comm::udp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using core::CommError;
using core::ConnectionLogLevel;
using core::JsonValue;
using core::MessageLog;
using testing::run;
using namespace std::chrono_literals;

// Only a view: the string must outlive its use. A temporary, as in write(bytes("x")), lasts until
// the end of the full expression, which includes the run() or co_await around it.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(UdpFactory, DefaultsAndSettingErrors) {
  const CommUdpFactory factory;
  EXPECT_EQ(factory.comm_type(), core::ECommType::Udp);
  EXPECT_EQ(factory.view_id(), "comm.udp");
  EXPECT_FALSE(factory.is_server());
  // Two names have ports of their own; the other two show that any different name falls back to
  // 502.
  for (const auto& [name, port] :
       {std::pair{"ADS", 48898u}, {"Barcode", 3001u}, {"Modbus", 502u}, {"Siemens S7", 502u}}) {
    EXPECT_EQ(factory.default_settings(name), (JsonValue{{"hostname", "127.0.0.1"}, {"port", port}})) << name;
  }

  struct Case {
    JsonValue settings;
    const char* error;
  };
  // The ports lie just below the range, above it, and on its lower edge: -1 and 70000 are refused,
  // 0 is accepted. The string "502" counts as no port at all, so its error says required. A null
  // error means that the settings must pass.
  const Case cases[] = {
      {JsonValue{{"port", 502}}, "missing or invalid setting: 'hostname' is required"},
      {JsonValue{{"hostname", "h"}, {"port", 70000}}, "missing or invalid setting: 'port' out of range: 70000"},
      {JsonValue{{"hostname", "h"}, {"port", -1}}, "missing or invalid setting: 'port' out of range: -1"},
      {JsonValue{{"hostname", "h"}, {"port", "502"}}, "missing or invalid setting: 'port' is required"},
      {JsonValue{{"hostname", "h"}, {"port", 0}}, nullptr},
  };
  for (const auto& c : cases) {
    auto connector = factory.create_connector(c.settings, MessageLog{});
    if (c.error == nullptr) {
      EXPECT_TRUE(connector.has_value()) << c.settings.dump();
    } else {
      ASSERT_FALSE(connector.has_value()) << c.settings.dump();
      EXPECT_EQ(connector.error().display(), c.error);
    }
  }
}

// The peer is an ordinary socket on a port the system chose, so tests can run side by side without
// a fixed port. It is declared after io, which it needs for as long as it lives.
class UdpLink : public ::testing::Test {
 protected:
  asio::io_context io;
  MessageLog log;
  udp::socket peer{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  core::CommConnectorPtr connector(const std::string& host, std::uint16_t port) {
    auto made = CommUdpFactory{}.create_connector(JsonValue{{"hostname", host}, {"port", port}}, log);
    // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  // Blocks until a datagram arrives, so call it only after the transport has sent one. The
  // sender's address comes back in from, which is how a test learns where to send its answer.
  std::string peer_receive(udp::endpoint& from) {
    std::array<char, 256> buffer{};
    const auto n = peer.receive_from(asio::buffer(buffer), from);
    return std::string(buffer.data(), n);
  }
};

TEST_F(UdpLink, StreamModeSendsAndReadsWholeDatagrams) {
  auto comm = run(io, connector("127.0.0.1", peer.local_endpoint().port())->open());
  ASSERT_TRUE(comm.has_value());
  ASSERT_TRUE(run(io, (*comm)->write(bytes("request"))).has_value());
  udp::endpoint client;
  EXPECT_EQ(peer_receive(client), "request");
  // Both datagrams are queued before the first read, so a read that merged them would return 6
  // instead of 3.
  peer.send_to(asio::buffer(std::string("one")), client);
  peer.send_to(asio::buffer(std::string("two")), client);
  std::array<std::uint8_t, 64> buffer{};
  EXPECT_EQ(run(io, (*comm)->read(buffer)).value(), 3u);
  EXPECT_EQ(run(io, (*comm)->read(buffer)).value(), 3u) << "one datagram per read, never merged";
  // The second read wrote over the first at the start of the same buffer.
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "two");

  // An empty write sends nothing and keeps the link up.
  EXPECT_TRUE(run(io, (*comm)->write({})).has_value());
  EXPECT_TRUE((*comm)->is_ok());

  (*comm)->close();
  // After close a read gives 0 and a write succeeds without sending; neither is an error, and
  // neither adds to the log.
  EXPECT_EQ(run(io, (*comm)->read(buffer)).value(), 0u);
  EXPECT_TRUE(run(io, (*comm)->write(bytes("dropped"))).has_value());
  EXPECT_EQ(peer.available(), 0u);
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "UDP connected to: 127.0.0.1:" + std::to_string(peer.local_endpoint().port()));
}

TEST_F(UdpLink, StreamModeWriteWaitsForAPendingRead) {
  auto comm = run(io, connector("127.0.0.1", peer.local_endpoint().port())->open());
  ASSERT_TRUE(comm.has_value());
  ASSERT_TRUE(run(io, (*comm)->write(bytes("hello"))).has_value());
  udp::endpoint client;
  EXPECT_EQ(peer_receive(client), "hello");

  // The coroutines hold these by reference, so they must stay alive until both have finished.
  std::array<std::uint8_t, 16> buffer{};
  bool read_done = false, write_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await (*comm)->read(buffer);
        read_done = true;
      },
      asio::detached);
  // The read must reach its wait and hold the lock before the write is spawned; otherwise the
  // write could go first and the test would show nothing.
  testing::pump(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await (*comm)->write(bytes("queued"));
        write_done = true;
      },
      asio::detached);
  testing::pump(io);
  EXPECT_FALSE(write_done) << "the write waits for the read's lock";
  EXPECT_EQ(peer.available(), 0u);

  // This datagram completes the read, which releases the lock and lets the queued write go out in
  // the same pump.
  peer.send_to(asio::buffer(std::string("wake")), client);
  testing::pump(io);
  EXPECT_TRUE(read_done);
  EXPECT_TRUE(write_done);
  EXPECT_EQ(peer_receive(client), "queued");
}

TEST_F(UdpLink, StreamModeReadErrorIsLoggedAndEndsTheLink) {
  // Taken before the close, since a closed socket no longer has a local endpoint to ask for.
  const auto port = peer.local_endpoint().port();
  peer.close();  // nobody listens: the system answers with "port unreachable"
  // The open succeeds without a listener, because connecting a UDP socket sends nothing.
  auto comm = run(io, connector("127.0.0.1", port)->open());
  ASSERT_TRUE(comm.has_value());
  // The write itself succeeds. The refusal comes back afterwards, and the system reports it on the
  // connected socket's next operation, here the read.
  ASSERT_TRUE(run(io, (*comm)->write(bytes("anyone?"))).has_value());
  std::array<std::uint8_t, 16> buffer{};
  auto n = run(io, (*comm)->read(buffer));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), CommError::io("Connection refused"));
  EXPECT_FALSE((*comm)->is_ok());
  const auto messages = log.messages();
  // One line from the open and one for the error.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].level, ConnectionLogLevel::Error);
  EXPECT_EQ(messages[1].text, "Connection refused");
}

TEST_F(UdpLink, DatagramModeOpensWithoutResolvingAndTimesOutQuietly) {
  // Names under .invalid are reserved and never resolve, so the lookup fails on every machine.
  auto transport = run(io, connector("no-such-host.invalid", 502)->open_datagram());
  ASSERT_TRUE(transport.has_value());
  ASSERT_NE(transport->get(), nullptr);
  const auto local = std::get<core::IpEndpoint>((*transport)->local_endpoint());
  EXPECT_EQ(local.address, asio::ip::make_address("0.0.0.0"));
  EXPECT_NE(local.port, 0);

  std::array<std::uint8_t, 16> buffer{};
  const auto start = std::chrono::steady_clock::now();
  auto received = run(io, (*transport)->recv_from(buffer, 100ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(received.has_value());
  EXPECT_FALSE(received->has_value());
  // Slightly less than the 100 ms asked for, to leave room for timer rounding.
  EXPECT_GE(waited, 90ms);
  EXPECT_TRUE((*transport)->is_ok());
  const auto messages = log.messages();
  // The failed lookup leaves no message of its own, and neither does the time-out.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "UDP datagram bound for peer no-such-host.invalid:502");
}

TEST_F(UdpLink, DatagramModeTakesDatagramsOnlyFromTheConfiguredPeer) {
  auto transport = run(io, connector("127.0.0.1", peer.local_endpoint().port())->open_datagram());
  ASSERT_TRUE(transport.has_value());
  // The transport is bound to the any-address, so the test takes only its port and sends to
  // loopback.
  const auto local_port = std::get<core::IpEndpoint>((*transport)->local_endpoint()).port;
  const udp::endpoint target(asio::ip::make_address("127.0.0.1"), local_port);

  // Same address as the peer but another port, so the filter must compare ports as well.
  udp::socket stranger(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  stranger.send_to(asio::buffer(std::string("forged")), target);
  std::array<std::uint8_t, 16> buffer{};
  auto nothing = run(io, (*transport)->recv_from(buffer, 100ms));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value()) << "a stranger's datagram is dropped";

  // The forged datagram is queued first, so a single recv_from has to drop it and go on to the
  // reply.
  stranger.send_to(asio::buffer(std::string("forged")), target);
  peer.send_to(asio::buffer(std::string("reply")), target);
  auto received = run(io, (*transport)->recv_from(buffer, 1s));
  ASSERT_TRUE(received.has_value() && received->has_value());
  EXPECT_EQ((*received)->size, 5u);
  // Only 5 bytes count: the dropped "forged" passed through the same buffer and its sixth byte may
  // still be there.
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "reply");
  const auto from = std::get<core::IpEndpoint>((*received)->from);
  EXPECT_EQ(from.port, peer.local_endpoint().port());
}

TEST_F(UdpLink, DatagramModeTimeOutHoldsWhileAStrangerFloods) {
  auto transport = run(io, connector("127.0.0.1", peer.local_endpoint().port())->open_datagram());
  ASSERT_TRUE(transport.has_value());
  const udp::endpoint target(asio::ip::make_address("127.0.0.1"),
                             std::get<core::IpEndpoint>((*transport)->local_endpoint()).port);

  // The stranger keeps the socket's queue full until the receive has ended, or for 5 s.
  std::atomic<bool> stop{false};
  // Tells a receive that kept its own time-out from one that ended only because the flood did.
  std::atomic<bool> flood_ran_out{false};
  std::thread stranger([&] {
    // A context of its own keeps this thread off the fixture's io, which the main thread runs.
    asio::io_context own;
    udp::socket socket(own, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The limit ends the thread even if the receive never returns by itself.
    const auto until = std::chrono::steady_clock::now() + 5s;
    const std::string junk(32, 'x');
    while (!stop.load()) {
      if (std::chrono::steady_clock::now() > until) {
        flood_ran_out = true;
        return;
      }
      // A failed send is ignored; the flood just tries again.
      boost::system::error_code ignored;
      socket.send_to(asio::buffer(junk), target, 0, ignored);
    }
  });
  // Gives the flood time to fill the queue before the receive starts.
  std::this_thread::sleep_for(20ms);
  std::array<std::uint8_t, 64> buffer{};
  auto received = run(io, (*transport)->recv_from(buffer, 50ms), 10s);
  // Stop and join come before the first ASSERT: a failed one returns at once, and destroying a
  // thread that is still joinable ends the whole program.
  stop = true;
  stranger.join();
  ASSERT_TRUE(received.has_value());
  EXPECT_FALSE(received->has_value()) << "no datagram of the peer came";
  EXPECT_FALSE(flood_ran_out.load()) << "the receive ended only once the flood stopped";
}

TEST_F(UdpLink, DatagramModeTakesRepliesFromWhereTheDriverSent) {
  // The name does not resolve here; the driver resolved its peer itself and sends to it.
  auto transport = run(io, connector("no-such-host.invalid", 502)->open_datagram());
  ASSERT_TRUE(transport.has_value());
  const core::IpEndpoint peer_endpoint{peer.local_endpoint().address(), peer.local_endpoint().port()};
  // The peer list is empty until this call, which adds the target; without it the "pong" below
  // would be dropped.
  ASSERT_TRUE(run(io, (*transport)->send_to(bytes("ping"), peer_endpoint)).has_value());
  udp::endpoint client;
  EXPECT_EQ(peer_receive(client), "ping");
  peer.send_to(asio::buffer(std::string("pong")), client);
  std::array<std::uint8_t, 16> buffer{};
  auto received = run(io, (*transport)->recv_from(buffer, 1s));
  ASSERT_TRUE(received.has_value() && received->has_value());
  EXPECT_EQ(std::get<core::IpEndpoint>((*received)->from), peer_endpoint);
}

TEST_F(UdpLink, DatagramModeErrors) {
  auto transport = run(io, connector("127.0.0.1", 502)->open_datagram());
  ASSERT_TRUE(transport.has_value());
  auto& link = **transport;
  std::array<std::uint8_t, 4> buffer{};

  // A MAC address is refused before the socket is touched, so the link stays up.
  auto mac = run(io, link.send_to(bytes("x"), core::MacAddress{1, 2, 3, 4, 5, 6}));
  ASSERT_FALSE(mac.has_value());
  EXPECT_EQ(mac.error(), CommError::other("UDP datagram requires an IP endpoint"));
  EXPECT_TRUE(link.is_ok());

  // An IPv6 target passes the endpoint check but fails in the IPv4 socket itself, and that error
  // ends the link.
  auto v6 = run(io, link.send_to(bytes("x"), core::IpEndpoint{asio::ip::make_address("::1"), 502}));
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().kind(), CommError::Kind::Io);
  EXPECT_FALSE(link.is_ok());
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].level, ConnectionLogLevel::Error);
  EXPECT_EQ(messages[1].text, v6.error().text());

  // Both calls run on the ended link before the loop starts. The lambda drops the datagram type of
  // recv_from, so that both results fit into one list.
  for (auto result :
       {run(io, link.send_to(bytes("x"), core::IpEndpoint{asio::ip::make_address("127.0.0.1"), 502})), [&] {
          auto r = run(io, link.recv_from(buffer, 10ms));
          return r ? std::expected<void, CommError>{} : std::unexpected(r.error());
        }()}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CommError::io("socket closed").with_kind(core::ErrorKind::Closed));
  }
  EXPECT_EQ(log.size(), 2u) << "nothing logged after the link is down";
}

}  // namespace
}  // namespace korvidane::comm::udp
