/*
 * Tests the simulated device over local TCP links, with the clients, the server and the test
 * sharing one executor. Raw text clients check the exact bytes of replies and passed-on changes,
 * and the last test puts a real session on the internal link to check both directions together.
 * Since the serving coroutines run only while the test is suspended, each test awaits a read or a
 * sleep before it looks at the server's state or the request log.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "io/rededide/server.hpp"
#include "io/rededide/session.hpp"
#include "io/rededide/tests/fixture.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::rededide {
namespace {

namespace asio = boost::asio;
using core::JsonValue;
using std::chrono::milliseconds;
using test::run;
using test::TextPeer;

core::Variable variable(std::string name, std::string type, bool write) {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.write = write;
  return v;
}

// Two types of number, a bool and a text, with Lamp as the only output. The server mode makes a
// session built from this configuration treat its link as the loopback, so it may write the inputs
// as well.
core::SessionConfig device_config() {
  core::SessionConfig c;
  c.variables = {variable("Count", "Int32 LittleEndian", false), variable("Lamp", "bool", true),
                 variable("Level", "Double LittleEndian", false), variable("Raw", "UTF-8", false)};
  c.comm_type = core::ECommType::TcpServer;
  return c;
}

JsonValue polled(ReDedideServer& server, std::string_view name) {
  for (const auto& v : server.poll()) {
    if (v.name_text() == name) return v.value;
  }
  return "missing";
}

// Serves one end of a fresh link in the background and returns the other. `internal` marks the
// link as the host's own session, which is answered even when replies are off and is left out of
// the request count and log.
asio::awaitable<TextPeer> attach(const std::shared_ptr<ReDedideServer>& server, bool internal = false) {
  auto links = co_await test::tcp_pair();
  asio::co_spawn(co_await asio::this_coro::executor, server->serve_client(std::move(links.server), internal),
                 asio::detached);
  co_return TextPeer(std::move(links.client));
}

// Flattens an entry to "Key=Value;" pairs in stored order, for example
// "Op=SET;Key=Lamp;Value=true;", so one comparison covers the entire row.
std::string log_row(const core::RequestLogEntry& e) {
  std::string out;
  for (const auto& [k, v] : e.data) out += k + "=" + v + ";";
  return out;
}

TEST(ReDedideServer, ListSetAndPassOn) {
  run([]() -> asio::awaitable<void> {
    auto state = std::make_shared<core::ServerState>();
    auto server = std::make_shared<ReDedideServer>(device_config(), state);
    auto one = co_await attach(server);
    auto two = co_await attach(server);
    co_await one.send("LIST\r\n");
    EXPECT_EQ(co_await one.read(milliseconds(2000), "IO::END\r\n"),
              "IO::IN:INT:Count=0\r\nIO::OUT:BOOL:Lamp=0\r\nIO::IN:FLOAT:Level=0\r\nIO::IN:STRING:Raw=\r\nIO::END\r\n");
    co_await one.send("Lamp=true\r\nCount=abc\r\nNobody=1\r\n");
    // Changes are passed on in the server's own form, not as typed: "true" becomes 1, and "abc" is
    // no integer and becomes 0. The unknown Nobody produces no line.
    EXPECT_EQ(co_await two.read(milliseconds(2000), "Count=0\r\n"), "IO::OUT::Lamp=1\r\nIO::IN::Count=0\r\n");
    EXPECT_EQ(co_await one.read(milliseconds(200)), "") << "the sender gets no echo";
    EXPECT_EQ(polled(*server, "Lamp"), true);
    EXPECT_EQ(polled(*server, "Raw"), "");

    EXPECT_TRUE(server->write("Level", 42.5));
    EXPECT_EQ(co_await one.read(milliseconds(2000), "\r\n"), "IO::IN::Level=42.5\r\n");
    EXPECT_EQ(co_await two.read(milliseconds(2000), "\r\n"), "IO::IN::Level=42.5\r\n");
    auto unknown = server->write("Nobody", 1);
    CO_ASSERT(!unknown);
    // CO_ASSERT comes first because error() may only be read on a result that holds no value.
    EXPECT_EQ(unknown.error().display(), "unknown variable 'Nobody'");
    EXPECT_FALSE(server->write("Raw", "x\r\nLamp=1")) << "a line break would inject a line";
    EXPECT_EQ(polled(*server, "Raw"), "");

    // LIST, Lamp and Count make three. The unknown name is not counted, and neither are the host's
    // writes.
    EXPECT_EQ(state->ext_reads(), 3u);
    const auto rows = state->request_log();
    CO_ASSERT(rows.size() == 3u);
    // The log has the newest entry first, so the first request is the last row. The SET row keeps
    // the text as it was sent, "true" and not "1".
    EXPECT_EQ(log_row(rows[2]), "Op=LIST;");
    EXPECT_EQ(log_row(rows[1]), "Op=SET;Key=Lamp;Value=true;");
  });
}

TEST(ReDedideServer, RepliesSwitchedOffStillAnswerTheLoopback) {
  run([]() -> asio::awaitable<void> {
    auto state = std::make_shared<core::ServerState>();
    state->set_replies_enabled(false);
    auto server = std::make_shared<ReDedideServer>(device_config(), state);
    auto outside = co_await attach(server);
    auto inside = co_await attach(server, true);
    co_await outside.send("LIST\r\n");
    co_await inside.send("LIST\r\n");
    // The outside client asked first, so once the internal reply is here its silence is not just a
    // matter of too little time.
    EXPECT_NE((co_await inside.read(milliseconds(2000), "IO::END\r\n")).find("IO::END"), std::string::npos);
    EXPECT_EQ(co_await outside.read(milliseconds(200)), "");
    const auto rows = state->request_log();
    CO_ASSERT(rows.size() == 1u);
    // The request is still logged and marked as unanswered; the internal LIST leaves no row.
    EXPECT_EQ(log_row(rows[0]), "Op=LIST;DisabledReply=true;");
  });
}

TEST(ReDedideServer, AClientThatStopsReadingIsDropped) {
  run([]() -> asio::awaitable<void> {
    auto state = std::make_shared<core::ServerState>();
    auto server = std::make_shared<ReDedideServer>(device_config(), state, 64 * 1024, milliseconds(1000));
    auto idle = co_await attach(server);
    auto active = co_await attach(server);
    // Gives both serving coroutines time to start, so that the clients are known to the server
    // before the first change is passed on.
    co_await test::sleep_for(milliseconds(50));
    // The idle client never reads: once the link's buffers are full its sends stall,
    // and it is dropped; the client that reads keeps getting every change.
    const std::string text(1000, 'x');
    // In all 400 x 40 lines of about 1,017 bytes, some 16 MB, are meant to overfill the idle
    // link's buffers. One batch is about 40 KB and fits the 64 KiB outbox. The writes do not
    // suspend, so the read after each batch is what lets the server send.
    for (int batch = 0; batch < 400; ++batch) {
      for (int i = 0; i < 40; ++i) (void)server->write("Raw", text + std::to_string(batch));
      // The 'x' in the marker ties it to the whole number: "x1\r\n" does not match the end of a
      // line from batch 11. The read stops at the first line of the batch, and the rest stays
      // buffered for the next one.
      auto got = co_await active.read(milliseconds(2000), "x" + std::to_string(batch) + "\r\n");
      CO_ASSERT(got.ends_with(std::to_string(batch) + "\r\n"));
    }
    // Longer than the send limit of 1000 ms, so a send that is still stalled runs out before the
    // check.
    co_await test::sleep_for(milliseconds(1500));
    (void)co_await idle.read(milliseconds(3000));
    // The read first takes what the link had buffered and sees the end only after that, hence the
    // generous wait.
    EXPECT_TRUE(idle.closed()) << "the server ended the idle client's link";
    EXPECT_TRUE(server->write("Count", -1));
    const auto rest = co_await active.read(milliseconds(2000), "Count=-1\r\n");
    // Lines of the last batch still precede this one, so only the end of the text is compared.
    EXPECT_TRUE(rest.ends_with("\r\nIO::IN::Count=-1\r\n")) << "the reading client keeps up";
  });
}

// An input and an output: the loopback session must be able to set both, which a session on a real
// device would not.
std::vector<core::WriteItem> user_sets() { return {{"Count", 9}, {"Lamp", true}}; }

TEST(ReDedideServer, ValuesFlowBothWaysThroughTheLoopbackSession) {
  run([]() -> asio::awaitable<void> {
    auto state = std::make_shared<core::ServerState>();
    const auto cfg = device_config();
    auto server = std::make_shared<ReDedideServer>(cfg, state);
    auto internal = co_await test::tcp_pair();
    asio::co_spawn(co_await asio::this_coro::executor, server->serve_client(std::move(internal.server), true),
                   asio::detached);
    auto session = co_await ReDedideSession::connect(std::move(internal.client), cfg);
    CO_ASSERT(session);
    auto client = co_await attach(server);
    // The outside client must be registered before the session writes, or the changes would not be
    // passed on to it.
    co_await test::sleep_for(milliseconds(50));
    const auto sets = user_sets();
    CO_ASSERT((co_await (*session)->write_pending(sets)).has_value());
    EXPECT_EQ(co_await client.read(milliseconds(2000), "Lamp=1\r\n"), "IO::IN::Count=9\r\nIO::OUT::Lamp=1\r\n");
    EXPECT_EQ(polled(*server, "Count"), 9);
    co_await client.send("Lamp=0\r\nLevel=2.5\r\n");
    co_await test::sleep_for(milliseconds(100));
    // The server passed the outside client's changes on to the session's link; the poll decodes
    // them with the types from discovery, so Lamp=0 becomes false and not the number 0.
    const auto values = co_await (*session)->poll();
    auto value_of = [&](std::string_view name) {
      for (const auto& v : values) {
        if (v.name_text() == name) return v.value;
      }
      return JsonValue("missing");
    };
    EXPECT_EQ(value_of("Lamp"), false);
    EXPECT_EQ(value_of("Level"), 2.5);
    // The server sends the session no echo of its own write, so this 9 is the value that
    // write_pending put in the cache.
    EXPECT_EQ(value_of("Count"), 9);
    EXPECT_EQ(state->ext_reads(), 2u) << "only the outside client's writes count";
  });
}

}  // namespace
}  // namespace korvidane::io::rededide

KV_COROUTINE_FRAMES_END
