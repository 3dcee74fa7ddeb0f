/*
 * Runs FirmataSession against a scripted board: the test holds the board's end of a TCP pair as a
 * RawPeer and compares raw bytes in both directions. The session sends a firmware query and
 * configures pins and reports once the answer arrives, so a test must play that exchange before
 * anything else; the start helper does this for those that need a running session. From then on,
 * bytes the board sends show up as values in poll(), and items given to write_pending() show up as
 * bytes at the board. The link has real timing, so expected silence is checked by draining for a
 * fixed time.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "io/firmata/session.hpp"
#include "io/firmata/tests/fixture.hpp"

namespace korvidane::io::firmata {
namespace {

namespace asio = boost::asio;
using core::JsonValue;
using std::chrono::milliseconds;
using test::hex;
using test::RawPeer;
using test::run;
using test::var;

// The first duration limits the wait for the firmware report: the test that passes 300 ms there
// gets an error naming 300 ms.
const FirmataTiming kFast{milliseconds(2000), milliseconds(200), milliseconds(20)};

core::SessionConfig config(std::vector<core::Variable> vars, JsonValue settings = JsonValue::object()) {
  core::SessionConfig c;
  c.variables = std::move(vars);
  c.settings = std::move(settings);
  c.comm_type = core::ECommType::TcpClient;
  return c;
}

// Folds the possible outcomes into one JSON value so that a single EXPECT_EQ can tell them apart:
// null is a variable with no value yet, "error: ..." one that failed, and "missing" a name the
// poll did not return.
JsonValue value_of(const std::vector<core::PollValue>& values, std::string_view name) {
  for (const auto& v : values) {
    if (v.name_text() == name) return v.ok ? v.value : JsonValue("error: " + v.error);
  }
  return "missing";
}

std::vector<core::WriteItem> one_write(std::string name, JsonValue value) {
  return std::vector<core::WriteItem>(1, core::WriteItem{std::move(name), std::move(value)});
}

// Connects a session to `board`; the board answers the firmware query and yields
// everything the session sent after it.
asio::awaitable<std::pair<core::ProtocolSessionPtr, Bytes>> start(RawPeer& board, core::CommPtr link,
                                                                  core::SessionConfig cfg, std::size_t setup_bytes) {
  // Stays empty until the connect ends, whether it succeeds or fails. The spawned coroutine refers
  // to this variable, link and cfg in the present frame, so start must not return before it is
  // set; the sleep loop below waits for that.
  std::optional<std::expected<core::ProtocolSessionPtr, core::IoError>> session;
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [&]() -> asio::awaitable<void> { session = co_await FirmataSession::connect(std::move(link), cfg, kFast); },
      asio::detached);
  // The connect has to run as its own coroutine because it waits for the answer that this one
  // sends after reading the query.
  EXPECT_EQ(co_await board.take(3), hex("F0 79 F7"));
  const auto hello = test::concat({protocol_version_reply(), firmware_reply("StandardFirmata.ino")});
  co_await board.send(hello);
  Bytes setup;
  // A known count returns as soon as those bytes are in and leaves extra ones unread for the test
  // to find. Zero means the caller does not care about the count, so whatever arrives during 300
  // ms is taken and the board's side starts clean.
  if (setup_bytes != 0) {
    setup = co_await board.take(setup_bytes);
  } else {
    setup = co_await board.drain(milliseconds(300));
  }
  while (!session) co_await test::sleep_for(milliseconds(5));
  EXPECT_TRUE(session->has_value()) << (session->has_value() ? std::string() : session->error().display());
  // A failed connect gives a null session, which callers must check before use; the setup bytes
  // are still returned.
  if (!session->has_value()) co_return std::pair{core::ProtocolSessionPtr{}, setup};
  co_return std::pair{std::move(**session), setup};
}

// Checks the exact bytes and order of the setup, and that a variable with an unusable pin fails by
// itself without failing the connect.
TEST(FirmataSession, ConfiguresTheBoardOnceItReportsItsFirmware) {
  run([]() -> asio::awaitable<void> {
    auto links = co_await test::tcp_pair();
    RawPeer board(std::move(links.server));
    auto cfg = config(
        {
            var("d2", "DigitalInput", "2"),
            var("d9", "pullup", "9"),
            var("a1", "AnalogInput", "A1"),
            var("a20", "AnalogInput", "20"),
            var("led", "DigitalOutput", "13"),
            var("bad", "DigitalOutput", "256"),
            var("t", "I2C", "", "UInt16 LittleEndian", {{"I2cAddress", "72"}, {"I2cRegister", "1"}}),
            var("enc", "Encoder", "", "", {{"Device", "1"}}),
            var("st", "Stepper", "", "", {{"Device", "2"}}),
        },
        JsonValue{{"samplingInterval", 100000}});
    // Pins 2 and 9 lie in ports 0 and 1 (9 / 8 = 1), hence D0 and D1. The interval 100000 does not
    // fit two 7-bit bytes, so it becomes 7F 7F, which is 16383. Channel 20 gets no report request,
    // as the low four bits of a C0 command reach 15 at most. Address 72 is 0x48, and the UInt16
    // asks for 2 bytes from register 1.
    const auto expected =
        hex("F4 02 00  F4 09 0B  F4 0D 01 "  // pin modes: none for analog, I2C, encoder, stepper, bad pins
            "F0 7A 7F 7F F7 "                // sampling interval, capped
            "C1 01  D0 01  D1 01 "           // reports: channel 1, ports 0 and 1
            "F0 78 00 00 F7  F0 76 48 10 01 00 02 00 F7 "  // I2C read with its register
            "F0 61 04 01 F7  F0 62 06 02 F7");
    auto started = co_await start(board, std::move(links.client), cfg, expected.size());
    auto& session = started.first;
    const auto& setup = started.second;
    CO_ASSERT(session);
    EXPECT_EQ(setup, expected);
    // The take above stops at the expected length, so this is what catches a surplus message.
    EXPECT_TRUE((co_await board.drain(milliseconds(100))).empty());
    EXPECT_EQ(session->poll_stats().event.subscriptions, 5u);
    const auto values = co_await session->poll();
    EXPECT_EQ(value_of(values, "bad"), "error: Pin '256' is not a number from 0 to 127");
    // Null, not an error: the pin is configured but the board has not reported it.
    EXPECT_EQ(value_of(values, "d2"), nullptr);
  });
}

TEST(FirmataSession, WaitsForABoardThatBootsLate) {
  run([]() -> asio::awaitable<void> {
    auto links = co_await test::tcp_pair();
    RawPeer board(std::move(links.server));
    std::optional<std::expected<core::ProtocolSessionPtr, core::IoError>> session;
    const auto cfg = config({var("d2", "DigitalInput", "2")});
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          session = co_await FirmataSession::connect(std::move(links.client), cfg, kFast);
        },
        asio::detached);
    EXPECT_EQ(co_await board.take(3), hex("F0 79 F7"));
    // The query was lost while the board booted; it reports by itself 500 ms later.
    EXPECT_TRUE((co_await board.drain(milliseconds(500))).empty()) << "nothing is configured before the report";
    // Sent after the 500 ms of silence, still well inside the 2000 ms that kFast allows.
    const auto hello = test::concat({protocol_version_reply(), firmware_reply("StandardFirmata.ino")});
    co_await board.send(hello);
    EXPECT_EQ(co_await board.take(5), hex("F4 02 00 D0 01"));
    while (!session) co_await test::sleep_for(milliseconds(5));
    EXPECT_TRUE(session->has_value());
  });
}

// Covers two failures with different errors: a peer that stays silent and one that has gone. In
// the first, board must stay alive during the connect, or the link would close and the timeout
// would not be what ends it.
TEST(FirmataSession, ABoardThatNeverAnswersFailsTheConnect) {
  run([]() -> asio::awaitable<void> {
    auto links = co_await test::tcp_pair();
    RawPeer board(std::move(links.server));
    const auto cfg = config({});
    auto session = co_await FirmataSession::connect(std::move(links.client), cfg,
                                                    {milliseconds(300), milliseconds(100), milliseconds(10)});
    CO_ASSERT(!session);
    EXPECT_EQ(session.error().display(), "Firmata board did not report its firmware within 300 ms");

    auto again = co_await test::tcp_pair();
    // Closing the far end before the connect starts makes it fail on the closed link instead of
    // waiting out the 2000 ms.
    again.server->close();
    again.server.reset();
    auto closed = co_await FirmataSession::connect(std::move(again.client), cfg, kFast);
    CO_ASSERT(!closed);
    EXPECT_EQ(closed.error().display(), "Firmata connection closed");
  });
}

TEST(FirmataSession, ReportsReachTheirVariables) {
  run([]() -> asio::awaitable<void> {
    auto links = co_await test::tcp_pair();
    RawPeer board(std::move(links.server));
    auto cfg = config({
        var("d3", "DigitalInput", "3", "bool"),
        var("d3copy", "DigitalInput", "3", "UInt8"),
        var("d4", "DigitalInput", "4"),
        var("out3", "DigitalOutput", "3"),
        var("a2", "AnalogInput", "2"),
        var("reg1", "I2C", "", "UInt8", {{"I2cAddress", "72"}, {"I2cRegister", "1"}}),
        var("reg2", "I2C", "", "UInt8", {{"I2cAddress", "72"}, {"I2cRegister", "2"}}),
        var("enc", "Encoder", "", "", {{"Device", "1"}}),
        var("st", "Stepper", "", "", {{"Device", "2"}}),
        var("ow", "OneWire", "4", "UInt16 LittleEndian"),
    });
    auto started = co_await start(board, std::move(links.client), cfg, 0);
    auto& session = started.first;
    CO_ASSERT(session);
    // Values travel in 7-bit groups, low group first: 68 07 is 0x68 + 7 * 128 = 1000. In the
    // encoder's 41, bit 0x40 is the sign and 1 the encoder number, so 05 reads as -5. The
    // stepper's second group 01 is 128, and 08 in its fifth group is bit 31, the sign, giving
    // -128. Port bits count from pin 0, so 08 is pin 3 and 18 is pins 3 and 4.
    co_await board.send(
        hex("90 08 00 "                       // pin 3 on
            "E2 68 07 "                       // channel 2: 1000
            "F0 77 48 00 02 00 05 00 F7 "     // register 2 of 0x48
            "F0 61 41 05 00 00 00 F7 "        // encoder 1 at -5, firmware format
            "F0 62 0A 02 00 01 00 00 08 F7 "  // stepper 2 done at -128
            "F0 73 43 04 01 00 02 00 F7 "     // OneWire bytes 01 02
            "F0 79 02 06 01 90 00 00 "        // a sysex cut short by the next command ...
            "90 18 00"));                     // ... which still counts: pins 3 and 4 on
    const auto values = co_await session->poll();
    EXPECT_EQ(value_of(values, "d3"), true);
    EXPECT_EQ(value_of(values, "d3copy"), 1);
    // The first port report leaves pin 4 off, so true here proves that the command interrupting
    // the sysex was read.
    EXPECT_EQ(value_of(values, "d4"), true);
    EXPECT_EQ(value_of(values, "out3"), nullptr) << "a real board's reports are about inputs only";
    EXPECT_EQ(value_of(values, "a2"), 1000);
    EXPECT_EQ(value_of(values, "reg1"), nullptr) << "replies are routed by address and register";
    EXPECT_EQ(value_of(values, "reg2"), 5);
    EXPECT_EQ(value_of(values, "enc"), -5);
    EXPECT_EQ(value_of(values, "st"), -128);
    // The bytes 01 02 in little-endian order make 0x0201.
    EXPECT_EQ(value_of(values, "ow"), 0x0201);
  });
}

TEST(FirmataSession, AReplyCutShortGivesNoValue) {
  // Each reply the session reads, short of the bytes its kind carries; a
  // complete report after them shows they were all read.
  const std::pair<const char*, const char*> cut[] = {
      {"st", "F0 62 0A 02 05 F7"},      // a stepper position of one group in five
      {"st0", "F0 62 06 03 F7"},        // a stepper position with no groups
      {"enc", "F0 61 41 05 00 F7"},     // an encoder group of three bytes in five
      {"reg2", "F0 77 48 00 02 F7"},    // an I2C reply without its register
      {"ow", "F0 73 43 F7"},            // a OneWire reply without its pin
      {"a2", "E2 68 "},                 // an analog report cut by the next command
      {"d4", "91 01 "},                 // a port report cut by the next command
  };
  // The pieces run together in one stream, so a message without its last byte is followed directly
  // by the next command: E2 68 meets 91, and 91 01 meets 90.
  std::string stream;
  for (const auto& [name, bytes] : cut) stream += std::string(bytes) + " ";
  stream += "90 08 00";  // pin 3 on
  run([&]() -> asio::awaitable<void> {
    auto links = co_await test::tcp_pair();
    RawPeer board(std::move(links.server));
    // Here d4 is on pin 8, bit 0 of port 1, so the cut 91 01 would turn it on if it were accepted.
    auto cfg = config({
        var("d3", "DigitalInput", "3", "bool"),
        var("d4", "DigitalInput", "8", "bool"),
        var("a2", "AnalogInput", "2"),
        var("reg2", "I2C", "", "UInt8", {{"I2cAddress", "72"}, {"I2cRegister", "2"}}),
        var("enc", "Encoder", "", "", {{"Device", "1"}}),
        var("st", "Stepper", "", "", {{"Device", "2"}}),
        var("st0", "Stepper", "", "", {{"Device", "3"}}),
        var("ow", "OneWire", "4", "UInt8"),
    });
    auto started = co_await start(board, std::move(links.client), cfg, 0);
    auto& session = started.first;
    CO_ASSERT(session);
    co_await board.send(hex(stream));
    const auto values = co_await session->poll();
    // Comes from the last message in the stream, so the nulls below mean replies rejected, not
    // replies still unread.
    EXPECT_EQ(value_of(values, "d3"), true);
    for (const auto& [name, bytes] : cut) EXPECT_EQ(value_of(values, name), nullptr) << name << ": " << bytes;
  });
}

// The view in sent points at string literals, so it stays valid when the cases are copied or
// returned.
struct WriteCase {
  std::string name;
  JsonValue value;
  std::string_view sent;  // empty: nothing is sent
  bool ok = true;         // the write succeeds
};

// Built outside coroutines: g++ 12 cannot keep an initializer list alive across a co_await.
std::vector<WriteCase> write_cases(bool sdp) {
  // The order matters, since a port write carries the state of the whole port: pin 10 is bit 2
  // (04), adding pin 11 gives 0C, and clearing pin 10 leaves 08. With F5 a message names one pin
  // and needs no such state. The PWM value 20000 is capped at 16383, or 7F 7F. Servo pin 20 does
  // not fit the four pin bits of an E0 command, so it goes out as the extended sysex, with 90 as
  // 5A 00. The stepper's -5 is 05 with the sign bit 08 in the fifth group.
  return {
      {"d10", true, sdp ? "F5 0A 01" : "91 04 00"},
      {"d11", 1, sdp ? "F5 0B 01" : "91 0C 00"},
      {"d10", false, sdp ? "F5 0A 00" : "91 08 00"},
      {"pwm", 20000, "E5 7F 7F"},
      {"pwm", "12", "E5 0C 00"},
      {"servo", 90, "F0 6F 14 5A 00 F7"},
      {"reg", 7, "", false},  // its address does not read
      {"reg48", 7, "F0 76 48 00 01 00 07 00 F7"},
      {"st", -5, "F0 62 03 02 05 00 00 00 08 F7"},
      {"in", true, ""},  // an input pin: nothing is sent (a digital write would turn on its pull-up)
      {"ain", 3, ""},
      {"enc", 9, ""},
  };
}

TEST(FirmataSession, WritesBecomeMessages) {
  run([]() -> asio::awaitable<void> {
    // Runs the same writes on a fresh session per mode, so port state and the bad-write count
    // start from zero both times.
    for (const bool sdp : {false, true}) {
      auto links = co_await test::tcp_pair();
      RawPeer board(std::move(links.server));
      auto cfg = config(
          {
              var("d10", "DigitalOutput", "10"),
              var("d11", "DigitalOutput", "11"),
              var("pwm", "PWM", "5"),
              var("servo", "Servo", "20"),
              var("reg", "I2C", "", "UInt8", {{"I2cAddress", "0x48"}, {"I2cRegister", "1"}}),
              var("reg48", "I2C", "", "UInt8", {{"I2cAddress", "72"}, {"I2cRegister", "1"}}),
              var("st", "Stepper", "", "", {{"Device", "2"}}),
              var("in", "DigitalInput", "7"),
              var("ain", "AnalogInput", "0"),
              var("enc", "Encoder", "", "", {{"Device", "1"}}),
          },
          JsonValue{{"useSetDigitalPin", sdp}});
      auto started = co_await start(board, std::move(links.client), cfg, 0);
      auto& session = started.first;
      CO_ASSERT(session);
      const auto left_out = session->left_out();  // named for the App Log with its reason
      EXPECT_EQ(left_out.size(), 1u);
      EXPECT_TRUE(!left_out.empty() && left_out[0].name == "reg" && !left_out[0].reason.empty());
      const auto cases = write_cases(sdp);
      for (const auto& c : cases) {
        auto written = co_await session->write_pending(one_write(c.name, c.value));
        // Waits less where nothing is expected. Draining after each write also keeps one case's
        // bytes from being counted in the next.
        const auto sent = co_await board.drain(milliseconds(c.sent.empty() ? 50 : 150));
        EXPECT_EQ(sent, hex(c.sent)) << c.name;
        EXPECT_EQ(written.has_value(), c.ok) << c.name;
      }
      const auto values = co_await session->poll();
      EXPECT_EQ(value_of(values, "d11"), 1);
      // The poll shows the value as it was written, text included, not the number sent to the
      // board.
      EXPECT_EQ(value_of(values, "pwm"), "12");
      // An input keeps the value written until the board reports one.
      EXPECT_EQ(value_of(values, "in"), true);
      EXPECT_EQ(value_of(values, "ain"), 3);
      EXPECT_EQ(value_of(values, "enc"), 9);
      // The one failed write is reg; writes to inputs send nothing yet count as successful.
      EXPECT_EQ(session->poll_stats().write.bad, 1u);
    }
  });
}

// Guards against a poll that waits for the line to fall quiet, which would not return while
// reports come in every 20 ms.
TEST(FirmataSession, ACycleEndsWhileTheBoardKeepsReporting) {
  run([]() -> asio::awaitable<void> {
    auto links = co_await test::tcp_pair();
    RawPeer board(std::move(links.server));
    auto cfg = config({var("a0", "AnalogInput", "0")});
    auto started = co_await start(board, std::move(links.client), cfg, 2);
    auto& session = started.first;
    CO_ASSERT(session);
    // Analog reports every 20 ms, as a board with a short sampling interval sends them.
    bool stop = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          // Counts up from 1 so that a later report differs from the earlier ones. The value is
          // split into 7-bit halves: 200 goes out as 48 01, since 200 = 1 * 128 + 72.
          for (std::uint16_t v = 1; !stop; ++v) {
            Bytes report(3);
            report[0] = 0xE0;
            report[1] = static_cast<std::uint8_t>(v & 0x7F);
            report[2] = static_cast<std::uint8_t>((v >> 7) & 0x7F);
            co_await board.send(std::move(report));
            co_await test::sleep_for(milliseconds(20));
          }
        },
        asio::detached);
    // Starts as null, so the first cycle must already deliver a value to pass the comparison.
    JsonValue last = nullptr;
    for (int cycle = 0; cycle < 3; ++cycle) {
      const auto begin = std::chrono::steady_clock::now();
      const auto values = co_await session->poll();
      EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(800));
      EXPECT_NE(value_of(values, "a0"), last) << "each cycle publishes newer values";
      last = value_of(values, "a0");
    }
    // The sender uses stop and board from this frame, so it has to finish before the frame goes;
    // 50 ms outlasts its 20 ms sleep.
    stop = true;
    co_await test::sleep_for(milliseconds(50));
  });
}

}  // namespace
}  // namespace korvidane::io::firmata
