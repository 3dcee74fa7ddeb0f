// The Barcode session against socat sending codes over TCP, and the simulated
// scanner against a plain TCP client (socat) and a python3-websockets client.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "comm/ws/comm_ws.hpp"
#include "core/coroutine_frames.hpp"
#include "io/barcode/server.hpp"
#include "io/barcode/session.hpp"
#include "io/barcode/tests/fixture.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/run.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::barcode {
namespace {

namespace asio = boost::asio;
namespace peers = korvidane::testing::peers;
using core::JsonValue;
using std::chrono::milliseconds;
using test::config_of;
using test::value;

TEST(BarcodePeer, CodesFromSocatOverTcp) {
  peers::TempDir dir;
  const auto port = peers::free_tcp_port();
  // With -b 3 socat moves at most 3 bytes at a time, so the four characters of 4001 take at least
  // two writes and the session may have to join them from separate reads.
  peers::Child socat(
      {"/usr/bin/socat", "-u", "-b", "3", "OPEN:" + peers::source_path("tests/peers/barcode/codes.txt") + ",ignoreeof",
       "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"},
      {}, dir.path + "/socat.log");
  const auto config = config_of({{"Last", ""}, {"Item", "4001"}});
  testing::run(
      [&]() -> asio::awaitable<void> {
        std::optional<core::CommPtr> link;
        // The child may not be listening yet, so a failed connection is tried again, up to 100
        // times with 50 ms between, about 5 s of waiting.
        for (int i = 0; i < 100 && !link; ++i) {
          comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, core::MessageLog());
          auto opened = co_await connector.open();
          if (opened) {
            link = std::move(*opened);
          } else {
            std::this_thread::sleep_for(milliseconds(50));
          }
        }
        CO_ASSERT(link);
        // The first wait is 500 ms and the burst gap 60 ms, so a quiet cycle takes about half a
        // second.
        BarcodeSession session(std::move(*link), co_await asio::this_coro::executor, config, false,
                               {milliseconds(500), milliseconds(60)});
        bool seen = false;
        std::vector<core::PollValue> v;
        // socat keeps the link open after the file (ignoreeof): quiet cycles follow.
        for (int i = 0; i < 4 && session.is_ok(); ++i) {
          v = co_await session.poll();
          // Item is true only in the cycle its code arrived, and which of the four that is depends
          // on timing, so a hit is remembered here.
          seen = seen || value(v, "Item") == JsonValue(true);
        }
        EXPECT_TRUE(seen);
        // The unended DEF never became a code.
        EXPECT_EQ(value(v, "Last"), JsonValue("CAF\xC3\x89"));
        // The last cycle brought no 4001, so the reset at the start of poll shows.
        EXPECT_EQ(value(v, "Item"), JsonValue(false));
        EXPECT_GE(session.poll_stats().event.messages.count, 3u);
      },
      milliseconds(30000));
}

// Covers codes ended by a message instead of a CR or LF: receive asks at_message_end and then
// takes what line_ holds.
TEST(BarcodePeer, OneCodePerMessageFromAWebSocketSource) {
  peers::TempDir dir;
  peers::Child source({"/usr/bin/python3", peers::source_path("tests/peers/barcode/ws_source.py"), "4001", "A-7"}, {},
                      dir.path + "/source.log");
  std::uint16_t port = 0;
  // The source tells its port in its output, which is checked up to 500 times, 20 ms apart, about
  // 10 s in all.
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::smatch m;
    const auto out = source.output();
    // The pattern includes the line end, so a port number that is only partly written is not
    // taken.
    if (std::regex_search(out, m, std::regex("port (\\d+)\n"))) port = static_cast<std::uint16_t>(std::stoi(m[1]));
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_NE(port, 0) << source.output();
  const auto config = config_of({{"Last", ""}, {"Item", "4001"}});
  // Run until the session's work is done (not until every background read ends).
  asio::io_context io;
  // The lambda is called right here and its closure lasts until run returns, so its captures stay
  // usable in the coroutine.
  testing::run(
      io,
      [&]() -> asio::awaitable<void> {
        comm::ws::CommWsClientConnector connector("ws://127.0.0.1:" + std::to_string(port) + "/", core::MessageLog());
        auto link = co_await connector.open();
        CO_ASSERT(link.has_value());
        BarcodeSession session(std::move(*link), co_await asio::this_coro::executor, config, false,
                               {milliseconds(500), milliseconds(200)});
        bool seen = false;
        std::vector<core::PollValue> v;
        // The two messages may fall into one cycle or two. A hit on Item is therefore collected,
        // while Last keeps the newest code through quiet cycles.
        for (int i = 0; i < 3; ++i) {
          v = co_await session.poll();
          seen = seen || value(v, "Item") == JsonValue(true);
        }
        EXPECT_TRUE(seen) << "the message's end ended the code 4001";
        EXPECT_EQ(value(v, "Last"), JsonValue("A-7"));
      }(),
      milliseconds(30000));
}

// Accepts clients of `listener` for the scanner on `io` until the listener goes.
template <class Listener>
void serve(asio::io_context& io, Listener& listener, std::shared_ptr<BarcodeServer> server) {
  // co_spawn receives the lambda itself and keeps its captures while the coroutine runs. The
  // listener is captured by reference, so it must stay in scope until the loop has ended.
  asio::co_spawn(
      io,
      [&listener, server]() -> asio::awaitable<void> {
        for (;;) {
          auto client = co_await listener->accept();
          // The tests stop the loop this way: they reset the listener and the pending accept
          // fails.
          if (!client) co_return;
          // A coroutine for each client lets the loop accept the next one while earlier ones are
          // served.
          asio::co_spawn(co_await asio::this_coro::executor, server->serve_client(std::move(*client), false),
                         asio::detached);
        }
      },
      asio::detached);
}

// Runs `io` in turns of 20 ms until `pred` holds, for about 10 s at most. The coroutines on `io`
// advance only while it is pumped. `pred` is called before each turn, so it must bear being called
// many times.
template <class Pred>
bool pump_until(asio::io_context& io, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    testing::pump(io, milliseconds(20));
  }
  return false;
}

TEST(BarcodePeer, ScannerToATcpClient) {
  peers::TempDir dir;
  asio::io_context io;
  auto state = std::make_shared<core::ServerState>();
  auto server = std::make_shared<BarcodeServer>(config_of({{"Item", "4001"}, {"Free", ""}}), state);
  // Port 0 lets the system pick a free port, which local_port() then gives.
  auto listener = testing::run(io, comm::tcp::CommTcpServerConnector::bind("127.0.0.1", 0, core::MessageLog()));
  ASSERT_TRUE(listener);
  serve(io, *listener, server);
  peers::Child client({"/usr/bin/socat", "-u", "TCP:127.0.0.1:" + std::to_string((*listener)->local_port()), "-"}, {},
                      dir.path + "/socat.log");
  // The client is served once its loop has subscribed: then a write reaches it.
  ASSERT_TRUE(pump_until(io, [&] {
    // A write made before the client is subscribed reaches nobody, so it is repeated on each turn;
    // the client may get 4001 more than once.
    server->write("Item", JsonValue(true));
    return client.output().find("4001\r\n") != std::string::npos;
  })) << client.output();
  ASSERT_TRUE(server->write("Free", JsonValue("CAF\xC3\x89")));
  // The UTF-8 bytes C3 89 of the last letter arrive as the single Latin-1 byte C9.
  EXPECT_TRUE(pump_until(io, [&] { return client.output().find("CAF\xC9\r\n") != std::string::npos; }))
      << client.output();
  client.interrupt();
  (void)client.wait(milliseconds(3000));
  (*listener).reset();
  // Lets the accept loop and the client's coroutine finish while the listener variable and `io`
  // still exist.
  testing::pump(io, milliseconds(100));
}

// Each code is written just once here, because the messages and the number of reads are compared
// exactly.
TEST(BarcodePeer, ScannerToAWebSocketClient) {
  peers::TempDir dir;
  asio::io_context io;
  auto state = std::make_shared<core::ServerState>();
  auto server = std::make_shared<BarcodeServer>(config_of({{"Item", "4001"}, {"Free", ""}}), state);
  auto listener = testing::run(io, comm::ws::CommWsServerConnector::bind("127.0.0.1", 0, core::MessageLog()));
  ASSERT_TRUE(listener);
  serve(io, *listener, server);
  peers::Child client({"/usr/bin/python3", peers::source_path("tests/peers/barcode/ws_client.py"),
                       "ws://127.0.0.1:" + std::to_string((*listener)->local_port()) + "/", "2"},
                      {}, dir.path + "/ws.log");
  ASSERT_TRUE(pump_until(io, [&] { return client.output().find("connected") != std::string::npos; }))
      << client.output();
  // The handshake is done; let the accept loop subscribe the client.
  testing::pump(io, milliseconds(300));
  ASSERT_TRUE(server->write("Item", JsonValue(1)));
  ASSERT_TRUE(server->write("Free", JsonValue("XYZ")));
  // Each code is one binary message: "4001\r\n" and "XYZ\r\n".
  EXPECT_TRUE(pump_until(io, [&] { return client.output().find("binary 58595a0d0a") != std::string::npos; }))
      << client.output();
  // Next to each other in the output, the two messages show that the codes kept their order and
  // were not joined.
  EXPECT_NE(client.output().find("binary 343030310d0a\nbinary 58595a0d0a"), std::string::npos) << client.output();
  // One client got two codes, and each code sent to an external client counts as one read.
  EXPECT_EQ(state->ext_reads(), 2u);
  (void)client.wait(milliseconds(5000));
  (*listener).reset();
  testing::pump(io, milliseconds(100));
}

}  // namespace
}  // namespace korvidane::io::barcode

KV_COROUTINE_FRAMES_END
