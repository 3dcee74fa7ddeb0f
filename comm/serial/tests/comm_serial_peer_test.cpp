// The serial transport on a pseudo-terminal pair made by socat: the test holds one end
// as the "device", the transport opens the other.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>

#include "comm/common/stream_comm.hpp"
#include "comm/serial/comm_serial.hpp"
#include "tests/support/pty_pair.hpp"
#include "tests/support/run.hpp"
#include "tests/support/peers_required.hpp"

namespace korvidane::comm::serial {
namespace {

namespace asio = boost::asio;
using core::CommError;
using core::ConnectionLogLevel;
using core::JsonValue;
using core::MessageLog;
using testing::run;
using namespace std::chrono_literals;

// Each test gets its own directory, pty pair and log. `device` is the raw descriptor of the far
// end, which the tests read and write with plain system calls, while the transport under test
// opens the path in `ours` and runs on `io`.
class SerialPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_PEER(testing::PtyPair::available(), "socat is not installed: run scripts/setup");
    // The process id and the test name together keep the directories apart when several test
    // processes run at once.
    dir = std::filesystem::temp_directory_path() / ("kv-serial-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    socat.emplace(dir);
    ASSERT_TRUE(socat->ready()) << "socat made no pty pair";
    ours = socat->ours();
    // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test process.
    device = ::open(socat->device().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(device, 0);
  }

  void TearDown() override {
    // A test that closes the device itself has to set it back to -1, or this would close a
    // descriptor number that may by then belong to something else.
    if (device >= 0) ::close(device);
    socat.reset();
    // With an error_code the removal reports a failure instead of throwing, so leftovers do not
    // fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Lays `extra` over the base settings, so a test can add keys or replace the port and the 19200
  // baud, then goes through the factory and the connector. A failed open is recorded as a test
  // failure and yields null, so callers assert on the pointer before using it.
  core::CommPtr open(JsonValue extra = JsonValue::object()) {
    JsonValue settings{{"port", ours}, {"baudRate", 19200}};
    settings.update(extra);
    auto connector = CommSerialFactory{}.create_connector(settings, log);
    EXPECT_TRUE(connector.has_value());
    auto comm = run(io, (*connector)->open());
    EXPECT_TRUE(comm.has_value()) << (comm ? "" : comm.error().display());
    return comm ? std::move(*comm) : nullptr;
  }

  void device_write(const std::string& text) {
    ASSERT_EQ(::write(device, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  asio::io_context io;
  MessageLog log;
  std::filesystem::path dir;
  std::string ours;
  int device = -1;
  std::optional<testing::PtyPair> socat;
};

TEST_F(SerialPeer, BytesBothWaysAndSplitDataIsReadAsItComes) {
  auto comm = open();
  ASSERT_NE(comm, nullptr);
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "SerialPort connected to: " + ours + ", baudrate 19200");

  const std::string request = "\x01\x03\x00\x00\x00\x0a\xc5\xcd";
  ASSERT_TRUE(run(io, comm->write(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())))
                  .has_value());
  std::array<char, 32> got{};
  std::size_t total = 0;
  for (int i = 0; i < 100 && total < request.size(); ++i) {
    const auto n = ::read(device, got.data() + total, got.size() - total);
    if (n > 0) total += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(std::string(got.data(), total), request);

  // The device answers in two pieces with a pause: the first read yields the first
  // piece alone, read_full gathers the rest.
  std::array<std::uint8_t, 64> buffer{};
  device_write("first-");
  auto n = run(io, comm->read(buffer));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(*n)), "first-");
  std::string whole;
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    device_write("sec");
    std::this_thread::sleep_for(50ms);
    device_write("ond");
  });
  // Exactly the six bytes of "sec" plus "ond": the first piece fills only half of it, so read_full
  // has to keep reading across the pause.
  std::array<std::uint8_t, 6> rest{};
  auto full = run(io, core::read_full(*comm, rest));
  later.join();
  ASSERT_TRUE(full.has_value() && *full);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "second");
  // Still only the connect line: traffic in either direction adds nothing to the log.
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(SerialPeer, SpeedStopBitsAndNoFlowControlReachTheTerminal) {
  auto comm = open(JsonValue{{"dataBits", 5}, {"parity", "Even"}, {"stopBits", 2}});
  ASSERT_NE(comm, nullptr);
  // The cast to a reference throws std::bad_cast if the transport is not this stream type, which
  // fails the test.
  auto& port = dynamic_cast<tcp::StreamComm<asio::serial_port>&>(*comm).stream();
  termios tio{};
  ASSERT_EQ(::tcgetattr(port.native_handle(), &tio), 0);
  // A pseudo-terminal keeps the speed and the stop bits; its driver forces 8 data bits
  // without parity, so those two are checked through read_serial_options only.
  EXPECT_TRUE(tio.c_cflag & CSTOPB);
  EXPECT_FALSE(tio.c_cflag & CRTSCTS);
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B19200));
}

TEST_F(SerialPeer, ThePortIsOpenedExclusively) {
  auto comm = open();
  ASSERT_NE(comm, nullptr);
  auto connector = CommSerialFactory{}.create_connector(JsonValue{{"port", ours}, {"baudRate", 9600}}, log);
  auto second = run(io, (*connector)->open());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), CommError::connection_failed(ours + " is already in use"));
  // Destroying the link has to release the port. The same connector is then used again, so a
  // refused attempt must not spoil it for a later one.
  comm.reset();
  auto after_release = run(io, (*connector)->open());
  EXPECT_TRUE(after_release.has_value()) << "releasing the link frees the port";
}

TEST_F(SerialPeer, UnplugEndsThePendingReadWithOneErrorLine) {
  auto comm = open();
  ASSERT_NE(comm, nullptr);
  std::optional<std::expected<std::size_t, CommError>> result;
  std::array<std::uint8_t, 16> buffer{};
  // The read starts only when `io` is pumped, and it fills `result` and `buffer` by reference, so
  // both have to outlive it.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await comm->read(buffer)); }, [](std::exception_ptr) {});
  testing::pump(io, 50ms);
  ASSERT_FALSE(result.has_value()) << "the read waits for data";

  ::close(device);
  device = -1;
  socat->stop();  // the other side of the line goes away
  // Waits at most about 3 seconds (300 rounds of 10 ms) and stops as soon as the read has ended.
  for (int i = 0; i < 300 && !result; ++i) testing::pump(io, 10ms);
  ASSERT_TRUE(result.has_value()) << "the pending read did not end";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), CommError::io(kDeviceGone));
  EXPECT_FALSE(comm->is_ok());
  // The error is delivered once: a further read returns 0 bytes, and the count of two messages
  // below shows that it logs nothing more.
  EXPECT_EQ(run(io, comm->read(buffer)).value(), 0u);
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].level, ConnectionLogLevel::Error);
  EXPECT_EQ(messages[1].text, kDeviceGone);
}

}  // namespace
}  // namespace korvidane::comm::serial
