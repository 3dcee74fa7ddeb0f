/*
 * Tests the TCP factories and then real links over loopback. The factory tests need no socket:
 * they compare default settings, error texts and the order of the checks. The TcpLink tests bind a
 * listener on a port chosen by the system, connect a client to it, accept the other end and drive
 * both from one io_context, one operation at a time unless a test needs two pending at once.
 * Besides the bytes, they check what each side logs, since the notices and their number are part
 * of the expected behaviour.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "comm/tcp/comm_tcp_stream.hpp"
#include "comm/tcp/tcp_listener.hpp"
#include "core/datagram.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"

namespace korvidane::comm::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::CommError;
using core::ConnectionLogLevel;
using core::JsonValue;
using core::MessageLog;
using testing::run;

// The span does not own the text. In calls such as write(bytes("hello")) the temporary string
// lives until the whole expression ends, which is after run has returned.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(TcpFactories, DefaultPortsFollowTheDriverName) {
  struct Case {
    const char* io_name;
    std::uint64_t client_port;
    std::uint64_t server_port;
  };
  // ADS and Barcode have a client port of their own but fall back to 502 as servers. The last row
  // shows that the name is matched with its case: "siemens s7" gets 502, not 102.
  const Case cases[] = {
      {"Siemens S7", 102, 102}, {"Siemens S7 Plus", 102, 102}, {"ADS", 48898, 502},
      {"Barcode", 3001, 502},   {"Modbus", 502, 502},          {"siemens s7", 502, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.io_name);
    const JsonValue client = CommTcpClientFactory{}.default_settings(c.io_name);
    EXPECT_EQ(client, (JsonValue{{"hostname", "127.0.0.1"}, {"port", c.client_port}}));
    // Checked apart because JSON equality treats signed and unsigned integers of the same value as
    // equal.
    EXPECT_TRUE(client["port"].is_number_unsigned());
    EXPECT_EQ(CommTcpServerFactory{}.default_settings(c.io_name),
              (JsonValue{{"hostname", "0.0.0.0"}, {"port", c.server_port}}));
  }
  EXPECT_EQ(CommTcpClientFactory{}.view_id(), "comm.tcp.client");
  EXPECT_FALSE(CommTcpClientFactory{}.is_server());
  EXPECT_EQ(CommTcpServerFactory{}.view_id(), "comm.tcp.server");
  EXPECT_TRUE(CommTcpServerFactory{}.is_server());
  EXPECT_EQ(CommTcpServerFactory{}.comm_type(), core::ECommType::TcpServer);
}

TEST(TcpFactories, ClientSettingsAreCheckedInOrder) {
  struct Case {
    JsonValue settings;
    const char* error;  // display text, or nullptr when accepted
  };
  // Hostname is checked before port. Unlike the SSH settings, a port given as text or as 502.0 is
  // refused instead of replaced by a default. The limits are exact: 65535 and 0 pass, 65536 and -1
  // do not.
  const Case cases[] = {
      {JsonValue{{"port", 502}}, "missing or invalid setting: 'hostname' is required"},
      {JsonValue{{"hostname", 5}, {"port", 502}}, "missing or invalid setting: 'hostname' is required"},
      {JsonValue{{"hostname", "h"}}, "missing or invalid setting: 'port' is required"},
      {JsonValue{{"hostname", "h"}, {"port", "502"}}, "missing or invalid setting: 'port' is required"},
      {JsonValue{{"hostname", "h"}, {"port", 502.0}}, "missing or invalid setting: 'port' is required"},
      {JsonValue{{"hostname", "h"}, {"port", 65536}}, "missing or invalid setting: 'port' out of range: 65536"},
      {JsonValue{{"hostname", "h"}, {"port", -1}}, "missing or invalid setting: 'port' out of range: -1"},
      {JsonValue{{"hostname", "h"}, {"port", 65535}}, nullptr},
      {JsonValue{{"hostname", " h "}, {"port", 0}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    MessageLog log;
    auto connector = CommTcpClientFactory{}.create_connector(c.settings, log);
    if (c.error == nullptr) {
      ASSERT_TRUE(connector.has_value());
      auto* tcp = dynamic_cast<CommTcpClientConnector*>(connector->get());
      ASSERT_NE(tcp, nullptr);
      // The name is kept as given: " h " is not trimmed.
      EXPECT_EQ(tcp->hostname(), c.settings["hostname"].get<std::string>());
    } else {
      ASSERT_FALSE(connector.has_value());
      EXPECT_EQ(connector.error().kind(), CommError::Kind::InvalidSetting);
      EXPECT_EQ(connector.error().display(), c.error);
    }
    // Neither accepting nor refusing settings writes to the log; the first notice belongs to
    // open().
    EXPECT_EQ(log.size(), 0u);
  }
}

TEST(TcpFactories, ServerRefusesCreateConnectorWhateverTheSettings) {
  // One empty object and one complete set of settings, to show that the refusal does not depend on
  // the content.
  for (const JsonValue& settings : {JsonValue::object(), JsonValue{{"hostname", "0.0.0.0"}, {"port", 502}}}) {
    auto connector = CommTcpServerFactory{}.create_connector(settings, MessageLog{});
    ASSERT_FALSE(connector.has_value());
    EXPECT_EQ(connector.error(),
              CommError::other("TcpServer uses CommTcpServerConnector directly, not create_connector"));
  }
}

// Both ends of a link share one io_context, and each helper runs its operation to the end before
// it returns. The two logs are separate so that a test can tell which side wrote a notice. Links
// are locals of the test bodies, so they are destroyed before io.
class TcpLink : public ::testing::Test {
 protected:
  asio::io_context io;
  MessageLog server_log;
  MessageLog client_log;

  // Port 0 lets the system choose, so tests do not compete for a fixed port; callers read the real
  // one from local_port(). On failure the expectation is recorded and null returned.
  std::unique_ptr<CommTcpServerConnector> bind_server(const std::string& host = "127.0.0.1") {
    auto server = run(io, CommTcpServerConnector::bind(host, 0, server_log));
    EXPECT_TRUE(server.has_value());
    return server ? std::move(*server) : nullptr;
  }

  // Works before the server has called accept: the system completes the connection in the
  // listener's backlog. That is why tests can connect first and accept afterwards on a single
  // thread.
  core::CommPtr connect(std::uint16_t port) {
    auto connector =
        CommTcpClientFactory{}.create_connector(JsonValue{{"hostname", "127.0.0.1"}, {"port", port}}, client_log);
    EXPECT_TRUE(connector.has_value());
    auto comm = run(io, (*connector)->open());
    EXPECT_TRUE(comm.has_value()) << (comm ? "" : comm.error().display());
    return comm ? std::move(*comm) : nullptr;
  }

  // Does a single read, so the result is whatever has arrived, up to size bytes, and may be
  // shorter than what the peer sent in total. An empty string means the end of the link or a
  // failed read.
  std::string read_text(core::Comm& comm, std::size_t size = 64) {
    std::vector<std::uint8_t> buffer(size);
    auto n = run(io, comm.read(buffer));
    EXPECT_TRUE(n.has_value());
    return n ? std::string(buffer.begin(), buffer.begin() + static_cast<long>(*n)) : std::string{};
  }
};

TEST_F(TcpLink, ClientAndServerExchangeBytesAndLogTheirNotices) {
  auto server = bind_server();
  const auto port = server->local_port();
  auto client = connect(port);
  auto accepted = run(io, server->accept());
  ASSERT_TRUE(accepted.has_value());

  ASSERT_TRUE(run(io, client->write(bytes("hello"))).has_value());
  EXPECT_EQ(read_text(**accepted), "hello");
  ASSERT_TRUE(run(io, (*accepted)->write(bytes("world!"))).has_value());
  // The buffer takes three of the six bytes; the other three must stay available for the next
  // read.
  EXPECT_EQ(read_text(*client, 3), "wor");
  EXPECT_EQ(read_text(*client), "ld!");

  // Nagle's algorithm is off on both ends (see tcp_connect.hpp for the measurement).
  asio::ip::tcp::no_delay client_delay, server_delay;
  // The cast reaches the socket below the Comm, since the option is not visible through the
  // interface.
  dynamic_cast<CommTcp&>(*client).stream().get_option(client_delay);
  dynamic_cast<CommTcp&>(**accepted).stream().get_option(server_delay);
  EXPECT_TRUE(client_delay.value());
  EXPECT_TRUE(server_delay.value());

  const auto client_messages = client_log.messages();
  ASSERT_EQ(client_messages.size(), 1u);
  EXPECT_EQ(client_messages[0].text, "TCP Client connected to: 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(client_messages[0].level, ConnectionLogLevel::Info);
  const auto server_messages = server_log.messages();
  ASSERT_EQ(server_messages.size(), 2u);
  // The notice shows the requested port 0, not the port the system chose.
  EXPECT_EQ(server_messages[0].text, "TCP Server listening on :0");
  EXPECT_TRUE(server_messages[1].text.starts_with("TCP Client connected: 127.0.0.1:"));
  EXPECT_NE(server_messages[1].text, "TCP Client connected: 127.0.0.1:" + std::to_string(port))
      << "the notice names the client, not the listener";
}

TEST_F(TcpLink, PeerCloseEndsTheLinkQuietly) {
  auto server = bind_server();
  auto client = connect(server->local_port());
  auto accepted = run(io, server->accept());
  ASSERT_TRUE(accepted.has_value());
  // Releasing the accepted Comm closes its socket, which the client sees as an orderly end of
  // stream.
  accepted->reset();

  std::array<std::uint8_t, 8> buffer{};
  auto n = run(io, client->read(buffer));
  ASSERT_TRUE(n.has_value());
  // Zero bytes without an error is how the end of the link is reported.
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(client->is_ok());
  // Once the link has ended a write still returns success, so a caller has to ask is_ok() to
  // notice the end.
  EXPECT_TRUE(run(io, client->write(bytes("ignored"))).has_value());
  EXPECT_EQ(client_log.size(), 1u) << "only the connect notice";
}

TEST_F(TcpLink, CloseStopsReadsEvenWithBytesWaiting) {
  auto server = bind_server();
  auto client = connect(server->local_port());
  auto accepted = run(io, server->accept());
  ASSERT_TRUE(run(io, (*accepted)->write(bytes("pending"))).has_value());
  // The seven bytes are already on their way to the client, yet after close() the read must return
  // 0 and not deliver them.
  client->close();
  EXPECT_FALSE(client->is_ok());
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_EQ(run(io, client->read(buffer)).value(), 0u);
  // The socket stays open until the Comm is released: the server sees no end yet.
  EXPECT_TRUE((*accepted)->is_ok());
}

TEST_F(TcpLink, EmptyWritesAndReadsLeaveTheLinkUp) {
  auto server = bind_server();
  auto client = connect(server->local_port());
  auto accepted = run(io, server->accept());
  EXPECT_TRUE(run(io, client->write({})).has_value());
  // Zero here does not mean the end of the link, as it does for a buffer with room; is_ok() on the
  // next line tells the two apart.
  EXPECT_EQ(run(io, client->read({})).value(), 0u);
  EXPECT_TRUE(client->is_ok());
  ASSERT_TRUE(run(io, client->write(bytes("x"))).has_value());
  EXPECT_EQ(read_text(**accepted), "x") << "nothing was sent for the empty write";
}

TEST_F(TcpLink, ResetByPeerIsLoggedOnceWithTheReturnedText) {
  auto server = bind_server();
  auto client = connect(server->local_port());
  // A raw accept so that the test can reset the connection (linger 0).
  auto accepted = run(io, server->accept());
  ASSERT_TRUE(accepted.has_value());
  // Reach the socket under the Comm: reset it by hand.
  auto* raw = dynamic_cast<CommTcp*>(accepted->get());
  ASSERT_NE(raw, nullptr);
  // With linger on and a time of 0, close sends a reset instead of an orderly end, so the client's
  // read fails rather than returning 0.
  raw->stream().set_option(tcp::socket::linger(true, 0));
  raw->stream().close();

  std::array<std::uint8_t, 8> buffer{};
  auto n = run(io, client->read(buffer));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), CommError::Kind::Io);
  EXPECT_EQ(n.error().text(), "Connection reset by peer");
  EXPECT_FALSE(client->is_ok());
  const auto messages = client_log.messages();
  // The connect notice and one error: the failure is logged by the link itself and also returned,
  // with the same text.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].level, ConnectionLogLevel::Error);
  EXPECT_EQ(messages[1].text, n.error().text());
}

// On a client's link (shared by any coroutine) and on an accepted link (taken
// one operation at a time by its server handler) alike.
TEST_F(TcpLink, WriteWaitsForAPendingReadOnTheSameLink) {
  // One link serves both rounds. Each round leaves nothing pending or unread, otherwise the second
  // would start with stray bytes.
  auto server = bind_server();
  auto client = connect(server->local_port());
  auto accepted = run(io, server->accept());
  ASSERT_TRUE(accepted.has_value());

  for (const bool server_side : {false, true}) {
    SCOPED_TRACE(server_side ? "accepted link" : "client link");
    core::Comm& link = server_side ? **accepted : *client;
    core::Comm& peer = server_side ? *client : **accepted;
    // The coroutines below hold the buffer and both flags by reference, so both must finish before
    // this round ends; the peer's reply is what lets them.
    std::array<std::uint8_t, 16> buffer{};
    bool read_done = false;
    bool write_done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await link.read(buffer);
          read_done = true;
        },
        asio::detached);
    // The read has to be pending before the write is started, or the test would not show the write
    // waiting.
    testing::pump(io);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto written = co_await link.write(bytes("req"));
          write_done = written.has_value();
        },
        asio::detached);
    testing::pump(io);
    EXPECT_FALSE(read_done);
    EXPECT_FALSE(write_done) << "the write must wait for the read";

    // The reply completes the read, which frees the link for the held-back write; only then does
    // "req" reach the peer.
    ASSERT_TRUE(run(io, peer.write(bytes("reply"))).has_value());
    testing::pump(io);
    EXPECT_TRUE(read_done);
    EXPECT_TRUE(write_done);
    EXPECT_EQ(read_text(peer), "req");
  }
}

TEST_F(TcpLink, AnAbandonedReadLeavesTheLinkUsable) {
  using namespace asio::experimental::awaitable_operators;
  auto server = bind_server();
  auto client = connect(server->local_port());
  auto accepted = run(io, server->accept());

  std::array<std::uint8_t, 16> buffer{};
  // The lambda is a temporary that lives until run returns, so its captures stay valid while the
  // coroutine is suspended.
  auto raced = run(io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    // The operator finishes with the first operation to complete and cancels the other. No data
    // was sent, so the timer ends after 30 ms and the read is cancelled; index 0 would be the
    // read, 1 is the timer.
    auto result = co_await (client->read(buffer) || timer.async_wait(asio::use_awaitable));
    co_return result.index() == 1;
  }());
  EXPECT_TRUE(raced) << "the timer wins";
  // A cancelled read is neither an end nor an error: the link stays up and the log keeps just the
  // connect notice.
  EXPECT_TRUE(client->is_ok());
  EXPECT_EQ(client_log.size(), 1u);
  ASSERT_TRUE(run(io, (*accepted)->write(bytes("late"))).has_value());
  // Bytes sent after the cancellation go to the next read, so the abandoned one has not swallowed
  // them.
  EXPECT_EQ(read_text(*client), "late");
}

TEST_F(TcpLink, TwoClientsAreIndependentAndLoggedInAcceptOrder) {
  auto server = bind_server();
  auto first = connect(server->local_port());
  // Accepting right after each connect fixes which accepted link belongs to which client.
  auto first_accepted = run(io, server->accept());
  auto second = connect(server->local_port());
  auto second_accepted = run(io, server->accept());
  ASSERT_TRUE(first_accepted && second_accepted);

  first.reset();
  std::array<std::uint8_t, 4> buffer{};
  // Dropping the first client ends only its own accepted link; the second still carries data
  // below.
  EXPECT_EQ(run(io, (*first_accepted)->read(buffer)).value(), 0u);
  EXPECT_TRUE((*second_accepted)->is_ok());
  ASSERT_TRUE(run(io, second->write(bytes("ok"))).has_value());
  EXPECT_EQ(read_text(**second_accepted), "ok");

  const auto messages = server_log.messages();
  // One listening notice, then one for each client.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[1].text.starts_with("TCP Client connected: 127.0.0.1:"));
  EXPECT_TRUE(messages[2].text.starts_with("TCP Client connected: 127.0.0.1:"));
  // Both clients come from the same address, so the texts differ by the client's port.
  EXPECT_NE(messages[1].text, messages[2].text);
}

TEST_F(TcpLink, ListenerBindsOnlyTheConfiguredAddress) {
  auto server = bind_server("127.0.0.1");
  const auto port = server->local_port();
  auto connector =
      CommTcpClientFactory{}.create_connector(JsonValue{{"hostname", "127.0.0.2"}, {"port", port}}, client_log);
  auto comm = run(io, (*connector)->open());
  ASSERT_FALSE(comm.has_value()) << "a listener on 127.0.0.1 must not answer on 127.0.0.2";
  EXPECT_EQ(comm.error(), CommError::connection_failed("Connection refused"));
  EXPECT_EQ(client_log.size(), 0u) << "a failed open logs nothing";
}

TEST_F(TcpLink, BindAndConnectFailuresCarryTheSystemText) {
  auto server = bind_server();
  // Address reuse lets a listener take over a port with lingering connections, but not one on
  // which another socket is still listening.
  auto second = run(io, CommTcpServerConnector::bind("127.0.0.1", server->local_port(), MessageLog{}));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), CommError::io("Address already in use"));

  // The ending .invalid is reserved and never resolves. The text comes from the resolver and
  // varies between systems, so the test asks only that it is not empty.
  auto connector = CommTcpClientFactory{}.create_connector(
      JsonValue{{"hostname", "no-such-host.invalid"}, {"port", 502}}, client_log);
  auto comm = run(io, (*connector)->open());
  ASSERT_FALSE(comm.has_value());
  EXPECT_EQ(comm.error().kind(), CommError::Kind::ConnectionFailed);
  EXPECT_FALSE(comm.error().text().empty());
  EXPECT_EQ(client_log.size(), 0u);

  // Calls the listener function directly, since a name that cannot be resolved must fail there too
  // instead of binding some other address.
  auto listener_error = run(io, []() -> asio::awaitable<std::string> {
    auto listener = co_await bind_tcp_listener("no-such-host.invalid", 0);
    co_return listener ? std::string("bound") : listener.error();
  }());
  EXPECT_NE(listener_error, "bound");
}

TEST_F(TcpLink, AConnectorOpensIndependentLinksAndHasNoDatagramMode) {
  auto server = bind_server();
  auto connector = CommTcpClientFactory{}.create_connector(
      JsonValue{{"hostname", "127.0.0.1"}, {"port", server->local_port()}}, client_log);
  // Neither link is accepted in this test; waiting in the backlog is enough for both to count as
  // open.
  auto a = run(io, (*connector)->open());
  auto b = run(io, (*connector)->open());
  ASSERT_TRUE(a && b);
  (*a)->close();
  EXPECT_TRUE((*b)->is_ok());
  auto datagram = run(io, (*connector)->open_datagram());
  ASSERT_TRUE(datagram.has_value());
  // Success with a null pointer is the answer for a transport without a datagram mode, so callers
  // must test the pointer as well as the result.
  EXPECT_EQ(datagram->get(), nullptr);
}

}  // namespace
}  // namespace korvidane::comm::tcp
