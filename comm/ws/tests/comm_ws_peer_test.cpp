// The WebSocket transports against python3-websockets as server and as client.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "comm/ws/comm_ws.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"
#include "tests/support/peers_required.hpp"

namespace korvidane::comm::ws {
namespace {

namespace asio = boost::asio;
using core::CommError;
using core::ConnectionLogLevel;
using core::JsonValue;
using core::MessageLog;
using testing::run;

// The shell command in websockets_available() spells out the same path; change both together, or
// the check probes another interpreter than the one the tests start.
const char* const kPython = "/usr/bin/python3";

// Views the string's own storage without copying it. A temporary string lasts until the end of the
// full expression, so it may be passed only where run() finishes the write in that same
// expression.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool websockets_available() {
  // The interpreter is looked for first, so no shell is started when it is missing; after that the
  // exit status of the import decides.
  return testing::program_exists(kPython) &&
         std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0;
}

// Starts a Python server for each test and connects the client transport to it. The tests send a
// command as a message, and the peer's reaction to it is what they check.
class WsPeerServer : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_PEER(websockets_available(), "python3-websockets is not installed: run scripts/setup");
    // Held in an optional so that the process starts here, after the requirement check, and not
    // when the fixture is constructed.
    peer.emplace(std::vector<std::string>{kPython, testing::source_path("tests/peers/comm/ws_peer.py"), "server"});
    // The peer's first output line is its port, which goes into the URL as it stands; no test can
    // connect before it has been read.
    const auto line = peer->read_line();
    ASSERT_TRUE(line.has_value()) << "websockets server did not start";
    endpoint = "ws://127.0.0.1:" + *line + "/plc?unit=1";
  }

  core::CommPtr open() {
    auto connector = CommWsClientFactory{}.create_connector(JsonValue{{"endpoint", endpoint}}, log);
    auto comm = run(io, (*connector)->open());
    // Fatal assertions need a function returning void, so a failed open is recorded here and
    // reported as null, which callers check with ASSERT_NE.
    EXPECT_TRUE(comm.has_value()) << (comm ? "" : comm.error().display());
    return comm ? std::move(*comm) : nullptr;
  }

  /// The byte strings of successive reads with a buffer of `size`.
  std::vector<std::string> reads(core::Comm& comm, std::size_t size, int count) {
    std::vector<std::string> out;
    std::vector<std::uint8_t> buffer(size);
    for (int i = 0; i < count; ++i) {
      auto n = run(io, comm.read(buffer));
      if (!n) {
        // An error becomes the last entry of the list, so a comparison with the expected strings
        // fails and shows its text. A read of 0 bytes becomes an empty string instead.
        out.push_back("error: " + n.error().text());
        break;
      }
      out.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(*n));
    }
    return out;
  }

  asio::io_context io;
  MessageLog log;
  std::optional<testing::PeerProcess> peer;
  std::string endpoint;
};

TEST_F(WsPeerServer, MessagesBecomeReadsWithoutMerging) {
  // Bytes 0 to 255, then 0 to 43: 300 in all. With a 256-byte buffer the first read takes 256 and
  // the second the remaining 44.
  std::string first_300;
  for (int i = 0; i < 256; ++i) first_300.push_back(static_cast<char>(i));
  for (int i = 0; i < 44; ++i) first_300.push_back(static_cast<char>(i));
  struct Case {
    const char* command;
    std::size_t buffer;
    std::vector<std::string> reads;
  };
  // In "two", both 10-byte messages would fit the 100-byte buffer and still need two reads. The
  // empty message and the ping must not show up as reads, so those cases expect one entry.
  const Case cases[] = {
      {"split300", 256, {first_300.substr(0, 256), first_300.substr(256)}},
      {"two", 100, {std::string(10, 'A'), std::string(10, 'B')}},
      {"text", 16, {"abc"}},
      {"empty-then-data", 16, {"data"}},
      {"ping-then-data", 16, {"after-ping"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto comm = open();
    ASSERT_NE(comm, nullptr);
    ASSERT_TRUE(run(io, comm->write(bytes(c.command))).has_value());
    EXPECT_EQ(reads(*comm, c.buffer, static_cast<int>(c.reads.size())), c.reads);
    EXPECT_TRUE(comm->is_ok());
  }
  // Each case opened its own connection on the shared log; none of them may have added anything
  // but its connection line.
  for (const auto& message : log.messages()) {
    EXPECT_EQ(message.text, "WebSocket connected to: " + endpoint);
    EXPECT_EQ(message.level, ConnectionLogLevel::Info);
  }
}

TEST_F(WsPeerServer, CloseFrameEndsQuietlyAndADroppedConnectionIsAnError) {
  auto closing = open();
  ASSERT_NE(closing, nullptr);
  ASSERT_TRUE(run(io, closing->write(bytes("close"))).has_value());
  // The empty string stands for a read of 0 bytes, which is how a Close frame is told from a
  // failure.
  EXPECT_EQ(reads(*closing, 16, 1), std::vector<std::string>{""});
  EXPECT_FALSE(closing->is_ok());
  EXPECT_TRUE(run(io, closing->write(bytes("after close"))).has_value());
  EXPECT_EQ(log.size(), 1u) << "a Close frame is not an error";

  auto dropping = open();
  ASSERT_NE(dropping, nullptr);
  ASSERT_TRUE(run(io, dropping->write(bytes("drop"))).has_value());
  std::array<std::uint8_t, 16> buffer{};
  auto n = run(io, dropping->read(buffer));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), CommError::Kind::Io);
  EXPECT_FALSE(dropping->is_ok());
  const auto messages = log.messages();
  // Two connection lines and one error: the quiet end of the first link added nothing.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].level, ConnectionLogLevel::Error);
  EXPECT_EQ(messages[2].text, n.error().text());
}

TEST(WsPeerClient, PythonClientIsServedByTheServerTransport) {
  KV_REQUIRE_PEER(websockets_available(), "python3-websockets is not installed: run scripts/setup");
  asio::io_context io;
  MessageLog log;
  auto server = run(io, CommWsServerConnector::bind("127.0.0.1", 0, log));
  ASSERT_TRUE(server.has_value());
  const auto port = (*server)->local_port();
  testing::PeerProcess client({kPython, testing::source_path("tests/peers/comm/ws_peer.py"), "client",
                               "ws://127.0.0.1:" + std::to_string(port) + "/"});
  // The test never calls handshake(): accept() returns before the upgrade, so the first read has
  // to bring it about.
  auto comm = run(io, (*server)->accept());
  ASSERT_TRUE(comm.has_value()) << comm.error().display();

  std::array<std::uint8_t, 32> buffer{};
  auto text_of = [&](std::size_t n) { return std::string(buffer.begin(), buffer.begin() + static_cast<long>(n)); };
  EXPECT_EQ(text_of(run(io, (*comm)->read(buffer)).value()), "hello");
  ASSERT_TRUE(run(io, (*comm)->write(bytes("hello back"))).has_value());
  // The client prints what it received as a Python bytes literal, hence the b and the quotes.
  EXPECT_EQ(client.read_line(), "b'hello back'");
  EXPECT_EQ(text_of(run(io, (*comm)->read(buffer)).value()), "text-msg");
  EXPECT_EQ(text_of(run(io, (*comm)->read(buffer)).value()), "last") << "the ping is not seen";
  ASSERT_TRUE(run(io, (*comm)->write(bytes("bye"))).has_value());
  EXPECT_EQ(client.read_line(), "b'bye'");
  EXPECT_EQ(run(io, (*comm)->read(buffer)).value(), 0u) << "the client's Close frame";
  EXPECT_FALSE((*comm)->is_ok());
  EXPECT_EQ(client.read_line(), "closed");

  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  // The line shows the port that was asked for, 0, not the one the system assigned.
  EXPECT_EQ(messages[0].text, "WebSocket Server listening on :0");
  EXPECT_TRUE(messages[1].text.starts_with("WebSocket client connected: 127.0.0.1:"));
}

TEST(WsPeerClient, IdleConnectionsHoldBackNoHandshake) {
  KV_REQUIRE_PEER(websockets_available(), "python3-websockets is not installed: run scripts/setup");
  asio::io_context io;
  MessageLog log;
  auto server = run(io, CommWsServerConnector::bind("127.0.0.1", 0, log));
  ASSERT_TRUE(server.has_value());
  const auto port = (*server)->local_port();
  // Three connections that send nothing, each waiting out its handshake in a task of its own.
  std::vector<asio::ip::tcp::socket> idle;
  // Owns the links while their detached handshakes run on them; dropping one here would pull the
  // object from under its coroutine.
  std::vector<core::CommPtr> waiting;
  for (int i = 0; i < 3; ++i) {
    idle.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), port});
    auto taken = run(io, (*server)->accept());
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    waiting.push_back(std::move(*taken));
    asio::co_spawn(io, waiting.back()->handshake(), asio::detached);
  }

  testing::PeerProcess client({kPython, testing::source_path("tests/peers/comm/ws_peer.py"), "client",
                               "ws://127.0.0.1:" + std::to_string(port) + "/"});
  auto comm = run(io, (*server)->accept());
  ASSERT_TRUE(comm.has_value()) << comm.error().display();
  std::array<std::uint8_t, 32> buffer{};
  auto n = run(io, (*comm)->read(buffer));
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(*n)), "hello");
  ASSERT_TRUE(run(io, (*comm)->write(bytes("hello back"))).has_value());
  EXPECT_EQ(client.read_line(), "b'hello back'");
  // The real client was served while every idle connection still waits for its limit.
  for (auto& socket : idle) {
    // Without blocking, an open and silent connection answers would_block, while one the server
    // had dropped would give end of file or a reset.
    socket.non_blocking(true);
    std::array<char, 1> one{};
    boost::system::error_code ec;
    socket.read_some(asio::buffer(one), ec);
    EXPECT_EQ(ec, asio::error::would_block) << "an idle connection was dropped first: " << ec.message();
  }
  for (const auto& link : waiting) EXPECT_TRUE(link->is_ok());
}

}  // namespace
}  // namespace korvidane::comm::ws
