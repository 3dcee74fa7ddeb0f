/*
 * Checks the AMS frame encoding, the net id parser and the error texts directly, then AdsClient's
 * handling of replies over a local TCP pair. There exchange() sends one request while a peer
 * coroutine reads it, takes out the invoke id and answers with the frames a FrameMaker builds for
 * that id. It returns the reply or error together with whether the link was still up. The net ids
 * and ports in kAddress and in the built replies must agree, because the client matches on them.
 */
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/asio/io_context.hpp>

#include "io/ads/ams.hpp"
#include "io/ads/client.hpp"
#include "io/ads/tests/device.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"

namespace korvidane::io::ads::ams_tests {
namespace {

namespace asio = boost::asio;
using korvidane::testing::LinkPair;

const AmsNetId kTarget{5, 24, 77, 10, 1, 1};
const AmsNetId kSource{192, 168, 0, 9, 1, 1};
const AmsAddress kAddress{kTarget, 851, kSource, 32905};

TEST(AmsCodec, FirstReadRequestBytes) {
  core::Bytes frame = encode_request(kAddress, kCmdRead, 1, read_data(0x4020, 0, 4));
  // 44 is the 32-byte AMS header plus 12 bytes of read data. Numbers go low byte first: port 851
  // is 0x0353, sent as 53 03, and 32905 is 0x8089, sent as 89 80.
  const core::Bytes expected = {0x00, 0x00, 44,   0,    0, 0,              // AMS/TCP: reserved, length 44
                          5,    24,   77,   10,   1, 1, 0x53, 0x03,  // target net id, port 851
                          192,  168,  0,    9,    1, 1, 0x89, 0x80,  // source net id, port 32905
                          0x02, 0x00, 0x04, 0x00,                    // Read, request flags
                          12,   0,    0,    0,    0, 0, 0,    0,     // data length 12, error 0
                          1,    0,    0,    0,                       // invoke id 1
                          0x20, 0x40, 0,    0,    0, 0, 0,    0,    4, 0, 0, 0};
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(read_write_data(0xF003, 0, 4, core::Bytes{'a', 0}),
            (core::Bytes{0x03, 0xF0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 'a', 0}));
  EXPECT_EQ(write_data(0x4020, 2, core::Bytes{7}), (core::Bytes{0x20, 0x40, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 7}));
}

TEST(AmsNetIdParse, Table) {
  struct Case {
    const char* text;
    std::optional<AmsNetId> id;
  };
  // Six decimal parts from 0 to 255 are needed. Blanks around a number and a sign before it are
  // accepted, so -0 is 0 while -1 is out of range; hex and empty parts fail.
  const Case cases[] = {
      {"5.24.77.10.1.1", AmsNetId{5, 24, 77, 10, 1, 1}},
      {" 5 . 24.77 .10.1.\t1 ", AmsNetId{5, 24, 77, 10, 1, 1}},
      {"+5.24.77.10.1.-0", AmsNetId{5, 24, 77, 10, 1, 0}},
      {"255.0.0.0.0.0", AmsNetId{255, 0, 0, 0, 0, 0}},
      {"5.24.77.10.1", std::nullopt},
      {"5.24.77.10.1.1.1", std::nullopt},
      {"5.24.77.10.1.256", std::nullopt},
      {"5.24.77.10.1.-1", std::nullopt},
      {"5.24..10.1.1", std::nullopt},
      {"5.24.0x4D.10.1.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ams_net_id(c.text), c.id) << c.text;
  EXPECT_EQ(default_target_port("TwinCAT 3"), 851);
  EXPECT_EQ(default_target_port("TwinCAT 2"), 801);
  // The version text is compared with its case, so this one gets the TwinCAT 2 port.
  EXPECT_EQ(default_target_port("twincat 3"), 801);
}

TEST(AdsErrorTable, NamesPublishedCodesAndFallsBack) {
  EXPECT_EQ(ads_error_name(0x6), "target port not found, ADS server is not started or not reachable");
  EXPECT_EQ(ads_error_name(0x7), "target computer not found, AMS route was not found");
  EXPECT_EQ(ads_error_name(0x710), "symbol not found");
  EXPECT_EQ(ads_error_name(0x745), "timeout has occurred");
  EXPECT_EQ(ads_error_name(0x1010), "call of a service function in the wrong context");
  EXPECT_EQ(ads_error_name(0x2751), "no route to the host");
  EXPECT_EQ(ads_error_name(0x1234), "unknown error");
  EXPECT_EQ(AdsError::result(0x710).display(), "ADS error: ADS result code 1808 (0x710): symbol not found");
}

// The client against a scripted peer: the peer reads the request, writes the
// given frames (built from the request's invoke id) and then either closes or
// stays silent.
struct Scripted {
  std::vector<core::Bytes> frames;
  bool close_after = true;
};

using FrameMaker = std::function<std::vector<core::Bytes>(std::uint32_t invoke)>;

// Runs one client request against such a peer and returns its outcome and the link state. `make`
// is called only after the request has arrived, since the frames need its invoke id.
std::pair<std::expected<core::Bytes, AdsError>, bool> exchange(std::uint16_t command, FrameMaker make,
                                                         bool close_after = true,
                                                         std::chrono::milliseconds timeout = kReplyTimeout,
                                                         std::uint32_t start_invoke = 0) {
  return korvidane::testing::run([&]() -> asio::awaitable<std::pair<std::expected<core::Bytes, AdsError>, bool>> {
    LinkPair links = co_await korvidane::testing::tcp_pair();
    AdsClient client(std::move(links.client), kAddress);
    // The client counts up before it sends, so the default 0 puts 1 on the wire and the `i - 1` of
    // a case below is 0.
    client.set_invoke_id(start_invoke);
    auto peer = [&](core::CommPtr link) -> asio::awaitable<void> {
      core::Comm& comm = *link;
      std::uint8_t head[6];
      (void)co_await core::read_full(comm, head);
      // The 6-byte prefix holds two reserved bytes and then the length of the rest.
      core::Bytes packet(core::WireReader(head).u32le_at(2));
      (void)co_await core::read_full(comm, packet);
      // The invoke id follows two 8-byte addresses, command, flags, data length and error: 16 + 2
      // + 2 + 4 + 4 = 28.
      const std::vector<core::Bytes> frames = make(core::WireReader(packet).u32le_at(28));
      for (const core::Bytes& f : frames) (void)co_await comm.write(f);
      if (close_after) {
        // Letting go of the link ends the stream, so a client still waiting fails at once rather
        // than at its timeout.
        link.reset();
      } else {
        std::uint8_t rest[1];
        (void)co_await comm.read(rest);  // until the client gives up
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, peer(std::move(links.server)), asio::detached);
    core::Bytes data = read_data(0x4020, 0, 4);
    auto r = co_await client.request(command, std::move(data), timeout);
    // Taken before close(), which would otherwise make each link look down.
    const bool up = client.is_ok();
    client.close();
    co_return std::pair{std::move(r), up};
  });
}

// A read reply's data is result 0, the value's length and the value, so {1, 2, 3, 4} gives 12
// bytes.
core::Bytes read_reply(std::initializer_list<std::uint8_t> value) {
  core::Bytes d;
  core::WireWriter(d).u32le(0);
  core::WireWriter(d).u32le(static_cast<std::uint32_t>(value.size()));
  d.insert(d.end(), value);
  return d;
}

TEST(AdsClientReply, MatchingAndSkipping) {
  const AmsNetId other{1, 2, 3, 4, 5, 6};
  // The defaults build a reply that matches; a case changes one argument to make a frame the
  // client must pass over.
  auto reply = [&](std::uint32_t inv, std::uint16_t cmd = kCmdRead, AmsNetId from = kTarget, std::uint16_t port = 851,
                   std::uint16_t flags = 5) {
    return testing::reply_frame(from, port, kSource, 32905, cmd, inv, read_reply({1, 2, 3, 4}), flags);
  };
  struct Case {
    const char* what;
    FrameMaker frames;
    std::string outcome;  // "" = answered {1,2,3,4}
  };
  // Frames that do not fit are skipped, not treated as failures, which is shown by a good reply
  // after them. Where no good one follows, the peer's close ends the wait with the no-match error.
  const Case cases[] = {
      {"plain reply", [&](std::uint32_t i) { return std::vector<core::Bytes>{reply(i)}; }, ""},
      {"notification first",
       [&](std::uint32_t i) {
         return std::vector<core::Bytes>{reply(i, kCmdDeviceNotification), reply(i)};
       },
       ""},
      {"older invoke id first",
       [&](std::uint32_t i) {
         return std::vector<core::Bytes>{reply(i - 1), reply(i)};
       },
       ""},
      {"other command first",
       [&](std::uint32_t i) {
         return std::vector<core::Bytes>{reply(i, kCmdWrite), reply(i)};
       },
       ""},
      {"request flags echoed first",
       [&](std::uint32_t i) {
         return std::vector<core::Bytes>{reply(i, kCmdRead, kTarget, 851, 4), reply(i)};
       },
       ""},
      {"reserved field set first",
       [&](std::uint32_t i) {
         core::Bytes odd = reply(i);
         odd[0] = 1;
         return std::vector<core::Bytes>{odd, reply(i)};
       },
       ""},
      {"other net id, then closed", [&](std::uint32_t i) { return std::vector<core::Bytes>{reply(i, kCmdRead, other)}; },
       "ADS error: no matching ADS reply"},
      {"other port, then closed", [&](std::uint32_t i) { return std::vector<core::Bytes>{reply(i, kCmdRead, kTarget, 801)}; },
       "ADS error: no matching ADS reply"},
      {"AMS error from the router",
       [&](std::uint32_t i) {
         // A non-zero AMS error counts even from a net id other than the target's, since a router
         // may answer in its own name.
         return std::vector<core::Bytes>{testing::reply_frame(other, 851, kSource, 32905, kCmdRead, i, {}, 5, 1861)};
       },
       "ADS error: AMS error code 1861 (0x745): timeout has occurred"},
      {"ADS result code",
       [&](std::uint32_t i) {
         core::Bytes d;
         core::WireWriter(d).u32le(0x701);
         core::WireWriter(d).u32le(0);
         return std::vector<core::Bytes>{testing::reply_frame(kTarget, 851, kSource, 32905, kCmdRead, i, d)};
       },
       "ADS error: ADS result code 1793 (0x701): service is not supported by the server"},
      {"zero AMS/TCP length",
       [&](std::uint32_t) {
         return std::vector<core::Bytes>{core::Bytes{0, 0, 0, 0, 0, 0}};
       },
       "ADS error: no matching ADS reply"},
      {"truncated frame",
       [&](std::uint32_t i) {
         core::Bytes f = reply(i);
         // The whole frame has 6 + 32 + 12 = 50 bytes, so the stream ends inside the AMS header.
         f.resize(20);
         return std::vector<core::Bytes>{f};
       },
       "ADS error: no matching ADS reply"},
      {"length above the limit",
       [&](std::uint32_t) {
         // 0x00010029 is 65577, one above the limit, which equals 64 KiB of value plus 32 bytes of
         // header and 8 of result and length. The refusal needs no body.
         return std::vector<core::Bytes>{core::Bytes{0, 0, 0x29, 0x00, 0x01, 0x00}};
       },
       "ADS error: AMS length 65577 above the limit of 65576 bytes"},
  };
  for (const Case& c : cases) {
    auto [r, up] = exchange(kCmdRead, c.frames);
    if (c.outcome.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
      EXPECT_EQ(*r, (core::Bytes{1, 2, 3, 4})) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().display(), c.outcome) << c.what;
    }
  }
}

TEST(AdsClientReply, WriteReplyOfResultOnlyAndShortReadReply) {
  auto [w, up] = exchange(kCmdWrite, [](std::uint32_t i) {
    // A write is answered with the 4-byte result alone, so nothing is left to return.
    return std::vector<core::Bytes>{testing::reply_frame(kTarget, 851, kSource, 32905, kCmdWrite, i, core::Bytes{0, 0, 0, 0})};
  });
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->empty());
  // A length field larger than what came is a lie, not a short value; the
  // frame itself was whole, so the link stays up.
  auto [r, up2] = exchange(
      kCmdRead,
      [](std::uint32_t i) {
        // Result 0, then a length of 8 with only two bytes after it.
        return std::vector<core::Bytes>{
            testing::reply_frame(kTarget, 851, kSource, 32905, kCmdRead, i, core::Bytes{0, 0, 0, 0, 8, 0, 0, 0, 9, 9})};
      },
      false, std::chrono::milliseconds(5000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "ADS error: reply length field says 8 bytes, 2 follow");
  EXPECT_TRUE(up2);
}

TEST(AdsClientReply, SilenceFailsWithinTheBoundAndClosesTheLink) {
  auto [r, up] = exchange(
      kCmdRead, [](std::uint32_t) { return std::vector<core::Bytes>{}; }, false, std::chrono::milliseconds(150));
  ASSERT_FALSE(r.has_value());
  // The 150 ms bound appears as 1 s, as the text counts whole seconds.
  EXPECT_EQ(r.error().display(), "ADS error: no matching ADS reply within 1 s");
  // After a timeout the link goes down, so a late reply cannot meet a later request.
  EXPECT_FALSE(up);
}

TEST(AdsClientReply, InvokeIdWrapsToZero) {
  // Starts at 1 so that the check for 0 fails if the peer never saw a request.
  std::uint32_t seen = 1;
  auto [r, up] = exchange(
      kCmdRead,
      [&](std::uint32_t i) {
        seen = i;
        return std::vector<core::Bytes>{testing::reply_frame(kTarget, 851, kSource, 32905, kCmdRead, i, read_reply({}))};
      },
      true, kReplyTimeout, 0xFFFFFFFFu);
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(seen, 0u);
}

}  // namespace
}  // namespace korvidane::io::ads::ams_tests
