/*
 * Runs the simulated scanner against clients in the same process, over connected TCP pairs. Each
 * test spawns serve_client for the server's end, writes values and compares what arrives at the
 * other end. The sleeps after spawning give the serving coroutines time to subscribe their
 * clients, since a code written earlier would not reach them. The cases cover the lines that
 * clients get, the dropping of a client that does not read, and a Barcode session that writes and
 * reads over the internal link.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/coroutine_frames.hpp"
#include "io/barcode/server.hpp"
#include "io/barcode/session.hpp"
#include "io/barcode/tests/fixture.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::barcode {
namespace {

namespace asio = boost::asio;
using core::JsonValue;
using test::config_of;
using test::value;

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Whatever the client receives within `ms`.
asio::awaitable<std::string> receive(core::Comm& link, int ms) {
  using namespace asio::experimental::awaitable_operators;
  std::string got;
  // The deadline is fixed before the first read, so the call lasts `ms` in all, however many
  // pieces arrive. On a link that stays open, an empty result means that nothing came in that
  // time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    std::array<std::uint8_t, 256> buf{};
    asio::steady_timer t(co_await asio::this_coro::executor, until);
    // Whichever finishes first cancels the other; index 1 means that the time ran out.
    auto r = co_await (link.read(buf) || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) break;
    auto n = std::get<0>(r);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

TEST(BarcodeServer, WritesScanCodesToEveryClient) {
  const auto config = config_of({{"Item", "4001"}, {"Free", ""}});
  struct Case {
    const char* name;
    JsonValue value;
    std::string sent;
  };
  // A bound variable scans on true or a non-zero integer, so the floating-point 1.0 sends nothing.
  // Nobody is not a configured name and is handled like an unbound variable.
  const std::vector<Case> cases{
      {"Item", JsonValue(true), "4001\r\n"},
      {"Item", JsonValue(false), ""},
      {"Item", JsonValue(1), "4001\r\n"},
      {"Item", JsonValue(1.0), ""},
      {"Item", JsonValue(0), ""},
      {"Free", JsonValue("XYZ"), "XYZ\r\n"},
      {"Nobody", JsonValue(12), "12\r\n"},
      {"Free", JsonValue(nullptr), "null\r\n"},
      {"Free", JsonValue("caf\xC3\xA9"), "caf\xE9\r\n"},  // ISO-8859-1 on the wire
  };
  testing::run([&]() -> asio::awaitable<void> {
    auto state = std::make_shared<core::ServerState>();
    auto server = std::make_shared<BarcodeServer>(config, state);
    // No client: a write still sets the last code.
    EXPECT_TRUE(server->write("Free", JsonValue("first")).has_value());
    EXPECT_EQ(value(server->poll(), "Free"), JsonValue("first"));

    auto one = co_await testing::tcp_pair();
    auto two = co_await testing::tcp_pair();
    CO_ASSERT(one.server && two.server);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, server->serve_client(std::move(one.server), false), asio::detached);
    asio::co_spawn(ex, server->serve_client(std::move(two.server), false), asio::detached);
    co_await sleep_ms(50);

    for (const auto& c : cases) {
      EXPECT_TRUE(server->write(c.name, c.value).has_value());
      EXPECT_EQ(co_await receive(*one.client, 100), c.sent) << c.name << " " << c.value.dump();
      // The second client was served during the first one's 100 ms, so a short wait is enough.
      EXPECT_EQ(co_await receive(*two.client, 20), c.sent) << c.name << " " << c.value.dump();
    }
    // A line break would split the code: refused, nothing sent.
    EXPECT_FALSE(server->write("Free", JsonValue("a\r\nb")).has_value());
    EXPECT_EQ(co_await receive(*one.client, 50), "");

    // This is the seventh code for each client: six of the nine cases send one, while false, 1.0
    // and 0 send none. The code "first" came before any client and the one with a line break was
    // refused, so neither counts.
    server->write("Free", JsonValue("XYZ"));
    co_await receive(*one.client, 50);
    const auto polled = server->poll();
    EXPECT_EQ(value(polled, "Free"), JsonValue("XYZ"));
    // The last code is now XYZ, so the variable bound to 4001 reads false.
    EXPECT_EQ(value(polled, "Item"), JsonValue(false));
    // Two clients, seven codes each: counted and logged per client.
    EXPECT_EQ(state->ext_reads(), 14u);
    EXPECT_EQ(state->request_log(1).at(0).data, (std::vector<std::pair<std::string, std::string>>{{"Code", "XYZ"}}));

    // A client that leaves is noticed without a code to send.
    one.client.reset();
    two.client.reset();
    // Gives both serving coroutines, which are waiting in a read, time to see the closed link and
    // return.
    co_await sleep_ms(100);
  });
}

// A client that stops reading is dropped once a write to it stalls (or its codes
// pass the byte bound), while a client that reads gets every code.
TEST(BarcodeServer, AClientThatStopsReadingIsDropped) {
  testing::run([]() -> asio::awaitable<void> {
    auto state = std::make_shared<core::ServerState>();
    // The send limit is set to 300 ms so that a stalled write is noticed soon.
    auto server = std::make_shared<BarcodeServer>(config_of({{"Free", ""}}), state, std::chrono::milliseconds(300));
    auto stalled = co_await testing::tcp_pair();
    auto reader = co_await testing::tcp_pair();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, server->serve_client(std::move(stalled.server), false), asio::detached);
    asio::co_spawn(ex, server->serve_client(std::move(reader.server), false), asio::detached);
    co_await sleep_ms(50);
    // Each code is 65,536 bytes plus its number, so 15 fit within the 1 MiB bound and a sixteenth
    // passes it, long before 64 codes are waiting. All 200 come to about 12.5 MiB.
    const std::string code(64 * 1024, 'C');
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(server->write("Free", JsonValue(code + std::to_string(i))).has_value());
      std::string got;
      // A code holds only the letter C and digits, so CR LF can only be its end. Reading the whole
      // line before the next write keeps this client from falling behind.
      while (!got.ends_with("\r\n")) {
        std::array<std::uint8_t, 65536> buf{};
        auto n = co_await reader.client->read(buf);
        CO_ASSERT(n && *n > 0);
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      // The number at the end of each code makes a skipped or repeated one show.
      CO_ASSERT(got == code + std::to_string(i) + "\r\n");
    }
    // Twice the send limit, so a write still under way has time to stall and its client to be
    // dropped.
    co_await sleep_ms(600);
    // The stalled client finds its link ended once it reads what reached it.
    bool ended = false;
    // Data that already reached the client's socket is read first; only then does the end of the
    // link show.
    for (int reads = 0; reads < 100'000 && !ended; ++reads) {
      std::array<std::uint8_t, 65536> buf{};
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2000));
      auto r = co_await (stalled.client->read(buf) || t.async_wait(asio::use_awaitable));
      // Two seconds passed with neither data nor an end, so the link is still open and `ended`
      // stays false.
      if (r.index() == 1) break;
      // An error and a read of 0 bytes both count as the end.
      ended = !std::get<0>(r) || *std::get<0>(r) == 0;
    }
    EXPECT_TRUE(ended) << "the server still holds a client that stopped reading";
  });
}

// Covers the round trip: the session sends its writes as JSON lines, and the scanner parses them
// and sends the codes back over the same link.
TEST(BarcodeServer, TheHostsOwnSessionWritesThroughTheInternalLink) {
  const auto config = config_of({{"Item", "4001"}, {"Free", ""}});
  testing::run([&]() -> asio::awaitable<void> {
    auto state = std::make_shared<core::ServerState>();
    auto server = std::make_shared<BarcodeServer>(config, state);
    auto pipe = co_await testing::tcp_pair();
    CO_ASSERT(pipe.server && pipe.client);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, server->serve_client(std::move(pipe.server), true), asio::detached);
    BarcodeSession session(std::move(pipe.client), ex, config, true,
                           {std::chrono::milliseconds(300), std::chrono::milliseconds(40)});
    std::vector<core::WriteItem> items(2);
    items[0].name = "Free";
    items[0].value = "ABC";
    items[1].name = "Item";
    items[1].value = true;
    // Both items travel as two lines in one write and are scanned in their order, ABC first and
    // then 4001.
    EXPECT_TRUE((co_await session.write_pending(std::move(items))).has_value());
    auto v = co_await session.poll();
    // Both codes arrive within the one poll, so Free shows the later one, 4001, and no longer ABC.
    EXPECT_EQ(value(v, "Free"), JsonValue("4001"));
    EXPECT_EQ(value(v, "Item"), JsonValue(true));
    // On the scanner's side this stays true until another code is scanned, whereas the session
    // resets it with its next poll.
    EXPECT_EQ(value(server->poll(), "Item"), JsonValue(true));
    EXPECT_EQ(state->ext_reads(), 0u);  // the internal link is neither counted nor logged
    EXPECT_EQ(state->request_log_size(), 0u);
  });
}

}  // namespace
}  // namespace korvidane::io::barcode

KV_COROUTINE_FRAMES_END
