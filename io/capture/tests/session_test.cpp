/*
 * Sends text through a connected TCP pair into a capture session and checks what each poll
 * returns, then feeds the processor directly without a link. Both tests use the same three
 * variables, two of which share a key. The first test is one continuous sequence: every send is
 * followed by a poll, and later checks rely on values captured earlier, so its steps cannot be
 * reordered or dropped singly.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/coroutine_frames.hpp"
#include "core/io.hpp"
#include "io/capture/factory.hpp"
#include "io/capture/session.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::capture {
namespace {

namespace asio = boost::asio;
using core::JsonValue;

// The order of the names matters: results come back by position, so index 0 is temp, 1 is hum and
// 2 is Other throughout the tests.
core::SessionConfig config_of(const char* settings) {
  core::SessionConfig c;
  c.settings = JsonValue::parse(settings);
  for (const char* name : {"temp", "hum", "Other"}) {
    core::Variable v;
    v.name = name;
    c.variables.push_back(v);
  }
  c.variables[2].parameters["CaptureKey"] = "temp";
  return c;
}

// The text is only viewed, not copied, so it has to outlive the write. The callers pass literals
// and await the send at once.
asio::awaitable<void> send(core::Comm& link, std::string_view text) {
  auto sent = co_await link.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(sent.has_value());
}

// A text comes back without quotes and anything else as JSON, so a null reads "null". An index
// past the end throws through at() and fails the test.
std::string text_of(const std::vector<core::PollValue>& values, std::size_t i) {
  return values.at(i).value.is_string() ? values.at(i).value.get<std::string>() : values.at(i).value.dump();
}

constexpr const char* kKeyValues = R"({"format": "Csv", "gridData": {"items": [
  {"grabber": "GrabMultipleKeyValues",
   "selections": [{"isEnabled": true, "part": "Key"}, {"isEnabled": true, "part": "Value", "left": 1, "right": 1}]}]}})";

TEST(CaptureSession, ReadsValuesOverALink) {
  testing::run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::tcp_pair();
    CO_ASSERT(pair.client && pair.server);
    const auto config = config_of(kKeyValues);
    SystemCaptureFactory factory;
    // The session takes over the client end, and the test plays the device on the server end.
    auto built = co_await factory.build_session(std::move(pair.client), config);
    CO_ASSERT(built.has_value());
    auto& session = **built;
    EXPECT_EQ(session.delivery(), core::EDelivery::Poll);

    // Nothing grabbed yet: null, ok. A split character waits for its second byte.
    co_await send(*pair.server, "temp,21\xC3");
    auto v = co_await session.poll();
    CO_ASSERT(v.size() == 3u);
    EXPECT_TRUE(v[0].ok);
    EXPECT_TRUE(v[0].value.is_null());
    co_await send(*pair.server, "\xA9\r\nhum,40\r\n");
    v = co_await session.poll();
    EXPECT_EQ(text_of(v, 0), "21\xC3\xA9");  // a text, and the character whole
    EXPECT_EQ(text_of(v, 1), "40");
    EXPECT_EQ(text_of(v, 2), "21\xC3\xA9");  // shares temp's key

    // A key keeps its value when later messages do not mention it.
    co_await send(*pair.server, "hum,41\n");
    v = co_await session.poll();
    EXPECT_EQ(text_of(v, 0), "21\xC3\xA9");
    EXPECT_EQ(text_of(v, 1), "41");
    // The factory hands out the general session type; the cast to a reference throws if it built
    // some other kind of session.
    const auto& processor = dynamic_cast<CaptureSession&>(session).processor();
    CO_ASSERT(processor.last_capture().has_value());
    EXPECT_EQ(processor.last_capture()->text, "hum,41");
    // Three polls have been made up to here, and each one read data, hence three good reads.
    EXPECT_EQ(session.poll_stats().read.good, 3u);

    // Writes are accepted and dropped; the values stay those captured.
    std::vector<core::WriteItem> both{{"temp", JsonValue(1)}, {"hum", JsonValue(2)}};
    EXPECT_TRUE((co_await session.write_pending(std::move(both))).has_value());
    co_await send(*pair.server, "hum,42\n");
    v = co_await session.poll();
    // Had the write been applied, temp would now read 1. The new hum value comes from the message
    // just sent, not from the written 2.
    EXPECT_EQ(text_of(v, 0), "21\xC3\xA9");
    EXPECT_EQ(text_of(v, 1), "42");

    // A closed link ends the session through is_ok.
    pair.server.reset();
    // The poll that meets the closed link still returns one value for each variable; the loss
    // shows only in is_ok afterwards.
    v = co_await session.poll();
    EXPECT_EQ(v.size(), 3u);
    EXPECT_FALSE(session.is_ok());
  });
}

TEST(CaptureSession, KeepsOnlyKeysThatVariablesShow) {
  // Only the variables are taken from config_of here, so its settings can be an empty object; the
  // capture settings come from kKeyValues.
  CaptureProcessor p(read_capture_settings(JsonValue::parse(kKeyValues)), capture_variables(config_of("{}").variables));
  const std::string text = "a,1\nb,2\ntemp,3\n";
  p.feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const auto v = p.values();
  EXPECT_EQ(text_of(v, 0), "3");
  EXPECT_TRUE(v[1].value.is_null());
  // The last message's results still name every grabbed key.
  ASSERT_TRUE(p.last_capture());
  // Results belong to the last message alone, which is "temp,3", so there is one and not three.
  EXPECT_EQ(p.last_capture()->results.size(), 1u);
}

}  // namespace
}  // namespace korvidane::io::capture

KV_COROUTINE_FRAMES_END
