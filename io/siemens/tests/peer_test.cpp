// The S7 driver against real third-party peers on loopback: snap7's server
// and client (npm node-snap7), nodes7, and tshark's s7comm dissector on
// every captured session.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "io/siemens/factory.hpp"
#include "io/siemens/server.hpp"
#include "io/siemens/tests/fixture.hpp"
#include "io/siemens/tests/hex.hpp"
#include "io/siemens/tests/peer_support.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::siemens {
namespace {

namespace asio = boost::asio;
using test::to_hex;

// DB and bit are passed as text and default to DB 1, bit 0. The test below passes "0" as the DB
// for areas that have none.
core::Variable var(std::string name, const char* area, const char* addr, std::uint32_t bits, std::string type,
                   const char* db = "1", const char* bit = "0") {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.size_in_bits = bits;
  v.write = true;
  v.parameters = {{"SiemensDataType", area}, {"SiemensAddress", addr}, {"SiemensDb", db}, {"SiemensBit", bit}};
  return v;
}

// The result refers into `values`, which must outlive it. An unknown name is recorded as a failure
// and answered with an empty value, so the caller's remaining checks still run.
const core::PollValue& value_of(const std::vector<core::PollValue>& values, const std::string& name) {
  for (const auto& v : values)
    if (v.name_text() == name) return v;
  static core::PollValue none;
  ADD_FAILURE() << "no value for " << name;
  return none;
}

bool wait_for_output(test::Child& child, const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.output().find(text) != std::string::npos) return true;
    // The 20 ms wait doubles as the pause between looks. If the child has ended, its output is
    // searched once more, since the text may have arrived after the check above.
    if (child.wait(std::chrono::milliseconds(20))) return child.output().find(text) != std::string::npos;
  }
  return false;
}

// The tshark check every session ends with: S7 packets seen, none malformed.
void expect_clean_capture(test::Capture& capture, std::uint16_t port) {
  // The port is a free one rather than the one tshark knows for S7, so it has to be told to decode
  // it as TPKT.
  auto r = capture.check("tcp.port==" + std::to_string(port) + ",tpkt", "s7comm");
  // Setup, one read and one write, each with its answer, already make six.
  EXPECT_GE(r.packets, 6);
  EXPECT_EQ(r.problems, "");
}

class S7Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    // package() is virtual and is called from here rather than from a constructor, so a derived
    // fixture's package is the one looked up.
    node_modules_ = test::node_modules_with(package());
    KV_REQUIRE_PEER(!node_modules_.empty(), test::npm_missing(package()));
    KV_REQUIRE_PEER(test::have_program("node"), "node is not installed: run scripts/setup");
  }
  virtual std::string package() const { return "node-snap7"; }
  // Lets node find the package although the scripts lie outside the directory that holds it.
  std::vector<std::string> node_env() const { return {"NODE_PATH=" + node_modules_}; }
  std::string script(const std::string& name) const { return test::source_path("tests/peers/siemens/" + name); }

  test::TempDir dir_;
  std::string node_modules_;
};

// Our simulated controller on a loopback port, served from its own thread
// for as long as the object lives.
class RunningServer {
 public:
  RunningServer() : state_(std::make_shared<core::ServerState>()) {
    server_ = std::make_shared<SiemensServer>(std::vector<S7Address>{}, CpuType::S71500, state_);
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    // The accept loop is queued before the thread starts; with no work waiting, run() would return
    // at once.
    asio::co_spawn(io_, accept_loop(std::move(bound)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    // Blocks until the loop has bound its listener, so port() is final once the constructor
    // returns and the thread does not touch port_.
    port_ = port.get();
  }
  ~RunningServer() {
    io_.stop();
    // The thread uses the other members, so it must have ended before they are destroyed.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  SiemensServer& server() { return *server_; }

 private:
  asio::awaitable<void> accept_loop(std::promise<std::uint16_t> bound) {
    // Port 0 lets the system pick a free port, which local_port() then reports.
    auto listener = co_await comm::tcp::CommTcpServerConnector::bind("127.0.0.1", 0, core::MessageLog());
    if (!listener) {
      // The constructor is waiting for a value, so a failed bind is reported as port 0, which the
      // tests assert against.
      bound.set_value(0);
      co_return;
    }
    bound.set_value((*listener)->local_port());
    for (;;) {
      auto client = co_await (*listener)->accept();
      if (!client) co_return;
      // Each client gets its own coroutine, so accepting goes on while earlier ones are served.
      // The false marks an outside client, whose requests are logged and counted.
      asio::co_spawn(co_await asio::this_coro::executor, server_->serve_client(std::move(*client), false),
                     asio::detached);
    }
  }

  asio::io_context io_;
  std::shared_ptr<core::ServerState> state_;
  std::shared_ptr<SiemensServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(S7Peer, OurClientAgainstSnap7Server) {
  const std::uint16_t port = test::free_tcp_port();
  // Started before the peer and the client, so that the connection's first packets can be
  // captured.
  test::Capture capture("tcp port " + std::to_string(port), dir_.path);
  test::Child peer({"node", script("snap7_server.js"), std::to_string(port)}, node_env(), dir_.path + "/server.log");
  ASSERT_TRUE(wait_for_output(peer, "ready", std::chrono::seconds(15))) << peer.output();

  core::SessionConfig config;
  config.settings = core::JsonValue{{"cpuType", "S71500"}, {"rack", 0}, {"slot", 1}};
  // b60, b61 and b67 share byte 6, so writing b61 later shows whether its neighbours survive. DB
  // 99 is there to be refused.
  config.variables = {
      var("speed", "DataBlock", "0", 32, "float"),
      var("level", "DataBlock", "4", 16, "short"),
      var("b60", "DataBlock", "6", 1, "Bool"),
      var("b61", "DataBlock", "6", 1, "Bool", "1", "1"),
      var("b67", "DataBlock", "6", 1, "Bool", "1", "7"),
      var("mw10", "Memory", "10", 16, "ushort", "0"),
      var("ib1", "Input", "1", 8, "byte", "0"),
      var("qb0", "Output", "0", 8, "byte", "0"),
      var("missing", "DataBlock", "0", 16, "short", "99"),
  };
  test::run([&]() -> asio::awaitable<void> {
    comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, core::MessageLog());
    auto comm = co_await connector.open();
    CO_ASSERT(comm.has_value());
    auto built = co_await SystemSiemensFactory{}.build_session(std::move(*comm), config);
    CO_ASSERT(built.has_value());
    auto& session = **built;
    // Nothing has been written yet, so the values expected here are the ones snap7_server.js
    // starts with and must change along with it.
    auto values = co_await session.poll();
    EXPECT_EQ(value_of(values, "speed").value, core::JsonValue(12.5));
    EXPECT_EQ(value_of(values, "level").value, core::JsonValue(-1234));
    EXPECT_EQ(value_of(values, "b60").value, core::JsonValue(true));
    EXPECT_EQ(value_of(values, "b61").value, core::JsonValue(false));
    EXPECT_EQ(value_of(values, "b67").value, core::JsonValue(true));
    EXPECT_EQ(value_of(values, "mw10").value, core::JsonValue(0xBEEF));
    EXPECT_EQ(value_of(values, "ib1").value, core::JsonValue(5));
    // snap7 refuses a DB it does not hold: the block fails with the code's name.
    EXPECT_FALSE(value_of(values, "missing").ok);
    EXPECT_NE(value_of(values, "missing").error.find("read refused: "), std::string::npos)
        << value_of(values, "missing").error;

    std::vector<core::WriteItem> writes{{"level", 4321}, {"b61", true}, {"mw10", 0x1234}, {"qb0", 0x7F}};
    auto w = co_await session.write_pending(std::move(writes));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().display());
    // Written in a call of its own, so that its refusal cannot be confused with the result of the
    // four writes above.
    std::vector<core::WriteItem> refused{{"missing", 1}};
    auto r = co_await session.write_pending(std::move(refused));
    EXPECT_FALSE(r.has_value());
    values = co_await session.poll();
    EXPECT_EQ(value_of(values, "level").value, core::JsonValue(4321));
    EXPECT_EQ(value_of(values, "b61").value, core::JsonValue(true));
    EXPECT_TRUE(session.is_ok());
  });
  // The peer prints its own memory, which would expose an error that our reading and writing make
  // alike and so hide from each other.
  peer.send_line("dump");
  ASSERT_TRUE(wait_for_output(peer, "dump ", std::chrono::seconds(5))) << peer.output();
  // 12.5 is 41480000, 4321 is 10e1, and setting bit 1 turns byte 6 from 81 into 83.
  const std::string out = peer.output();
  // DB1: the float untouched, the short written, bit 1 of byte 6 set beside bits 0 and 7.
  EXPECT_NE(out.find("DB1=41480000"
                     "10e183"),
            std::string::npos)
      << out;
  // Twenty zero digits are M bytes 0 to 9; 1234 then stands at byte 10, where BEEF was.
  EXPECT_NE(out.find("MK=00000000000000000000"
                     "1234"),
            std::string::npos)
      << out;
  // QB0 holds the 7F just written, and the byte after it is still zero.
  EXPECT_NE(out.find("PA=7f00"), std::string::npos) << out;
  peer.close_stdin();
  // Comes last, so that the exchange itself has been checked before a capture is required.
  KV_REQUIRE_CAPTURE(capture);
  expect_clean_capture(capture, port);
}

TEST_F(S7Peer, Snap7ClientAgainstOurServer) {
  RunningServer ours;
  ASSERT_NE(ours.port(), 0);
  test::Capture capture("tcp port " + std::to_string(ours.port()), dir_.path);
  test::Child client({"node", script("snap7_client.js"), std::to_string(ours.port())}, node_env(),
                     dir_.path + "/client.log");
  // The script's exit status carries its verdict; no status means it was still running after 60
  // seconds.
  auto status = client.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << client.output();
  EXPECT_EQ(*status, 0) << client.output();
  EXPECT_NE(client.output().find("done"), std::string::npos) << client.output();
  {
    auto& memory = ours.server().memory();
    // The server's thread is still running and shares this memory, so the test reads it under the
    // lock.
    auto lock = memory.lock();
    EXPECT_EQ(to_hex(*memory.read({1, 0x84}, 0, 4)), "01 02 03 04");
    // 20 is bit 5 of M30 alone.
    EXPECT_EQ(to_hex(*memory.read({0, 0x83}, 30, 1)), "20");
    // Counters 3 and 4 are elements 3 and 4 of two bytes each.
    EXPECT_EQ(to_hex(*memory.read({0, 0x1C}, 6, 4)), "00 03 00 04");
  }
  KV_REQUIRE_CAPTURE(capture);
  expect_clean_capture(capture, ours.port());
}

// Changes only the package that SetUp looks for; the paths and the environment follow from it.
class Nodes7Peer : public S7Peer {
 protected:
  std::string package() const override { return "nodes7"; }
};

TEST_F(Nodes7Peer, Nodes7AgainstOurServer) {
  RunningServer ours;
  ASSERT_NE(ours.port(), 0);
  test::Capture capture("tcp port " + std::to_string(ours.port()), dir_.path);
  test::Child client({"node", script("nodes7_client.js"), std::to_string(ours.port())}, node_env(),
                     dir_.path + "/client.log");
  auto status = client.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << client.output();
  EXPECT_EQ(*status, 0) << client.output();
  EXPECT_NE(client.output().find("done"), std::string::npos) << client.output();
  {
    auto& memory = ours.server().memory();
    auto lock = memory.lock();
    // 1234 as a big-endian word is 04 D2.
    EXPECT_EQ(to_hex(*memory.read({1, 0x84}, 0, 2)), "04 D2");
    // 08 is bit 3 of M10 alone.
    EXPECT_EQ(to_hex(*memory.read({0, 0x83}, 10, 1)), "08");
  }
  KV_REQUIRE_CAPTURE(capture);
  expect_clean_capture(capture, ours.port());
}

}  // namespace
}  // namespace korvidane::io::siemens

KV_COROUTINE_FRAMES_END
