// The raw Ethernet transport on a veth pair between two network namespaces that
// the test creates (tests/peers/ether/netns_pair.sh); the other end is a scapy
// station (tests/peers/ether/scapy_echo.py) that checks and answers our frames.
// Needs root.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comm/ether/comm_ether.hpp"
#include "comm/ether/mac_address.hpp"
#include "core/datagram.hpp"
#include "tests/support/peers_required.hpp"
#include "tests/support/run.hpp"

namespace korvidane::comm::ether {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using korvidane::testing::drain;

// The first byte 02 marks both as locally administered unicast addresses. The transport under test
// uses the first, the station the second.
const std::string kOurMac = "02:00:00:00:0a:01";
const std::string kPeerMac = "02:00:00:00:0b:01";

// Without the variable the script paths are relative, so the tests must then be started in the
// source root.
std::string source_dir() {
  const char* d = std::getenv("KV_SOURCE_DIR");
  return d ? d : ".";
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, because a byte from 0x80 up could otherwise give a negative index.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Expects a valid address, since the parse result is used unchecked: "02:00:00:00:0a:01" becomes
// "020000000a01".
std::string mac_hex(const std::string& mac) {
  MacAddress bytes = *parse_mac(mac);
  return to_hex(std::string(bytes.begin(), bytes.end()));
}

// Polls every 10 ms, for states that change on another thread at a time the test cannot know.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, so that a condition that came true during the final sleep still counts.
  return condition();
}

// Compares whole texts; a message that only contains `text` does not match.
bool log_has(const core::MessageLog& log, const std::string& text) {
  for (const auto& m : log.messages()) {
    if (m.text == text) return true;
  }
  return false;
}

// The scapy station in the peer namespace; its output is the frames it saw.
class Station {
 public:
  // Blocks until the script prints "ready", so that a test sends nothing before that. If popen
  // fails or the output ends first, ready_ stays false and the test stops at its ASSERT_TRUE.
  Station(const std::string& ns, const char* ether_type, int seconds) {
    std::string cmd = "ip netns exec " + ns + " /usr/bin/python3 " + source_dir() +
                      "/tests/peers/ether/scapy_echo.py kv1 " + kPeerMac + " " + kOurMac + " " + ether_type + " " +
                      std::to_string(seconds);
    pipe_ = ::popen(cmd.c_str(), "r");
    char line[8192];
    while (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) {
      // fgets keeps the line end, so it is part of the comparison.
      if (std::string(line) == "ready\n") {
        ready_ = true;
        break;
      }
    }
  }
  // Also ends the child when an ASSERT leaves the test early; it then blocks until the script's
  // output ends.
  ~Station() { finish(); }

  bool ready() const { return ready_; }

  // Waits for the station to end (a "quit" or its own time limit) and gives the
  // frames it received, as hexadecimal text.
  std::vector<std::string> finish() {
    // The null pointer set below makes a second call, such as the destructor's, return the stored
    // frames at once.
    if (pipe_ != nullptr) {
      // The largest frame here, 14 + 1500 bytes, is 3028 hexadecimal digits and fits.
      char line[8192];
      while (std::fgets(line, sizeof line, pipe_) != nullptr) {
        // Parses without exceptions: a line that is no JSON gives a discarded value, which is not
        // an object and is skipped.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("hex")) frames_.push_back(j["hex"].get<std::string>());
      }
      ::pclose(pipe_);
      pipe_ = nullptr;
    }
    return frames_;
  }

 private:
  FILE* pipe_ = nullptr;
  bool ready_ = false;
  std::vector<std::string> frames_;
};

// Sets up the two namespaces once for the suite; each test starts its own station and has its own
// io_context. A failed setup does not fail by itself: it leaves its reason in missing_peer, which
// SetUp() passes to KV_REQUIRE_PEER before each test.
class EtherPeer : public ::testing::Test {
 protected:
  static inline std::string missing_peer;
  static inline std::string ns_a, ns_b;
  static inline int home_ns = -1;

  static void SetUpTestSuite() {
    // The checks up to the naming of the namespaces return with ns_a empty, so TearDownTestSuite()
    // finds nothing to take down.
    if (::geteuid() != 0) {
      missing_peer = "network namespaces and a veth pair need root: run the tests as root";
      return;
    }
    // Tries the import with the same interpreter that Station starts.
    if (std::system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") != 0) {
      missing_peer = "python3-scapy is not installed for /usr/bin/python3: run scripts/setup";
      return;
    }
    if (!pcap_available()) {
      missing_peer = "libpcap is not installed: run scripts/setup";
      return;
    }
    // The process id keeps runs at the same time apart: process 1234 uses "kvea1234" and
    // "kveb1234".
    ns_a = "kvea" + std::to_string(::getpid());
    ns_b = "kveb" + std::to_string(::getpid());
    std::string up =
        source_dir() + "/tests/peers/ether/netns_pair.sh up " + ns_a + " " + ns_b + " " + kOurMac + " " + kPeerMac;
    if (std::system(up.c_str()) != 0) {
      missing_peer = "network namespaces cannot be created here: run the tests as root with CAP_SYS_ADMIN";
      // A script that failed half way may have left something behind. The teardown runs again at
      // the end of the suite, so it has to bear two calls.
      TearDownTestSuite();
      return;
    }
    // This thread, and every thread it starts from now on (the capture threads),
    // lives in the first namespace.
    home_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    // The `ip netns` tool keeps named namespaces under this path. This descriptor is needed only
    // for setns, while home_ns stays open as the way back.
    int target = ::open(("/run/netns/" + ns_a).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) missing_peer = "cannot enter the test namespace";
    if (target >= 0) ::close(target);
  }

  static void TearDownTestSuite() {
    // Goes back before the namespaces are taken down, so that this thread no longer lives in one
    // of them.
    if (home_ns >= 0) {
      ::setns(home_ns, CLONE_NEWNET);
      ::close(home_ns);
      // A second call must neither switch nor close again.
      home_ns = -1;
    }
    if (!ns_a.empty()) {
      std::string down = source_dir() + "/tests/peers/ether/netns_pair.sh down " + ns_a + " " + ns_b;
      std::system(down.c_str());
    }
  }

  void SetUp() override {
    KV_REQUIRE_PEER(missing_peer.empty(), missing_peer);
  }

  // kv0 is our end of the pair; the station opens kv1. There is no "ether_type" here, so the
  // datagram mode works with the length field unless a test adds one.
  core::JsonValue settings() const { return {{"network_device", "kv0"}, {"mac", kPeerMac}, {"local_mac", kOurMac}}; }

  // One read, given up after 5 s ("TIMEOUT").
  std::string read_some(core::Comm& comm, std::size_t size) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The captures live in the lambda, not in the coroutine. The lambda is a temporary that lasts
    // to the end of this statement, so the coroutine has to finish inside drain().
    return drain(ctx, [&]() -> awaitable<std::string> {
      std::vector<std::uint8_t> buf(size);
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5s);
      // The first to complete wins and the other is cancelled; index 1 is the timer. A failed read
      // returns its error as a value, so it arrives as index 0 too.
      auto r = co_await (comm.read(buf) || timer.async_wait(boost::asio::use_awaitable));
      if (r.index() == 1) co_return "TIMEOUT";
      auto& n = std::get<0>(r);
      if (!n) co_return "ERR:" + n.error().text();
      // A read of 0 bytes gives "", which the tests take as the end of the stream.
      co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }());
  }

  // Returns text instead of a bool, so that a failed comparison shows the transport's error.
  std::string write(core::Comm& comm, const std::string& text) {
    return drain(ctx, [&]() -> awaitable<std::string> {
      auto r = co_await comm.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      co_return r ? std::string("ok") : "ERR:" + r.error().text();
    }());
  }

  std::string send_to(core::DatagramTransport& t, const std::string& text, const core::DatagramEndpoint& to) {
    return drain(ctx, [&]() -> awaitable<std::string> {
      auto r = co_await t.send_to(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), to);
      co_return r ? std::string("ok") : "ERR:" + r.error().text();
    }());
  }

  // "" for no datagram within the time-out, "ERR:..." for an error, else
  // "<sender>|<hex of the bytes>".
  std::string recv_from(core::DatagramTransport& t, std::size_t size, std::chrono::milliseconds timeout) {
    return drain(ctx, [&]() -> awaitable<std::string> {
      std::vector<std::uint8_t> buf(size);
      auto r = co_await t.recv_from(buf, timeout);
      if (!r) co_return "ERR:" + r.error().text();
      // Two levels: the outer one tells an error, the inner one a time-out. An empty datagram
      // would still give "<sender>|", so it cannot be mistaken for a time-out.
      if (!*r) co_return "";
      const auto* mac = std::get_if<core::MacAddress>(&(*r)->from);
      // Takes only the reported size, since the buffer may be longer than the datagram; "?" stands
      // for a sender that is not a MAC address.
      co_return (mac ? format_mac(*mac) : std::string("?")) + "|" +
          to_hex(std::string_view(reinterpret_cast<const char*>(buf.data()), (*r)->size));
    }());
  }

  // As a member it outlives the transports that the test bodies open on it.
  boost::asio::io_context ctx;
};

TEST_F(EtherPeer, StreamCarriesPayloadsToOnePeerAndIgnoresEverythingElse) {
  // The 20 s are only a limit; the "quit" below is meant to end the station sooner.
  Station station(ns_b, "88b5", 20);
  ASSERT_TRUE(station.ready());
  core::MessageLog log;
  // The log is passed by value and read here afterwards, so the test relies on copies sharing
  // their entries.
  auto connector = CommEtherFactory().create_connector(settings(), log);
  ASSERT_TRUE(connector.has_value());
  auto comm = drain(ctx, (*connector)->open());
  ASSERT_TRUE(comm.has_value()) << comm.error().text();
  EXPECT_TRUE(log_has(log, "Raw Ethernet open on 'kv0' \u2190 " + kPeerMac));

  // The station answers "noise" with frames to another station, an Ethernet II
  // frame and a frame of a stranger, then with its zero-filled echo: only the
  // five payload bytes of the echo are stream data.
  ASSERT_EQ(write(**comm, "noise"), "ok");
  EXPECT_EQ(read_some(**comm, 100), "noise");
  ASSERT_EQ(write(**comm, "abc"), "ok");
  EXPECT_EQ(read_some(**comm, 100), "abc");
  // No read follows the empty write; its effect is checked in the station's frames.
  ASSERT_EQ(write(**comm, ""), "ok");
  // 1500 bytes is kMaxLength, the longest payload a length field can announce. The running letters
  // make a lost or swapped piece visible.
  std::string big(1500, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(write(**comm, big), "ok");
  std::string echoed;
  // The reads are smaller than the payload, so it takes at least three (700 + 700 + 100); what one
  // read leaves over must come with the next. An ended stream or an error breaks the loop.
  while (echoed.size() < big.size()) {
    std::string got = read_some(**comm, 700);
    if (got.empty() || got.starts_with("ERR:")) break;
    echoed += got;
  }
  EXPECT_EQ(echoed, big);
  EXPECT_TRUE((*comm)->is_ok());
  // Must come before finish(), which otherwise waits for the station's time limit.
  ASSERT_EQ(write(**comm, "quit"), "ok");

  auto frames = station.finish();
  // The destination comes first in a frame, and for our frames that is the peer.
  const std::string head = mac_hex(kPeerMac) + mac_hex(kOurMac);
  auto seen = [&](const std::string& hex) { return std::find(frames.begin(), frames.end(), hex) != frames.end(); };
  EXPECT_TRUE(seen(head + "0003" + to_hex("abc")));  // exactly 17 bytes: no fill from our side
  EXPECT_TRUE(seen(head + "0000"));                  // an empty write is a bare header
  // 0x05dc is 1500.
  EXPECT_TRUE(seen(head + "05dc" + to_hex(big)));
  EXPECT_TRUE(seen(head + "0004" + to_hex("quit")));

  (*comm)->close();
  EXPECT_FALSE((*comm)->is_ok());
  EXPECT_EQ(read_some(**comm, 10), "");
  // The message may appear after close() has returned, so it is polled for.
  EXPECT_TRUE(eventually([&] { return log_has(log, "Raw Ethernet capture stopped on 'kv0'"); }));
}

// Nothing reads what the station sends after "burst"; the stream then has to end without a close()
// from the test.
TEST_F(EtherPeer, UnreadBurstEndsTheStream) {
  // No "quit" is sent here, so the destructor waits for the time limit; 4 s keeps that short.
  Station station(ns_b, "88b5", 4);
  ASSERT_TRUE(station.ready());
  core::MessageLog log;
  auto connector = CommEtherFactory().create_connector(settings(), log);
  auto comm = drain(ctx, (*connector)->open());
  ASSERT_TRUE(comm.has_value()) << comm.error().text();
  ASSERT_EQ(write(**comm, "burst"), "ok");
  EXPECT_TRUE(eventually([&] { return !(*comm)->is_ok(); }));
  EXPECT_TRUE(eventually([&] { return log_has(log, "Raw Ethernet capture stopped on 'kv0'"); }));
  // An end of this kind may be logged, but not at level Error.
  for (const auto& m : log.messages()) EXPECT_NE(m.level, core::ConnectionLogLevel::Error) << m.text;
  // After the end the two directions differ: a read gives an empty result, a write an error.
  EXPECT_EQ(read_some(**comm, 10), "");
  EXPECT_EQ(write(**comm, "late"), "ERR:Ethernet capture thread stopped");
}

TEST_F(EtherPeer, DatagramsByEtherType) {
  Station station(ns_b, "88b5", 20);
  ASSERT_TRUE(station.ready());
  core::MessageLog log;
  core::JsonValue s = settings();
  // Blanks and upper-case digits are allowed in the setting; it means the same type 88b5 that the
  // station was started with.
  s["ether_type"] = " 0x88B5 ";
  auto connector = CommEtherFactory().create_connector(s, log);
  auto dg = drain(ctx, (*connector)->open_datagram());
  ASSERT_TRUE(dg.has_value()) << dg.error().text();
  // The expected holds a pointer, which has to be checked as well before it is dereferenced.
  ASSERT_TRUE(*dg);
  auto& t = **dg;
  EXPECT_TRUE(log_has(log, "Raw Ethernet datagram open on 'kv0'"));
  EXPECT_EQ(t.local_endpoint(), core::DatagramEndpoint(*parse_mac(kOurMac)));
  const core::DatagramEndpoint peer(*parse_mac(kPeerMac));

  // Nothing has been sent yet, so a zero time-out has to report no datagram.
  EXPECT_EQ(recv_from(t, 100, 0ms), "");
  // The endpoint type can also hold an IP address, which this transport has to refuse.
  EXPECT_EQ(send_to(t, "x", core::DatagramEndpoint(core::IpEndpoint{boost::asio::ip::make_address("10.0.0.1"), 502})),
            "ERR:raw-Ethernet datagram requires a MAC endpoint");

  // The echo of a 60-byte frame carries everything after the header: the
  // payload and the fill.
  ASSERT_EQ(send_to(t, "ping", peer), "ok");
  // 60 - 14 leaves 46 bytes: 4 of "ping" and 42 of fill, each two digits.
  EXPECT_EQ(recv_from(t, 100, 3000ms), kPeerMac + "|" + to_hex("ping") + std::string(2 * 42, '0'));
  // A short buffer takes the start; the rest of that datagram is gone.
  ASSERT_EQ(send_to(t, "pong", peer), "ok");
  EXPECT_EQ(recv_from(t, 2, 3000ms), kPeerMac + "|" + to_hex("po"));
  EXPECT_EQ(recv_from(t, 100, 200ms), "");
  ASSERT_EQ(send_to(t, "quit", peer), "ok");

  auto frames = station.finish();
  // Our own frame is filled as well, unlike in the stream mode, where "abc" left as 17 bytes.
  const std::string want = mac_hex(kPeerMac) + mac_hex(kOurMac) + "88b5" + to_hex("ping") + std::string(2 * 42, '0');
  EXPECT_NE(std::find(frames.begin(), frames.end(), want), frames.end());

  t.close();
  EXPECT_FALSE(t.is_ok());
  // A closed datagram transport reports an error, where a closed stream reads as empty.
  EXPECT_EQ(recv_from(t, 100, 5000ms), "ERR:Ethernet capture thread stopped");
  EXPECT_TRUE(eventually([&] { return log_has(log, "Raw Ethernet datagram capture stopped on 'kv0'"); }));
}

TEST_F(EtherPeer, DatagramsByLengthField) {
  Station station(ns_b, "88b5", 20);
  ASSERT_TRUE(station.ready());
  core::MessageLog log;
  auto connector = CommEtherFactory().create_connector(settings(), log);
  auto dg = drain(ctx, (*connector)->open_datagram());
  ASSERT_TRUE(dg.has_value()) << dg.error().text();
  auto& t = **dg;
  const core::DatagramEndpoint peer(*parse_mac(kPeerMac));
  ASSERT_EQ(send_to(t, "hey", peer), "ok");
  // The station fills its answer to 60 bytes; the length field cuts the fill off.
  EXPECT_EQ(recv_from(t, 100, 3000ms), kPeerMac + "|" + to_hex("hey"));
  ASSERT_EQ(send_to(t, "quit", peer), "ok");
  auto frames = station.finish();
  // 14 + 3 + 43 = 60: in length mode our frame is filled too, but the field still says 3.
  const std::string want = mac_hex(kPeerMac) + mac_hex(kOurMac) + "0003" + to_hex("hey") + std::string(2 * 43, '0');
  EXPECT_NE(std::find(frames.begin(), frames.end(), want), frames.end());
}

}  // namespace
}  // namespace korvidane::comm::ether
