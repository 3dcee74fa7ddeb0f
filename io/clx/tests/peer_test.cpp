// The simulated controller against the npm EtherNet/IP clients, and our
// client against the simulated controller under tshark's dissectors.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "io/clx/factory.hpp"
#include "io/clx/server.hpp"
#include "io/clx/session.hpp"
#include "io/clx/tests/peer_support.hpp"
#include "io/clx/tests/server_runner.hpp"
#include "io/clx/tests/tcp_fixture.hpp"

namespace korvidane::io::clx {
namespace {

namespace asio = boost::asio;
using test::Child;
using test::ServerRunner;

constexpr std::uint16_t kEnipPort = 44818;  // the npm clients know no other

// Our controller on kEnipPort of a loopback address of its own, so that runs at
// the same time (another copy of the suite) never meet: an address whose port
// is taken is passed over.
struct EnipController {
  // Holds the last address tried, also when binding to it failed, so it means something only while
  // listening() is true.
  std::string address;
  std::optional<ServerRunner> runner;

  explicit EnipController(const std::shared_ptr<ClxServer>& server) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> octet(1, 254);
    for (int i = 0; i < 100; ++i) {
      address = fmt::format("127.{}.{}.{}", octet(pick), octet(pick), octet(pick));
      // The constructor waits until its thread has bound the port or failed to, so port() is
      // settled on the next line: above 0 when bound, -1 when not.
      runner.emplace(server, kEnipPort, address);
      if (runner->port() > 0) return;
      runner.reset();
    }
  }
  bool listening() const { return runner.has_value(); }
};

// The size is that of the variable and the path says where it lies, which need not be a whole tag:
// "Bit3" is 1 bit at "Flags.3".
core::Variable var(std::string name, std::string type, std::uint32_t bits, std::string path) {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.size_in_bits = bits;
  v.write = true;
  v.parameters["ClxPath"] = std::move(path);
  return v;
}

// Arr takes 300 * 32 bits, or 1200 bytes, and Name 704 bits, or 88 bytes, the nameBytes the script
// must report. Flags has no variable of its own and exists through Bit3 alone.
std::vector<core::Variable> plant() {
  std::vector<core::Variable> vars{var("Count", "int", 32, "Count"),   var("Level", "float", 32, "Level"),
                                   var("Flag", "Bool", 8, "Flag"),     var("Bit3", "Bool", 1, "Flags.3"),
                                   var("Arr", "int", 300 * 32, "Arr"), var("Name", "Logix STRING", 704, "Name")};
  for (int i = 0; i < 10; ++i) vars.push_back(var(fmt::format("G{}", i), "int", 32, fmt::format("G{}", i)));
  return vars;
}

// Seeds the values that the tests expect to read back. The checks are EXPECT because gtest's
// ASSERT macros return without a value and so can't stand in a function that returns one.
std::shared_ptr<ClxServer> make_server(std::vector<core::Variable> vars) {
  core::SessionConfig c;
  c.variables = std::move(vars);
  auto s = SystemClxFactory().build_server(c, std::make_shared<core::ServerState>());
  auto server = std::static_pointer_cast<ClxServer>(*s);
  EXPECT_TRUE(server->write("Count", 1234));
  EXPECT_TRUE(server->write("Level", 2.5));
  EXPECT_TRUE(server->write("Name", "pump station"));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(server->write(fmt::format("G{}", i), 100 + i));
  auto lock = server->store().lock();
  auto& arr = server->store().find_by_name("Arr")->data;
  // Sets the low byte of each 4-byte little-endian element, so element i reads as i % 256: element
  // 299 holds 43. A fragment put at the wrong offset would show there.
  for (std::size_t i = 0; i < 300; ++i) arr[4 * i] = static_cast<std::uint8_t>(i);
  return server;
}

// The pointer leads into the caller's vector and is valid as long as that vector is; null means no
// value has the name.
const core::PollValue* find(const std::vector<core::PollValue>& values, std::string_view name) {
  for (const auto& v : values)
    if (v.name_text() == name) return &v;
  return nullptr;
}

// Runs a node script from tests/peers/clx and gives the JSON line it printed.
core::JsonValue run_node(const std::string& script, std::vector<std::string> args, const EnipController& controller,
                         const test::TempDir& dir) {
  std::vector<std::string> argv{"node", test::source_path("tests/peers/clx/" + script)};
  argv.insert(argv.end(), args.begin(), args.end());
  // The script learns the controller's address through KV_ENIP_HOST. The port is not passed on,
  // which is why the controller has to sit on kEnipPort.
  Child node(argv, {"KV_ENIP_HOST=" + controller.address}, dir.path + "/node.log");
  auto rc = node.wait(std::chrono::seconds(60));
  const std::string out = node.output();
  EXPECT_EQ(rc, std::optional<int>(0)) << out;
  // Log lines may come before the result, so the last line that begins with a brace is taken, and
  // at + 1 steps over the newline. Without such a line the whole output is parsed, which covers
  // JSON printed on the very first line.
  auto at = out.rfind("\n{");
  std::string line = out.substr(at == std::string::npos ? 0 : at + 1);
  // With exceptions turned off, bad JSON gives a discarded value, and the check below can then
  // show the whole output of the script.
  auto parsed = core::JsonValue::parse(line, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  return parsed;
}

// Element indexes where the element segment widens from 8 to 16 to 32 bits:
// the path our client sends must be the one an independent encoder builds (a
// controller would read element 0 for 256 where the simulated server, decoding
// our own encoding, would not notice).
TEST(EthernetIp, ElementSegmentWidthsMatchAnIndependentEncoder) {
  KV_REQUIRE_PEER(test::have_program("node"), "node is not installed: run scripts/setup");
  // The indexes sit on both sides of each change of width, 255 and 256, then 65535 and 65536. The
  // Grid tag needs all three widths in one path, and the last one has a member after a wide index.
  const std::vector<std::string> tags{"Arr[0]",     "Arr[255]",     "Arr[256]",          "Arr[65535]",
                                      "Arr[65536]", "Arr[16777216]", "Grid[255,256,65536]", "Odd.Motor[65535].Speed"};
  test::TempDir dir;
  std::vector<std::string> argv{"node", test::source_path("tests/peers/clx/ethernet_ip_paths.js")};
  argv.insert(argv.end(), tags.begin(), tags.end());
  Child node(argv, {}, dir.path + "/node.log");
  ASSERT_EQ(node.wait(std::chrono::seconds(60)), std::optional<int>(0)) << "ethernet-ip's path encoder: " << node.output();
  const std::string out = node.output();
  auto at = out.rfind("\n{");
  auto theirs = core::JsonValue::parse(out.substr(at == std::string::npos ? 0 : at + 1), nullptr, false);
  ASSERT_TRUE(theirs.is_object()) << out;
  for (const std::string& tag : tags) {
    auto path = parse_tag_path(tag);
    ASSERT_TRUE(path) << tag;
    std::string ours;
    // Two lower-case hex digits for each byte, the form in which the script's answers are
    // compared.
    for (std::uint8_t b : encode_symbolic_path(path->parts)) ours += fmt::format("{:02x}", b);
    // The default makes a tag that the script left out fail as a plain mismatch.
    EXPECT_EQ(ours, theirs.value(tag, std::string("(none)"))) << tag;
  }
}

// The parameter goes to the script as its one argument and chooses the kind of messaging.
class StEthernetIp : public ::testing::TestWithParam<std::string> {};

TEST_P(StEthernetIp, ReadsArraysStringsAndLargeTagsAndWrites) {
  KV_REQUIRE_PEER(test::have_program("node"), "node is not installed: run scripts/setup");
  auto server = make_server(plant());
  EnipController controller(server);
  ASSERT_TRUE(controller.listening());
  test::TempDir dir;
  core::JsonValue got = run_node("st_ethernet_ip_peer.js", {GetParam()}, controller, dir);
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["count"], 1234);
  EXPECT_EQ(got["level"], 2.5);
  EXPECT_EQ(got["name"], "pump station");
  EXPECT_EQ(got["nameBytes"], 88);
  EXPECT_EQ(got["bit"], false);
  EXPECT_EQ(got["arrLength"], 300);
  EXPECT_EQ(got["arr299"], 299 % 256);
  EXPECT_EQ(got["group"], (core::JsonValue{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));

  // The script has ended by now, and no client of ours takes part: 77, true and 6.5 differ from
  // the seeded values, so they can be there only through the script's writes.
  auto values = server->poll();
  EXPECT_EQ(find(values, "Count")->value, 77);
  EXPECT_EQ(find(values, "Bit3")->value, true);
  EXPECT_EQ(find(values, "Level")->value, 6.5);
}

INSTANTIATE_TEST_SUITE_P(Messaging, StEthernetIp, ::testing::Values("connected", "unconnected"));

TEST(EthernetIp, IdentityAndScalars) {
  KV_REQUIRE_PEER(test::have_program("node"), "node is not installed: run scripts/setup");
  auto server = make_server(plant());
  EnipController controller(server);
  ASSERT_TRUE(controller.listening());
  test::TempDir dir;
  core::JsonValue got = run_node("ethernet_ip_peer.js", {}, controller, dir);
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["name"], "1756-L83E/B");
  EXPECT_EQ(got["faulted"], false);
  EXPECT_EQ(got["before"]["count"], 1234);
  EXPECT_EQ(got["before"]["level"], 2.5);
  EXPECT_EQ(got["before"]["flag"], false);

  // The "before" values were the seeded ones, so these three show that the script's writes of an
  // integer, a float and a Bool reached the store.
  auto values = server->poll();
  EXPECT_EQ(find(values, "Count")->value, 555);
  EXPECT_EQ(find(values, "Level")->value, -1.25);
  EXPECT_EQ(find(values, "Flag")->value, true);
}

// Our client against our controller, every exchange decoded by tshark's
// enip, cip and cipcm dissectors.
TEST(Capture, ClientExchangesDecodeCleanly) {
  auto server = make_server(plant());
  // Any free port will do here, as our own client is told which one it is. The runner has to come
  // before the capture, whose filter names the port.
  ServerRunner runner(server, 0);
  ASSERT_GT(runner.port(), 0);
  test::TempDir dir;
  test::Capture capture(fmt::format("tcp port {}", runner.port()), dir.path);
  KV_REQUIRE_CAPTURE(capture);

  // Both rounds use the same server, so their order matters: the connected round reads the seeded
  // name and writes "x", and the unconnected round then reads "x".
  for (bool connected : {true, false}) {
    test::run([&]() -> asio::awaitable<void> {
      comm::tcp::CommTcpClientConnector connector("127.0.0.1", static_cast<std::uint16_t>(runner.port()),
                                                  core::MessageLog());
      auto link = co_await connector.open();
      CO_ASSERT(link.has_value());
      core::SessionConfig cfg;
      cfg.variables = plant();
      cfg.settings = core::JsonValue{{"connected", connected}, {"batch", true}, {"routePath", "1,0"}};
      auto session = co_await connect_clx(std::move(*link), cfg);
      CO_ASSERT(session.has_value());
      auto values = co_await (*session)->poll();
      EXPECT_EQ(find(values, "Name")->value, connected ? "pump station" : "x");
      // A plain value, a single bit and a string, so that different forms of write pass the
      // dissectors.
      std::vector<core::WriteItem> writes{
          {"Count", core::JsonValue(9)}, {"Bit3", core::JsonValue(true)}, {"Name", core::JsonValue("x")}};
      auto w = co_await (*session)->write_pending(std::move(writes));
      EXPECT_TRUE(w.has_value());
      // Closing is awaited here so that the closing exchange happens inside the run and is
      // captured too.
      co_await static_cast<ClxSession*>(session->get())->close();
    });
  }
  // The first argument tells tshark to decode this port as enip, which it would not do by itself
  // for a port other than the standard one.
  auto result = capture.check(fmt::format("tcp.port=={},enip", runner.port()), "cip || cipcm");
  // A capture that caught nothing would have no problems to report either, so a least number of
  // packets is asked for.
  EXPECT_GT(result.packets, 10);
  EXPECT_EQ(result.problems, "");
}

}  // namespace
}  // namespace korvidane::io::clx
