// DF1 on a real serial line: socat makes a pseudo-terminal pair, the simulated
// PLC serves one end and the client session polls and writes over the other,
// both through the serial transport.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "comm/serial/comm_serial.hpp"
#include "io/abx/factory.hpp"
#include "io/abx/server.hpp"
#include "tests/support/pty_pair.hpp"
#include "tests/support/run.hpp"
#include "tests/support/peers_required.hpp"

namespace korvidane::io::abx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

core::Variable var(std::string name, std::string address, std::string type = "short", std::uint32_t bits = 16) {
  return core::Variable{std::move(name), std::move(type), bits, true, "", {{"AbxAddress", std::move(address)}}};
}

// The parameter is the df1Crc setting: false runs the line with BCC, true with CRC-16.
class Df1Line : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    KV_REQUIRE_PEER(korvidane::testing::PtyPair::available(), "socat is not installed: run scripts/setup");
    // The process id and the parameter keep runs that overlap from sharing a directory.
    dir = std::filesystem::temp_directory_path() /
          ("kv-abx-df1-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
    std::filesystem::create_directories(dir);
    socat.emplace(dir);
    ASSERT_TRUE(socat->ready()) << "socat made no pty pair";
    plc_end = socat->device();
    client_end = socat->ours();
  }

  void TearDown() override {
    // The pair is dropped before its directory is removed. GoogleTest calls TearDown even after
    // SetUp skips or fails, so socat may be empty here; reset accepts that, and the error_code
    // overload keeps removal from throwing.
    socat.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Uses EXPECT with a null return because ASSERT works only in functions returning void; the
  // caller must check the link before using it.
  core::CommPtr open(const std::string& path) {
    auto connector =
        comm::serial::CommSerialFactory{}.create_connector(core::JsonValue{{"port", path}, {"baudRate", 19200}}, log);
    EXPECT_TRUE(connector.has_value());
    if (!connector) return nullptr;
    auto comm = korvidane::testing::run(io, (*connector)->open());
    EXPECT_TRUE(comm.has_value()) << (comm ? "" : comm.error().display());
    return comm ? std::move(*comm) : nullptr;
  }

  asio::io_context io;
  core::MessageLog log;
  std::filesystem::path dir;
  std::string plc_end, client_end;
  std::optional<korvidane::testing::PtyPair> socat;
};

TEST_P(Df1Line, PollAndWriteThroughTheSimulatedPlc) {
  // The order matters: values from both the session and the server are checked by position in this
  // list.
  const std::vector<core::Variable> vars{var("n", "N7:3"), var("f", "F8:1", "float", 32),
                                         var("dn", "T4:0.DN", "Bool", 1), var("acc", "T4:0.ACC"), var("esc", "N7:8")};
  core::SessionConfig cfg;
  cfg.variables = vars;
  cfg.settings = core::JsonValue{{"df1Crc", GetParam()}};
  cfg.comm_type = core::ECommType::Serial;
  auto state = std::make_shared<core::ServerState>();
  SystemAbxFactory factory;
  auto built = factory.build_server(cfg, state);
  ASSERT_TRUE(built.has_value());
  auto server = std::dynamic_pointer_cast<AbxServer>(*built);
  ASSERT_TRUE(server->df1());
  // The host's write fills the simulated memory before any client connects, so the first poll has
  // known values to find.
  ASSERT_TRUE(server->write("n", 1234).has_value());
  ASSERT_TRUE(server->write("acc", 77).has_value());
  // Both bytes of 0x1010 are 0x10, the DLE code, which DF1 doubles inside a frame; the value
  // survives only if sender and receiver agree on that.
  ASSERT_TRUE(server->write("esc", 0x1010).has_value());  // DLE bytes in the reply body

  auto plc_link = open(plc_end);
  auto client_link = open(client_end);
  ASSERT_TRUE(plc_link && client_link);
  // Server and client share one io_context, so the server advances while run drives the client's
  // calls. It has to be started before the first poll, or nothing would answer.
  asio::co_spawn(io, server->serve_client(std::move(plc_link), false), asio::detached);
  auto session = korvidane::testing::run(io, factory.build_session(std::move(client_link), cfg));
  ASSERT_TRUE(session.has_value()) << session.error().display();

  auto values = korvidane::testing::run(io, (*session)->poll());
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0].value, 1234);
  EXPECT_EQ(values[3].value, 77);
  EXPECT_EQ(values[4].value, 0x1010);

  // The three writes take different paths: the float fills two whole words, the short fills one,
  // and DN is a single bit that goes out as a masked write.
  auto w = korvidane::testing::run(io, (*session)->write_pending({{"f", 2.5}, {"dn", true}, {"n", -7}}));
  ASSERT_TRUE(w.has_value()) << w.error().display();
  auto plc_view = server->poll();
  EXPECT_EQ(plc_view[0].value, -7);
  // 2.5 has an exact binary form, so comparing for equality is sound after the trip through a
  // 32-bit float.
  EXPECT_EQ(plc_view[1].value, 2.5);
  EXPECT_EQ(plc_view[2].value, true);
  // ACC lies in the same timer element as DN, so its unchanged 77 shows that the bit write did not
  // spill over.
  EXPECT_EQ(plc_view[3].value, 77);
  // A lower bound, since the number of reads depends on how the poller groups the variables.
  EXPECT_GE(state->request_log_size(), 5u);
  EXPECT_TRUE((*session)->is_ok());
}

INSTANTIATE_TEST_SUITE_P(CheckSum, Df1Line, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Crc16") : std::string("Bcc"); });

}  // namespace
}  // namespace korvidane::io::abx
