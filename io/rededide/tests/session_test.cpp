/*
 * Plays the device side of a socket pair by hand against a ReDedideSession and checks discovery,
 * polling and writing. The first test takes one session through its steps in order: the device
 * answers LIST, the discovered variables are taken, values are pushed and polled, then writes go
 * out. Each step builds on the state the one before it left, so the steps cannot be reordered. The
 * second test opens separate sessions to show how discovery ends when the device goes quiet after
 * one line, has closed, or says nothing.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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

// The second test holds a connect with these timings to 1500 ms, so raising them can break that
// bound.
const ReDedideTiming kFast{milliseconds(1000), milliseconds(200), milliseconds(20)};

// An absent name yields the text "missing", which equals no number or boolean, so a test can also
// expect the absence itself.
JsonValue value_of(const std::vector<core::PollValue>& values, std::string_view name) {
  for (const auto& v : values) {
    if (v.name_text() == name) return v.value;
  }
  return "missing";
}

core::SessionConfig client_config() {
  core::SessionConfig c;
  c.comm_type = core::ECommType::TcpClient;
  return c;
}

// One batch with a writable variable, an input, an undeclared name, a text with a line break and a
// plain text; only the first and the last may reach the device.
std::vector<core::WriteItem> writes() {
  return {{"Lamp", true}, {"Count", 7}, {"Nobody", 1}, {"Label", "a\r\nLIST"}, {"Label", "ok"}};
}

TEST(ReDedideSession, DiscoversReadsAndWrites) {
  run([]() -> asio::awaitable<void> {
    auto links = co_await test::tcp_pair();
    TextPeer device(std::move(links.server));
    std::optional<std::expected<core::ProtocolSessionPtr, core::IoError>> session;
    const auto cfg = client_config();
    // connect() waits for the device's answer, which this coroutine sends, so it has to run beside
    // it; awaiting it here would hold back the reply.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          session = co_await ReDedideSession::connect(std::move(links.client), cfg, kFast);
        },
        asio::detached);
    EXPECT_EQ(co_await device.read(milliseconds(2000), "\r\n"), "LIST\r\n");
    co_await device.send("IO::IN:INT:Count=5\r\nIO::OUT:BOOL:Lamp=0\r\nIO::OUT:STRING:Label=x\r\nIO::END\r\n");
    while (!session) co_await test::sleep_for(milliseconds(5));
    CO_ASSERT(session->has_value());
    // The three stars go through the optional, the expected and the session pointer.
    auto& s = ***session;
    EXPECT_EQ(s.poll_stats().event.subscriptions, 1u);
    auto found = s.take_discovered_variables();
    CO_ASSERT(found);
    CO_ASSERT(found->size() == 3u);
    EXPECT_EQ((*found)[0].name, "Count");
    EXPECT_EQ((*found)[0].type_name, "Int32 LittleEndian");
    EXPECT_EQ((*found)[0].size_in_bits, 32u);
    EXPECT_FALSE((*found)[0].write);
    EXPECT_EQ((*found)[1].type_name, "Bool");
    EXPECT_EQ((*found)[1].size_in_bits, 1u);
    EXPECT_TRUE((*found)[1].write);
    EXPECT_FALSE(s.take_discovered_variables()) << "handed out once";

    auto values = co_await s.poll();
    EXPECT_EQ(value_of(values, "Count"), 5);
    EXPECT_EQ(value_of(values, "Lamp"), false);

    // Count was declared INT, so 6.7 is expected as 6.
    co_await device.send("IO::IN::Count=6.7\r\nTemp=21.5\r\n");
    values = co_await s.poll();
    EXPECT_EQ(value_of(values, "Count"), 6);
    EXPECT_EQ(value_of(values, "Temp"), "missing") << "never declared";

    const auto items = writes();
    auto written = co_await s.write_pending(items);
    EXPECT_FALSE(written) << "a text with a line break is refused";
    EXPECT_EQ(co_await device.read(milliseconds(300)), "Lamp=1\r\nLabel=ok\r\n");
    // The device sent no echo, so the new values of Lamp and Label come from the writes
    // themselves.
    values = co_await s.poll();
    EXPECT_EQ(value_of(values, "Lamp"), true);
    EXPECT_EQ(value_of(values, "Count"), 6) << "inputs are not written";
    EXPECT_EQ(value_of(values, "Label"), "ok");
  });
}

TEST(ReDedideSession, DiscoveryEndsOnSilenceOrFailsOnClose) {
  run([]() -> asio::awaitable<void> {
    const auto cfg = client_config();
    {
      auto links = co_await test::tcp_pair();
      TextPeer device(std::move(links.server));
      // No IO::END follows, so discovery has to end by itself and keep the one variable it got.
      co_await device.send("IO::IN:INT:Count=5\r\n");
      const auto start = std::chrono::steady_clock::now();
      auto session = co_await ReDedideSession::connect(std::move(links.client), cfg, kFast);
      CO_ASSERT(session);
      EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));
      auto found = (*session)->take_discovered_variables();
      CO_ASSERT(found && found->size() == 1u);
    }
    {
      auto links = co_await test::tcp_pair();
      // The device end is gone before connect() starts; this must be an error, unlike the silent
      // device below, whose session opens.
      links.server->close();
      links.server.reset();
      auto session = co_await ReDedideSession::connect(std::move(links.client), cfg, kFast);
      CO_ASSERT(!session);
      EXPECT_EQ(session.error().display(), "connection closed during discovery");
    }
    {
      auto links = co_await test::tcp_pair();
      TextPeer device(std::move(links.server));
      auto session = co_await ReDedideSession::connect(std::move(links.client), cfg, kFast);
      CO_ASSERT(session);
      EXPECT_FALSE((*session)->take_discovered_variables()) << "a silent device declares nothing";
    }
  });
}

}  // namespace
}  // namespace korvidane::io::rededide

KV_COROUTINE_FRAMES_END
