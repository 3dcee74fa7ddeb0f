#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/coroutine_frames.hpp"
#include "io/barcode/factory.hpp"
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

constexpr BarcodeTiming kFast{std::chrono::milliseconds(300), std::chrono::milliseconds(40)};

asio::awaitable<void> send(core::Comm& link, std::string_view text) {
  auto sent = co_await link.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(sent.has_value());
}

TEST(BarcodeSession, CodesSetVariables) {
  const auto config = config_of({{"Last", ""}, {"A", " 4001 "}, {"B", "4001"}, {"C", "DEF"}});
  testing::run([&]() -> asio::awaitable<void> {
    auto pair = co_await testing::tcp_pair();
    CO_ASSERT(pair.client && pair.server);
    BarcodeSession session(std::move(pair.client), co_await asio::this_coro::executor, config, false, kFast);
    EXPECT_EQ(session.delivery(), core::EDelivery::Event);

    // Quiet: a good read without codes; the initial values.
    auto v = co_await session.poll();
    EXPECT_EQ(value(v, "Last"), JsonValue(""));
    EXPECT_EQ(value(v, "A"), JsonValue(false));
    EXPECT_EQ(session.poll_stats().read.good, 1u);

    // Codes split over writes, CR LF pairs and blank lines giving no empty codes.
    co_await send(*pair.server, "AB");
    co_await send(*pair.server, "C\r\n\r\n4001\r");
    co_await send(*pair.server, "\nDE\xE9");
    co_await send(*pair.server, "F\r");
    v = co_await session.poll();
    EXPECT_EQ(value(v, "Last"), JsonValue("DE\xC3\xA9"
                                          "F"));  // the byte 0xE9 is the character U+00E9
    EXPECT_EQ(value(v, "A"), JsonValue(true));    // the match code is trimmed
    EXPECT_EQ(value(v, "B"), JsonValue(true));
    EXPECT_EQ(value(v, "C"), JsonValue(false));

    // A bound variable is true only in the cycle of its code; the last code stays.
    co_await send(*pair.server, "4001 \n");
    v = co_await session.poll();
    EXPECT_EQ(value(v, "A"), JsonValue(false));  // '4001 ' is not 4001
    EXPECT_EQ(value(v, "Last"), JsonValue("4001 "));
    v = co_await session.poll();
    EXPECT_EQ(value(v, "Last"), JsonValue("4001 "));

    // Writes to a reader are refused once per variable.
    std::vector<core::WriteItem> items(1);
    items[0].name = "Last";
    items[0].value = "x";
    auto w = co_await session.write_pending(std::move(items));
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error().display(), "Barcode does not accept writes (Last)");
    auto again = items;
    EXPECT_TRUE((co_await session.write_pending(std::move(again))).has_value());

    // A closed link is a bad read; the values stay.
    pair.server.reset();
    v = co_await session.poll();
    EXPECT_EQ(value(v, "Last"), JsonValue("4001 "));
    EXPECT_EQ(session.poll_stats().read.bad, 1u);
    EXPECT_FALSE(session.is_ok());
  });
}

// Codes that come faster than the gap that ends a burst still show every
// cycle: each poll ends with the latest code read so far.
TEST(BarcodeSession, CodesWithoutAPauseStillShowEveryCycle) {
  const auto config = config_of({{"Last", ""}});
  testing::run(
      [&]() -> asio::awaitable<void> {
        auto pair = co_await testing::tcp_pair();
        CO_ASSERT(pair.client && pair.server);
        auto executor = co_await asio::this_coro::executor;
        BarcodeSession session(std::move(pair.client), executor, config, false, kFast);
        auto done = std::make_shared<bool>(false);
        std::shared_ptr<core::Comm> scanner = std::move(pair.server);
        // A scanner that never pauses: codes as fast as the link takes them, each one higher.
        asio::co_spawn(
            executor,
            [done, scanner]() -> asio::awaitable<void> {
              for (int n = 1; !*done;) {
                std::string codes;
                for (int i = 0; i < 100; ++i) codes += std::to_string(n++) + "\r\n";
                auto sent = co_await scanner->write(
                    std::span(reinterpret_cast<const std::uint8_t*>(codes.data()), codes.size()));
                if (!sent) break;  // the session's end closes the link
              }
            },
            asio::detached);
        long last = 0;
        for (int cycle = 0; cycle < 4; ++cycle) {
          auto v = co_await session.poll();
          const auto code = value(v, "Last");
          CO_ASSERT(code.is_string());
          const long n = code.get<std::string>().empty() ? 0 : std::stol(code.get<std::string>());
          if (cycle > 0) {
            EXPECT_GT(n, last) << "cycle " << cycle;
          }
          last = n;
        }
        *done = true;
      },
      std::chrono::milliseconds(10'000));
}

TEST(BarcodeSession, Descriptor) {
  SystemBarcodeFactory f;
  EXPECT_EQ(f.name(), "Barcode");
  EXPECT_EQ(f.io_type(), core::EIoSystemType::Field);
  ASSERT_EQ(f.variable_fields().size(), 1u);
  EXPECT_EQ(f.variable_fields()[0].name, "BarcodeMatch");
  EXPECT_EQ(f.supported_comm_types().front(), core::ECommType::Serial);
  EXPECT_TRUE(f.build_server({}, std::make_shared<core::ServerState>()).has_value());
}

}  // namespace
}  // namespace korvidane::io::barcode

KV_COROUTINE_FRAMES_END
