// The session against a device script over TCP and over a serial line (a socat
// pseudo-terminal pair), and the simulated device against a plain socat client.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "comm/serial/comm_serial.hpp"
#include "comm/tcp/comm_tcp.hpp"
#include "io/rededide/server.hpp"
#include "io/rededide/session.hpp"
#include "io/rededide/tests/fixture.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/pty_pair.hpp"

namespace korvidane::io::rededide {
namespace {

namespace asio = boost::asio;
namespace peers = korvidane::testing::peers;
using core::JsonValue;
using std::chrono::milliseconds;

// Polls the output of a child process every 20 ms until `pred` accepts it. The predicate is run on
// the collected output, so it may match text printed before the call. This blocks the thread, so
// it suits only waits that need no coroutine to make progress.
template <class Pred>
bool wait_output(const peers::Child& child, Pred pred, milliseconds limit = milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(child.output())) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

auto has(std::string text) {
  return [text](const std::string& out) { return out.find(text) != std::string::npos; };
}

// An absent name gives the text "missing", which equals none of the expected numbers or bools, so
// the comparison fails with a readable value.
JsonValue value_of(const std::vector<core::PollValue>& values, std::string_view name) {
  for (const auto& v : values) {
    if (v.name_text() == name) return v.value;
  }
  return "missing";
}

// One item of each kind: the script takes Lamp as an output, while Count is an input and must be
// held back by the session.
std::vector<core::WriteItem> writes() { return {{"Lamp", true}, {"Count", 99}}; }

// Discovery, a reported change and a write, over whatever link `open` gives.
template <class Open>
void exercise(peers::Child& device, Open open) {
  test::run(
      [&]() -> asio::awaitable<void> {
        auto link = co_await open();
        CO_ASSERT(link);
        // The default configuration is not a server mode, so the session treats the peer as a real
        // device and refuses writes to inputs.
        core::SessionConfig cfg;
        auto session = co_await ReDedideSession::connect(std::move(*link), cfg);
        CO_ASSERT(session);
        auto& s = **session;
        auto found = s.take_discovered_variables();
        CO_ASSERT(found && found->size() == 3u);
        EXPECT_EQ((*found)[2].name, "Temp");
        EXPECT_EQ((*found)[2].type_name, "Double LittleEndian");
        // Discovery has already put the declared values in the cache, so the first poll can report
        // them without a change on the device.
        auto values = co_await s.poll();
        EXPECT_EQ(value_of(values, "Count"), 5);
        EXPECT_EQ(value_of(values, "Temp"), 21.5);

        device.send_line("count 17");
        // The change travels through another process, so it may miss the first poll; up to 20
        // polls are made, ending as soon as 17 shows up.
        for (int i = 0; i < 20 && value_of(values, "Count") != 17; ++i) values = co_await s.poll();
        EXPECT_EQ(value_of(values, "Count"), 17);

        const auto items = writes();
        auto written = co_await s.write_pending(items);
        // The batch succeeds although Count is not sent: a held-back item is recorded in the parts
        // but does not turn the result into an error.
        CO_ASSERT(written.has_value());
        EXPECT_TRUE(wait_output(device, has("got Lamp=1\n"))) << device.output();
        EXPECT_FALSE(has("got Count")(device.output())) << "an input is not written to a device";
      },
      milliseconds(30000));
}

TEST(ReDedidePeer, SessionAgainstADeviceScriptOverTcp) {
  peers::TempDir dir;
  peers::Child device({"/usr/bin/python3", peers::source_path("tests/peers/rededide/device.py"), "tcp"}, {},
                      dir.path + "/device.log");
  std::uint16_t port = 0;
  ASSERT_TRUE(wait_output(device, [&](const std::string& out) {
    std::smatch m;
    // The newline in the pattern matters: output may be caught half written, and "port 40" of
    // "port 40123\n" must not be taken for the whole number.
    if (!std::regex_search(out, m, std::regex("port (\\d+)\n"))) return false;
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
    return true;
  })) << device.output();
  exercise(device, [&]() -> asio::awaitable<std::expected<core::CommPtr, core::CommError>> {
    comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, core::MessageLog());
    co_return co_await connector.open();
  });
}

TEST(ReDedidePeer, SessionAgainstADeviceScriptOverASerialLine) {
  KV_REQUIRE_PEER(testing::PtyPair::available(), "socat is not installed: run scripts/setup");
  peers::TempDir dir;
  // The pair joins two pseudo-terminals: the script opens one end and the connector the other, as
  // if a cable ran between them.
  testing::PtyPair line(dir.path);
  ASSERT_TRUE(line.ready());
  peers::Child device(
      {"/usr/bin/python3", peers::source_path("tests/peers/rededide/device.py"), "serial", line.device()}, {},
      dir.path + "/device.log");
  // LIST is sent once, at connect, so the script must have its end open before the session starts.
  ASSERT_TRUE(wait_output(device, has("open\n"))) << device.output();
  exercise(device, [&]() -> asio::awaitable<std::expected<core::CommPtr, core::CommError>> {
    comm::serial::CommSerialConnector connector(comm::serial::SerialOptions{line.ours(), 115200}, core::MessageLog());
    co_return co_await connector.open();
  });
}

// Here the roles are swapped: the server runs in this process and an independent program is the
// client. The io_context has no thread of its own, so accepting, reading and sending advance only
// while the test pumps it.
TEST(ReDedidePeer, SocatClientOnTheSimulatedDevice) {
  KV_REQUIRE_PEER(testing::PtyPair::available(), "socat is not installed: run scripts/setup");
  peers::TempDir dir;
  asio::io_context io;
  core::SessionConfig cfg;
  core::Variable count;
  count.name = "Count";
  count.type_name = "Int32 LittleEndian";
  core::Variable lamp;
  lamp.name = "Lamp";
  lamp.type_name = "bool";
  lamp.write = true;
  cfg.variables = {count, lamp};
  auto state = std::make_shared<core::ServerState>();
  auto server = std::make_shared<ReDedideServer>(cfg, state);
  // Port 0 lets the system pick a free port, which is read back below for the client's command
  // line.
  auto listener = test::run(io, comm::tcp::CommTcpServerConnector::bind("127.0.0.1", 0, core::MessageLog()));
  ASSERT_TRUE(listener);
  // Each accepted client gets its own coroutine, so the loop can go on accepting; it ends when
  // accept fails. The lambda refers to the listener and the server, so both must outlive the
  // pumping.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto client = co_await (*listener)->accept();
          if (!client) co_return;
          asio::co_spawn(co_await asio::this_coro::executor, server->serve_client(std::move(*client), false),
                         asio::detached);
        }
      },
      asio::detached);
  peers::Child client({"/usr/bin/socat", "-", "TCP:127.0.0.1:" + std::to_string((*listener)->local_port())}, {},
                      dir.path + "/socat.log");
  // Like wait_output, but it runs the io_context between checks instead of sleeping; with a plain
  // sleep the server would never answer.
  auto pump_until = [&](auto pred) {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(client.output())) return true;
      testing::pump(io, milliseconds(20));
    }
    return false;
  };
  client.send_line("LIST");
  // The points come in the order of the configuration. Count is not writable and so is declared
  // IN, Lamp is writable and so OUT, and both start at 0.
  EXPECT_TRUE(pump_until(has("IO::IN:INT:Count=0\r\nIO::OUT:BOOL:Lamp=0\r\nIO::END\r\n"))) << client.output();
  client.send_line("Lamp=1");
  // The sender gets no echo, so the client's output cannot show the write; the predicate ignores
  // it and asks the server instead.
  EXPECT_TRUE(pump_until([&](const std::string&) { return value_of(server->poll(), "Lamp") == true; }));
  // A write by the host goes to the connected clients as a value line with an empty type field.
  ASSERT_TRUE(server->write("Count", 12));
  EXPECT_TRUE(pump_until(has("IO::IN::Count=12\r\n"))) << client.output();
  // LIST and Lamp=1 are the two requests from outside; the host's own write to Count is not
  // counted.
  EXPECT_EQ(state->ext_reads(), 2u);
  // End of input makes socat finish, so the wait below has an end to wait for.
  client.close_stdin();
  (void)client.wait(milliseconds(3000));
  (*listener).reset();
}

}  // namespace
}  // namespace korvidane::io::rededide
