// The Capture session against text sources: socat sending fixture files over TCP,
// and a serial line (a socat pseudo-terminal pair) written in pieces that split a
// character.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "comm/serial/comm_serial.hpp"
#include "comm/tcp/comm_tcp.hpp"
#include "core/coroutine_frames.hpp"
#include "io/capture/session.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/pty_pair.hpp"
#include "tests/support/run.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::capture {
namespace {

namespace asio = boost::asio;
namespace peers = korvidane::testing::peers;
using core::JsonValue;
using std::chrono::milliseconds;

// These settings name no endRegex, and a line end closes a message: the serial test below gets
// nothing from "temp,6" until "\r\n" follows it. In "temp,5" the key part is temp and the value
// part is 5, without the comma.
constexpr const char* kKeyValues = R"({"format": "Csv", "gridData": {"items": [
  {"grabber": "GrabMultipleKeyValues",
   "selections": [{"isEnabled": true, "part": "Key"}, {"isEnabled": true, "part": "Value", "left": 1, "right": 1}]}]}})";

// In a raw string the doubled backslashes reach the JSON parser, which turns each pair into one,
// so the regular expression itself reads \n---\n and ends a message at a line of three dashes.
constexpr const char* kJson = R"({"format": "Json", "endRegex": "\\n---\\n", "gridData": {"items": [
  {"grabber": "GrabMultipleKeyValues", "linesSkip": 1,
   "selections": [{"isEnabled": true, "part": "Key"}, {"isEnabled": true, "part": "Value", "left": 2, "right": 2}]}]}})";

// Each pair is a variable name and its CaptureKey. Settings go through the JSON parser as a user's
// would, so a typing error in the constants above shows up here.
core::SessionConfig config_of(const char* settings, std::vector<std::pair<std::string, std::string>> vars) {
  core::SessionConfig c;
  c.settings = JsonValue::parse(settings);
  for (auto& [name, key] : vars) {
    core::Variable v;
    v.name = name;
    // An empty key leaves the parameter out, and the variable is then captured under its own name,
    // as "temp" is, while "Unit" looks for the key "unit".
    if (!key.empty()) v.parameters["CaptureKey"] = key;
    c.variables.push_back(std::move(v));
  }
  return c;
}

// An unknown name gives the text "missing" and not null, because null is what a variable holds
// before anything was captured. A misspelt name therefore cannot satisfy a check for null.
JsonValue value_of(const std::vector<core::PollValue>& values, std::string_view name) {
  for (const auto& v : values) {
    if (v.name_text() == name) return v.value;
  }
  return "missing";
}

// Connects to a socat that sends `file` (in blocks of `block` bytes) and polls until
// the link ends; the values of the last cycle.
std::vector<core::PollValue> capture_file(const std::string& file, std::size_t block, const core::SessionConfig& cfg) {
  peers::TempDir dir;
  const auto port = peers::free_tcp_port();
  // socat runs in one direction only (-u), from the file to the listener, and closes the
  // connection at the end of the file. That close is what ends the polling below.
  peers::Child socat({"/usr/bin/socat", "-u", "-b", std::to_string(block), "OPEN:" + file,
                      "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"},
                     {}, dir.path + "/socat.log");
  return testing::run(
      [&]() -> asio::awaitable<std::vector<core::PollValue>> {
        std::optional<core::CommPtr> link;
        // socat may not be listening yet when the first attempt is made. The 100 attempts with
        // pauses of 50 ms allow it about five seconds.
        for (int i = 0; i < 100 && !link; ++i) {
          comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, core::MessageLog());
          auto opened = co_await connector.open();
          if (opened) {
            link = std::move(*opened);
          } else {
            std::this_thread::sleep_for(milliseconds(50));
          }
        }
        EXPECT_TRUE(link) << socat.output();
        // EXPECT_TRUE only records the failure, and ASSERT_TRUE cannot be used here because its
        // plain return is not allowed in a coroutine. The empty result makes every value_of call
        // answer "missing".
        if (!link) co_return std::vector<core::PollValue>{};
        CaptureSession session(std::move(*link), cfg);
        std::vector<core::PollValue> values;
        // Each poll replaces the whole list. Keys keep their value between messages, so the last
        // list holds everything the file delivered; the bound of 1000 stops a session that never
        // ends.
        for (int i = 0; i < 1000 && session.is_ok(); ++i) values = co_await session.poll();
        EXPECT_FALSE(session.is_ok()) << "socat ends the link after the file";
        co_return values;
      },
      milliseconds(20000));
}

TEST(CapturePeer, LinesFromSocatOverTcp) {
  const auto cfg = config_of(kKeyValues, {{"temp", ""}, {"hum", ""}, {"Unit", "unit"}, {"state", ""}, {"cut", ""}});
  // Blocks of 3 bytes put message ends and the two bytes of '°' in separate writes.
  for (std::size_t block : {3u, 4096u}) {
    const auto v = capture_file(peers::source_path("tests/peers/capture/lines.txt"), block, cfg);
    EXPECT_EQ(value_of(v, "temp"), JsonValue("22.0")) << block;
    EXPECT_EQ(value_of(v, "hum"), JsonValue("40"));
    // The literal is split because a hex escape takes in every hex digit that follows: "\xB0C"
    // would be read as one escape that does not fit a char.
    EXPECT_EQ(value_of(v, "Unit"), JsonValue("\xC2\xB0"
                                             "C"));
    EXPECT_EQ(value_of(v, "state"), JsonValue("OK"));
    EXPECT_EQ(value_of(v, "cut"), JsonValue()) << "a message without its end is not captured";
  }
}

TEST(CapturePeer, JsonMessagesFromSocatOverTcp) {
  // A nested member is addressed by the names on its way joined with dots, so o.room.name is the
  // name inside room inside o.
  const auto cfg = config_of(kJson, {{"Temp", "o.temp"}, {"Room", "o.room.name"}});
  const auto v = capture_file(peers::source_path("tests/peers/capture/json.txt"), 5, cfg);
  EXPECT_EQ(value_of(v, "Temp"), JsonValue("20"));
  // Split for the same reason as the unit above, since the c of "che" is a hex digit too.
  EXPECT_EQ(value_of(v, "Room"), JsonValue("K\xC3\xBC"
                                           "che"));
}

TEST(CapturePeer, SerialLineWithASplitCharacter) {
  KV_REQUIRE_PEER(testing::PtyPair::available(), "socat is not installed: run scripts/setup");
  peers::TempDir dir;
  testing::PtyPair line(dir.path);
  ASSERT_TRUE(line.ready());
  // The test writes at this end of the pair while the session reads the other. O_NOCTTY keeps the
  // terminal from becoming the controlling terminal of the test process.
  const int device = ::open(line.device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(device, 0);
  auto put = [&](std::string_view text) {
    // ASSERT_EQ is allowed here because the lambda is a plain function returning void. A failure
    // leaves only the lambda, and the coroutine goes on.
    ASSERT_EQ(::write(device, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // socat passes the piece on before the session's next read.
    std::this_thread::sleep_for(milliseconds(150));
  };
  testing::run(
      [&]() -> asio::awaitable<void> {
        comm::serial::CommSerialConnector connector(comm::serial::SerialOptions{line.ours(), 115200},
                                                    core::MessageLog());
        auto link = co_await connector.open();
        CO_ASSERT(link.has_value());
        const auto cfg = config_of(kKeyValues, {{"unit", ""}, {"temp", ""}});
        CaptureSession session(std::move(*link), cfg);
        // One whole message, then a second one that stops after the first of the two bytes of '°'.
        // The poll may deliver temp but must leave unit null.
        put("temp,5\nunit,\xC2");
        auto v = co_await session.poll();
        EXPECT_EQ(value_of(v, "temp"), JsonValue("5"));
        EXPECT_EQ(value_of(v, "unit"), JsonValue());
        put("\xB0"
            "C\ntemp,6");  // the second byte of the character, then a message cut short
        v = co_await session.poll();
        EXPECT_EQ(value_of(v, "unit"), JsonValue("\xC2\xB0"
                                                 "C"));
        // "temp,6" has no line end yet, so temp still shows the value of the last finished
        // message.
        EXPECT_EQ(value_of(v, "temp"), JsonValue("5"));
        // Only the line end is sent, which completes the text held since the previous piece. The
        // value is "6" without the carriage return.
        put("\r\n");
        v = co_await session.poll();
        EXPECT_EQ(value_of(v, "temp"), JsonValue("6"));
      },
      milliseconds(20000));
  ::close(device);
}

}  // namespace
}  // namespace korvidane::io::capture

KV_COROUTINE_FRAMES_END
