// The Modbus client and simulated server against real third-party peers:
// libmodbus' example programs, mbpoll and pymodbus, each session captured with
// tshark where the link can be captured.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "comm/serial/comm_serial.hpp"
#include "comm/tcp/comm_tcp.hpp"
#include "comm/udp/comm_udp.hpp"
#include "io/modbus/factory.hpp"
#include "io/modbus/server.hpp"
#include "io/modbus/tests/peer_support.hpp"
#include "tests/support/pty_pair.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::modbus {
namespace {

namespace asio = boost::asio;
using core::JsonValue;
using test::Capture;
using test::Child;

// Variable parameters are text, so the address and slave id are converted here; callers may still
// write addresses in hex.
core::Variable var(std::string name, std::string type, std::uint32_t bits, std::string area, int address,
                   int slave = 1) {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.size_in_bits = bits;
  v.parameters = {
      {"ModbusArea", area}, {"ModbusAddress", std::to_string(address)}, {"ModbusSlaveId", std::to_string(slave)}};
  return v;
}

// Copies the values, so the map outlives the poll result; of two values with one name the later
// wins. Looking up a name the poll did not return adds a default PollValue, so a missing variable
// shows up as a failed comparison, not a crash.
std::map<std::string, core::PollValue> by_name(const std::vector<core::PollValue>& values) {
  std::map<std::string, core::PollValue> m;
  for (const auto& v : values) m[v.name_text()] = v;
  return m;
}

TEST(ModbusPeer, ClientAgainstLibmodbusUnitTestServer) {
  const std::string bin = test::peer_bin("unit-test-server");
  KV_REQUIRE_PEER(std::filesystem::exists(bin), bin << " was not built: libmodbus-dev and its examples are missing, run scripts/setup and build again");
  // Declared before the child process and the capture, which write into this directory. Locals are
  // destroyed in reverse order, so both are gone before it.
  const test::TempDir tmp;
  const std::string& dir = tmp.path;
  // Port 0: the server listens where the system says and names the port.
  Child server({bin, "tcp"}, {"KV_MODBUS_PORT=0"}, dir + "/server.log");
  const auto listening = server.wait_line("LISTENING ", std::chrono::seconds(20));
  ASSERT_TRUE(listening) << "unit-test-server did not listen:\n" << test::tail(server.output());
  // What wait_line returns starts with the port number, since stoi has to parse it.
  const auto port = static_cast<std::uint16_t>(std::stoi(*listening));
  // Started before the client connects, so that the first exchange is in the capture as well.
  Capture capture("tcp port " + std::to_string(port), dir);

  core::SessionConfig config;
  config.comm_type = core::ECommType::TcpClient;
  // The variables cover all four tables. "outside" uses an address the server refuses, to show
  // that one failed request leaves the other values intact.
  config.variables = {
      var("hr0", "ushort", 16, "HoldingRegister", 0x160),
      var("hr1", "ushort", 16, "HoldingRegister", 0x161),
      var("hr2", "ushort", 16, "HoldingRegister", 0x162),
      var("coil0", "Bool", 1, "Coil", 0x130),
      var("coil1", "Bool", 1, "Coil", 0x131),
      var("in8", "Bool", 1, "DiscreteInput", 0x1C8),
      var("in9", "Bool", 1, "DiscreteInput", 0x1C9),
      var("in12", "Bool", 1, "DiscreteInput", 0x1CC),
      var("ir", "ushort", 16, "InputRegister", 0x108),
      var("outside", "ushort", 16, "HoldingRegister", 0x100),
  };
  testing::run([&]() -> asio::awaitable<void> {
    auto comm = co_await comm::tcp::CommTcpClientConnector("127.0.0.1", port, core::MessageLog()).open();
    CO_ASSERT(comm.has_value());
    auto built = co_await SystemModbusFactory{}.build_session(std::move(*comm), config);
    CO_ASSERT(built.has_value());
    auto& s = **built;
    auto v = by_name(co_await s.poll());
    EXPECT_EQ(v["hr0"].value, 0);
    EXPECT_EQ(v["coil0"].value, false);
    // The input bits start at 0x1C4 with 0xAC, 0xDB: bits 4, 5 and 8 of that run.
    EXPECT_EQ(v["in8"].value, false);
    // 0xAC is 10101100, so bit 4 is 0 and bit 5 is 1. Bit 8 is the lowest bit of 0xDB, 11011011,
    // and so is 1.
    EXPECT_EQ(v["in9"].value, true);
    EXPECT_EQ(v["in12"].value, true);
    EXPECT_EQ(v["ir"].value, 10);
    // A refused request is reported on the variable it concerns; the poll still returns the rest.
    EXPECT_EQ(v["outside"].error, "modbus exception 0x02: ILLEGAL DATA ADDRESS");

    // Registers and coils are mixed in one batch, so it needs more than one request. hr0 and coil0
    // are left out on purpose: the poll afterwards checks that these neighbours kept their values.
    std::vector<core::WriteItem> writes{{"hr1", 0x1234}, {"coil1", true}, {"hr2", 7}};
    auto w = co_await s.write_pending(std::move(writes));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().display());
    v = by_name(co_await s.poll());
    EXPECT_EQ(v["hr0"].value, 0);
    EXPECT_EQ(v["hr1"].value, 0x1234);
    EXPECT_EQ(v["hr2"].value, 7);
    EXPECT_EQ(v["coil0"].value, false);
    EXPECT_EQ(v["coil1"].value, true);
    // An exception reply does not count as a broken link: the session is still ok although
    // "outside" was refused.
    EXPECT_TRUE(s.is_ok());
  });
  KV_REQUIRE_CAPTURE(capture);
  // The server's port is picked by the system, so tshark has to be told to decode it as
  // Modbus/TCP.
  auto result = capture.check("tcp.port==" + std::to_string(port) + ",mbtcp", "mbtcp");
  EXPECT_GT(result.packets, 8);
  EXPECT_EQ(result.problems, "");
}

// Runs the simulated server on a loopback port in a thread of its own while
// `body` drives it from outside.
struct ServerRun {
  // Members are destroyed from the bottom up. io goes before server, so client coroutines still
  // suspended in io are destroyed while the server they run on exists.
  std::shared_ptr<core::ServerState> state = std::make_shared<core::ServerState>();
  std::shared_ptr<ModbusServer> server;
  asio::io_context io;
  std::thread thread;
  std::uint16_t port = 0;

  // Returns once the listener is bound, so callers can use `port` right away; a port of 0 means
  // that binding failed.
  explicit ServerRun(std::vector<core::Variable> vars, bool ignore_slave_id = false) {
    core::SessionConfig config;
    config.variables = std::move(vars);
    config.settings = JsonValue{{"ignoreSlaveId", ignore_slave_id}};
    server = std::static_pointer_cast<ModbusServer>(*SystemModbusFactory{}.build_server(config, state));
    // Lives on the constructor's stack and is handed to the coroutine by reference. That works
    // because the constructor waits for the value and accept_loop does not touch the promise after
    // setting it.
    std::promise<std::uint16_t> bound;
    // Queued before the thread starts: io.run() returns at once when there is no work.
    asio::co_spawn(io, accept_loop(bound), asio::detached);
    thread = std::thread([this] { io.run(); });
    port = bound.get_future().get();
  }
  // The accept loop keeps io busy, so join() would wait forever without stop(). The thread has to
  // be joined before the members go, as destroying a joinable std::thread ends the program.
  ~ServerRun() {
    io.stop();
    thread.join();
  }

  asio::awaitable<void> accept_loop(std::promise<std::uint16_t>& bound) {
    auto listener = co_await comm::tcp::CommTcpServerConnector::bind("127.0.0.1", 0, core::MessageLog());
    // Set on failure too, otherwise the constructor would block on the future for good.
    bound.set_value(listener ? (*listener)->local_port() : 0);
    if (!listener) co_return;
    auto l = std::move(*listener);
    while (true) {
      auto c = co_await l->accept();
      if (!c) co_return;
      // A coroutine per client lets the loop go on accepting. They all run on the one thread that
      // calls io.run(), so they take turns instead of running in parallel.
      asio::co_spawn(io, server->serve_client(std::move(*c), false), asio::detached);
    }
  }
};

TEST(ModbusPeer, SimulatedServerAgainstLibmodbusRandomTestClient) {
  const std::string bin = test::peer_bin("random-test-client");
  KV_REQUIRE_PEER(std::filesystem::exists(bin), bin << " was not built: libmodbus-dev and its examples are missing, run scripts/setup and build again");
  const test::TempDir tmp;
  const std::string& dir = tmp.path;
  ServerRun run({var("v", "ushort", 16, "HoldingRegister", 5, 17)});
  Capture capture("tcp port " + std::to_string(run.port), dir);
  Child client({bin}, {"KV_MODBUS_PORT=" + std::to_string(run.port)}, dir + "/client.log");
  // An empty status means the client was still running after 120 s, which is kept apart from a
  // nonzero exit code.
  auto status = client.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "random-test-client did not finish";
  EXPECT_EQ(*status, 0);
  // The program's own verdict is checked besides its exit code. Its output is cut to 4000
  // characters in the failure message.
  EXPECT_NE(client.output().find("Test: SUCCESS"), std::string::npos) << client.output().substr(0, 4000);
  EXPECT_GT(run.state->ext_reads(), 500u);
  KV_REQUIRE_CAPTURE(capture);
  auto result = capture.check("tcp.port==" + std::to_string(run.port) + ",mbtcp", "mbtcp");
  EXPECT_GT(result.packets, 500);
  // The cut keeps a bad run from flooding the log; an empty string stays empty, so the check is as
  // strict as without it.
  EXPECT_EQ(result.problems.substr(0, 2000), "");
}

TEST(ModbusPeer, SimulatedServerAgainstMbpoll) {
  KV_REQUIRE_PEER(test::have_program("mbpoll"), "mbpoll is not installed: run scripts/setup");
  const test::TempDir tmp;
  const std::string& dir = tmp.path;
  ServerRun run({var("hr2", "ushort", 16, "HoldingRegister", 2), var("c4", "Bool", 1, "Coil", 4),
                 var("ir1", "ushort", 16, "InputRegister", 1)});
  // A Modbus client can only read input registers, so this value has to be set from the server's
  // side before mbpoll asks for it.
  run.server->write("ir1", 4660);
  Capture capture("tcp port " + std::to_string(run.port), dir);
  const std::string port = std::to_string(run.port);
  auto mbpoll = [&](std::vector<std::string> args, const std::string& log) {
    // -0 makes mbpoll count references from 0, so "-r 2" means address 2, the same as in the
    // variables above. -1 makes it poll once and exit; without it the reads would repeat until the
    // wait times out.
    std::vector<std::string> argv{"mbpoll", "-m", "tcp", "-p", port, "-a", "1", "-0", "-1", "-o", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, {}, dir + "/" + log);
    auto st = c.wait(std::chrono::seconds(20));
    EXPECT_TRUE(st && *st == 0) << c.output();
    return c.output();
  };
  // Writes: holding register 2 and coil 4, then reads them and an input register back.
  mbpoll({"-t", "4", "-r", "2", "127.0.0.1", "1234"}, "w1.log");
  // Values after the host turn a call into a write. -t picks the table: 0 for coils, 3 for input
  // registers, 4 for holding registers.
  mbpoll({"-t", "0", "-r", "4", "127.0.0.1", "1"}, "w2.log");
  // Reads registers 0 to 3 although just register 2 is a variable, so the server has to answer for
  // undeclared addresses within the range.
  std::string regs = mbpoll({"-t", "4", "-r", "0", "-c", "4", "127.0.0.1"}, "r1.log");
  std::string inputs = mbpoll({"-t", "3", "-r", "1", "127.0.0.1"}, "r2.log");
  EXPECT_NE(regs.find("[2]: \t1234"), std::string::npos) << regs;
  EXPECT_NE(inputs.find("[1]: \t4660"), std::string::npos) << inputs;
  auto values = by_name(run.server->poll());
  EXPECT_EQ(values["hr2"].value, 1234);
  EXPECT_EQ(values["c4"].value, true);
  auto log = run.state->request_log();
  // Four mbpoll runs with one request each. The last entry belongs to the input register read, and
  // its SlaveId 1 comes from "-a 1".
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.back().data[0], (std::pair<std::string, std::string>{"SlaveId", "1"}));
  KV_REQUIRE_CAPTURE(capture);
  auto result = capture.check("tcp.port==" + port + ",mbtcp", "mbtcp");
  // One request and one reply for each of the four runs: 4 x 2 = 8 Modbus packets.
  EXPECT_EQ(result.packets, 8);
  EXPECT_EQ(result.problems, "");
}

// pymodbus as the device, over UDP and over serial lines.
bool pymodbus_available() {
  // A failed import makes python exit with a nonzero status. The full path matters: the tests
  // start the peer with this same interpreter, and another python on the PATH may have other
  // packages.
  return std::system("/usr/bin/python3 -c 'import pymodbus.transaction, pymodbus.datastore' >/dev/null 2>&1") == 0;
}

std::vector<core::Variable> pymodbus_vars() {
  return {var("hr3", "ushort", 16, "HoldingRegister", 3),
          var("hr4", "ushort", 16, "HoldingRegister", 4),
          var("ir7", "ushort", 16, "InputRegister", 7),
          var("c3", "Bool", 1, "Coil", 3),
          var("c6", "Bool", 1, "Coil", 6),
          var("d2", "Bool", 1, "DiscreteInput", 2)};
}

// Shared by the UDP and serial tests. The first values have to match what pymodbus_peer.py serves,
// so change both together. It needs a freshly started peer, because it sets c6, which the first
// poll expects to be false.
asio::awaitable<void> check_pymodbus_session(core::ProtocolSession& s) {
  auto v = by_name(co_await s.poll());
  EXPECT_EQ(v["hr3"].value, 103) << v["hr3"].error;
  EXPECT_EQ(v["ir7"].value, 107) << v["ir7"].error;
  EXPECT_EQ(v["c3"].value, true) << v["c3"].error;
  EXPECT_EQ(v["c6"].value, false);
  EXPECT_EQ(v["d2"].value, true);
  std::vector<core::WriteItem> writes{{"hr4", 4242}, {"c6", true}};
  auto w = co_await s.write_pending(std::move(writes));
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().display());
  v = by_name(co_await s.poll());
  EXPECT_EQ(v["hr4"].value, 4242);
  EXPECT_EQ(v["c6"].value, true);
  // hr3 lies directly before the written hr4 and must not have changed.
  EXPECT_EQ(v["hr3"].value, 103);
}

TEST(ModbusPeer, ClientAgainstPymodbusOverUdp) {
  KV_REQUIRE_PEER(pymodbus_available(), "python3-pymodbus is not installed for /usr/bin/python3: run scripts/setup");
  const test::TempDir tmp;
  const std::string& dir = tmp.path;
  Child peer({"/usr/bin/python3", testing::source_path("tests/peers/modbus/pymodbus_peer.py"), "udp", dir + "/port"},
             {}, dir + "/peer.log");
  // The peer reports its port through this file, so the file has to exist before it is read and
  // converted.
  ASSERT_TRUE(test::wait_for_file(dir + "/port", std::chrono::seconds(20))) << peer.output();
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(test::read_file(dir + "/port")));
  Capture capture("udp port " + std::to_string(port), dir);
  core::SessionConfig config;
  config.comm_type = core::ECommType::Udp;
  // The same address is given twice: the connector uses its own arguments, while
  // build_datagram_session resolves the one in the connection settings.
  config.connection = JsonValue{{"hostname", "127.0.0.1"}, {"port", port}};
  config.variables = pymodbus_vars();
  testing::run([&]() -> asio::awaitable<void> {
    comm::udp::CommUdpConnector connector("127.0.0.1", port, core::MessageLog());
    auto transport = co_await connector.open_datagram();
    // Checks the result and the pointer inside it, since a successful open may still carry no
    // transport.
    CO_ASSERT(transport.has_value() && *transport);
    auto built = co_await SystemModbusFactory{}.build_datagram_session(std::move(*transport), config);
    CO_ASSERT(built.has_value());
    co_await check_pymodbus_session(**built);
    // UDP drops datagrams without notice, so the lost count is checked in addition to the values.
    EXPECT_EQ((*built)->poll_stats().lost.count, 0u);
  });
  KV_REQUIRE_CAPTURE(capture);
  auto result = capture.check("udp.port==" + std::to_string(port) + ",mbudp", "mbudp");
  EXPECT_GT(result.packets, 6);
  EXPECT_EQ(result.problems, "");
}

class PymodbusSerial : public ::testing::TestWithParam<const char*> {};

// Runs once for each mode listed at the end of the file. The mode is passed to the peer script and
// also selects the session's framing.
TEST_P(PymodbusSerial, ClientOverSocatPtyPair) {
  KV_REQUIRE_PEER(pymodbus_available(), "python3-pymodbus is not installed for /usr/bin/python3: run scripts/setup");
  KV_REQUIRE_PEER(testing::PtyPair::available(), "socat is not installed: run scripts/setup");
  const std::string mode = GetParam();
  const test::TempDir tmp;
  const std::string& dir = tmp.path;
  // socat -x logs every chunk it moves; RTU sessions are decoded from that log.
  testing::PtyPair line(dir, true);
  ASSERT_TRUE(line.ready()) << "socat made no pty pair";
  const std::string& a = line.ours();
  Child peer({"/usr/bin/python3", testing::source_path("tests/peers/modbus/pymodbus_peer.py"), mode, line.device()}, {},
             dir + "/peer.log");
  // A request sent before pymodbus has opened its end would be lost.
  for (int i = 0; i < 400 && peer.output().find("serving") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop above stops after 400 steps of 50 ms, 20 s in all, whether or not the word appeared,
  // so the outcome is checked here.
  ASSERT_NE(peer.output().find("serving"), std::string::npos) << "pymodbus did not open the device end";
  core::SessionConfig config;
  config.comm_type = core::ECommType::Serial;
  config.connection = JsonValue{{"port", a}, {"baudRate", 19200}, {"dataBits", 8}, {"parity", "None"}, {"stopBits", 1}};
  // The setting has to be spelled "Ascii": the test's lower-case mode name would select RTU.
  config.settings = JsonValue{{"commSerialType", mode == std::string("ascii") ? "Ascii" : "Rtu"}};
  config.variables = pymodbus_vars();
  testing::run([&]() -> asio::awaitable<void> {
    auto connector = comm::serial::CommSerialFactory{}.create_connector(config.connection, core::MessageLog());
    CO_ASSERT(connector.has_value());
    auto comm = co_await (*connector)->open();
    CO_ASSERT(comm.has_value());
    auto built = co_await SystemModbusFactory{}.build_session(std::move(*comm), config);
    CO_ASSERT(built.has_value());
    co_await check_pymodbus_session(**built);
  });
  // Catches a Python exception in the peer that did not disturb the values the client saw.
  EXPECT_EQ(peer.output().find("Traceback"), std::string::npos) << peer.output();
  if (mode != std::string("rtu")) return;  // tshark has no Modbus ASCII dissector
  KV_REQUIRE_PEER(test::have_program("tshark"), "tshark is not installed: run scripts/setup");
  const std::string pcap = dir + "/rtu.pcap";
  // Turns socat's log into a pcap file that tshark can read, and fails the test if the script
  // does.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + testing::source_path("tests/peers/modbus/serial_capture.py") + " " +
                         line.log() + " " + pcap + " >/dev/null")
                            .c_str()),
            0);
  // The pcap uses link type 147, reserved for private use, so this table entry tells tshark to
  // hand its packets to the Modbus RTU dissector. CRC checking is switched on so that a bad
  // checksum is flagged and caught by the second filter below.
  const std::string tshark = "tshark -r " + pcap +
                             " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mbrtu\",\"0\",\"\",\"0\",\"\"'"
                             " -o mbrtu.crc_verification:TRUE";
  std::system((tshark + " -Y mbrtu 2>/dev/null | wc -l > " + dir + "/count.txt").c_str());
  std::system((tshark + " -Y '_ws.malformed || _ws.expert.severity == error || _ws.expert.group == checksum' > " + dir +
               "/bad.txt 2>/dev/null")
                  .c_str());
  // Needed next to the check below: bad.txt would also be empty if tshark had failed or decoded
  // nothing.
  EXPECT_GE(std::atoi(test::read_file(dir + "/count.txt").c_str()), 10);
  EXPECT_EQ(test::read_file(dir + "/bad.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(Framings, PymodbusSerial, ::testing::Values("rtu", "ascii"));

}  // namespace
}  // namespace korvidane::io::modbus

KV_COROUTINE_FRAMES_END
