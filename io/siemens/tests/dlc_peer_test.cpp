// S7 over raw Ethernet end to end: our class 4 client against our simulated
// controller over a veth pair between two network namespaces the test creates
// (tests/peers/ether/netns_pair.sh), with the frames captured by tshark in the
// controller's namespace and checked by scapy (tests/peers/siemens/dlc_frames.py)
// and by tshark's dissectors. Needs root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "comm/ether/comm_ether.hpp"
#include "io/siemens/factory.hpp"
#include "io/siemens/server.hpp"
#include "io/siemens/tests/hex.hpp"
#include "io/siemens/tests/peer_support.hpp"
#include "tests/support/run.hpp"

namespace korvidane::io::siemens {
namespace {

namespace asio = boost::asio;

const std::string kClientMac = "02:00:00:00:0a:07";
const std::string kServerMac = "02:00:00:00:0b:07";
const std::string kProbeMac = "02:00:00:00:0a:99";  // the capture's probes, passed over by the checks

// Runs `coro` until it is done while the controller's loop keeps `io` busy, at
// most a minute.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> coro) {
  return korvidane::testing::run(io, std::move(coro), std::chrono::minutes(1));
}

class DlcPeer : public ::testing::Test {
 protected:
  // Empty while the suite can run; otherwise the reason, which SetUp hands to KV_REQUIRE_PEER
  // before each test.
  static inline std::string missing_peer;
  static inline std::string ns_client, ns_server;
  // The network namespace the process began in, or -1 while not open. It is the way back after
  // enter().
  static inline int home_ns = -1;

  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      missing_peer = "network namespaces and a veth pair need root: run the tests as root";
      return;
    }
    if (std::system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") != 0) {
      missing_peer = "python3-scapy is not installed for /usr/bin/python3: run scripts/setup";
      return;
    }
    if (!comm::ether::pcap_available()) {
      missing_peer = "libpcap is not installed: run scripts/setup";
      return;
    }
    if (!test::have_program("tshark")) {
      missing_peer = "tshark is not installed: run scripts/setup";
      return;
    }
    // The process id in the names keeps test processes running side by side from using each
    // other's namespaces.
    ns_client = "kvsa" + std::to_string(::getpid());
    ns_server = "kvsb" + std::to_string(::getpid());
    const std::string up = test::source_path("tests/peers/ether/netns_pair.sh") + " up " + ns_client + " " + ns_server +
                           " " + kClientMac + " " + kServerMac;
    if (std::system(up.c_str()) != 0) {
      missing_peer = "network namespaces cannot be created here: run the tests as root with CAP_SYS_ADMIN";
      // The script may have failed halfway, so whatever it did set up is taken down. home_ns is
      // still -1 here, so only the script runs.
      TearDownTestSuite();
      return;
    }
    // Opened before a test can call enter(), so that it refers to the original namespace.
    home_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  }

  static void TearDownTestSuite() {
    // The thread goes home before the descriptor is closed and the test namespaces are removed.
    if (home_ns >= 0) {
      ::setns(home_ns, CLONE_NEWNET);
      ::close(home_ns);
      home_ns = -1;
    }
    if (!ns_client.empty()) {
      const std::string down =
          test::source_path("tests/peers/ether/netns_pair.sh") + " down " + ns_client + " " + ns_server;
      std::system(down.c_str());
    }
  }

  // This thread, and every thread it starts from now on, lives in `ns`.
  static bool enter(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    // The descriptor is needed only for the switch; the thread itself keeps the namespace in use
    // afterwards.
    if (fd >= 0) ::close(fd);
    return ok;
  }

  void SetUp() override {
    KV_REQUIRE_PEER(missing_peer.empty(), missing_peer);
  }

  void TearDown() override {
    // A test ends with this thread inside one of the peer namespaces, and the next one must start
    // from home.
    if (home_ns >= 0) ::setns(home_ns, CLONE_NEWNET);
  }

  test::TempDir dir_;
};

core::Variable var(std::string name, const char* area, const char* addr, std::uint32_t bits, std::string type,
                   const char* bit = "0") {
  core::Variable v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.size_in_bits = bits;
  v.write = true;
  // DB 1 is given for all areas, Memory included, which is why the M byte is looked up under {1,
  // 0x83} further down.
  v.parameters = {{"SiemensDataType", area}, {"SiemensAddress", addr}, {"SiemensDb", "1"}, {"SiemensBit", bit}};
  return v;
}

TEST_F(DlcPeer, ClientAndControllerOverVeth) {
  const std::string pcap = dir_.path + "/dlc.pcap";
  // With -w alone tshark prints no packets; -P brings the summaries back and -l flushes them line
  // by line, so the loop below can find the probe's MAC in the output.
  test::Child tshark({"ip", "netns", "exec", ns_server, "tshark", "-i", "kv1", "-P", "-l", "-w", pcap}, {},
                     dir_.path + "/tshark.log");
  // tshark says "Capturing on" a moment before it captures: probe frames go
  // out of kv0 until tshark prints one, so that the CR is not missed.
  ASSERT_TRUE(enter(ns_client));
  // A socket belongs to the namespace its thread was in when opening it, so this must follow
  // enter(ns_client). Protocol 0 makes it a sending socket that receives nothing.
  const int probe = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(::if_nametoindex("kv0"));
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);
  // Broadcast destination, kProbeMac as the source, two type bytes, then zeros up to 60 bytes, the
  // shortest Ethernet frame without its checksum.
  const unsigned char frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x0A, 0x99, 0x88, 0xB5};
  bool capturing = false;
  // At most 750 rounds of 20 ms, about 15 seconds, for tshark to show a probe.
  for (int i = 0; i < 750 && !capturing; ++i) {
    capturing = tshark.output().find(kProbeMac) != std::string::npos;
    if (capturing) break;
    if (tshark.output().find("Capturing on") != std::string::npos)
      (void)::sendto(probe, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(probe);
  ASSERT_TRUE(capturing) << tshark.output();

  asio::io_context io;
  core::MessageLog log;
  // Each end is created and opened while this thread is in its namespace. The sockets stay there
  // when the thread moves on, so one io_context can drive both ends.
  ASSERT_TRUE(enter(ns_server));
  auto server_connector = comm::ether::CommEtherFactory().create_connector(
      core::JsonValue{{"network_device", "kv1"}, {"mac", kClientMac}, {"local_mac", kServerMac}}, log);
  ASSERT_TRUE(server_connector.has_value());
  auto server_transport = run_on(io, (*server_connector)->open_datagram());
  ASSERT_TRUE(server_transport.has_value() && *server_transport) << log.messages().size();
  ASSERT_TRUE(enter(ns_client));
  // The mirror image of the server's settings: "mac" is the far station and "local_mac" this end's
  // own.
  auto client_connector = comm::ether::CommEtherFactory().create_connector(
      core::JsonValue{{"network_device", "kv0"}, {"mac", kServerMac}, {"local_mac", kClientMac}}, log);
  ASSERT_TRUE(client_connector.has_value());
  auto client_transport = run_on(io, (*client_connector)->open_datagram());
  ASSERT_TRUE(client_transport.has_value() && *client_transport);

  auto state = std::make_shared<core::ServerState>();
  auto server = std::make_shared<SiemensServer>(std::vector<S7Address>{}, CpuType::S7300, state);
  // Taken before the transport is moved into serve_datagram, which owns it from then on; the test
  // needs the pointer to close the link at the end.
  core::DatagramTransport* server_end = server_transport->get();
  asio::co_spawn(io, server->serve_datagram(std::move(*server_transport)), asio::detached);

  core::SessionConfig config;
  config.comm_type = core::ECommType::RawEther;
  config.settings = core::JsonValue{{"sourceTsap", "0100"}, {"destTsap", "0102"}, {"timeoutMs", 1000}, {"retries", 2}};
  config.connection = core::JsonValue{{"mac", kServerMac}};
  config.variables = {var("level", "DataBlock", "0", 16, "short"), var("speed", "DataBlock", "2", 32, "float"),
                      var("run", "Memory", "10", 1, "Bool", "3")};
  // ASSERT macros return from the function and cannot be used in a coroutine, so the first failing
  // step returns its description, and anything but "ok" shows up in the comparison below. The
  // lambda object lives until run_on returns, which keeps its captures valid while the coroutine
  // runs.
  auto outcome = run_on(io, [&]() -> asio::awaitable<std::string> {
    auto built = co_await SystemSiemensFactory{}.build_datagram_session(std::move(*client_transport), config);
    if (!built) co_return "connect: " + built.error().display();
    auto& session = **built;
    std::vector<core::WriteItem> writes{{"level", -321}, {"speed", 6.5}, {"run", true}};
    auto w = co_await session.write_pending(std::move(writes));
    if (!w) co_return "write: " + w.error().display();
    auto values = co_await session.poll();
    for (const auto& v : values)
      if (!v.ok) co_return "poll " + v.name_text() + ": " + v.error;
    // Poll values are compared by position, in the order of config.variables.
    if (values[0].value != core::JsonValue(-321) || values[1].value != core::JsonValue(6.5) ||
        values[2].value != core::JsonValue(true))
      co_return "values read back wrong";
    if (!session.is_ok()) co_return "link down after the exchange";
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
  {
    // Memory is read under its lock, held to the end of this block.
    auto lock = server->memory().lock();
    // Big-endian and back to back: -321 is FE BF in bytes 0 and 1, 6.5 is 40 D0 00 00 in bytes 2
    // to 5.
    EXPECT_EQ(test::to_hex(*server->memory().read({1, 0x84}, 0, 6)), "FE BF 40 D0 00 00");
    // Only bit 3 of M10 was written, so the byte is 1 << 3 = 08.
    EXPECT_EQ(test::to_hex(*server->memory().read({1, 0x83}, 10, 1)), "08");
  }
  auto rows = state->request_log();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].data[0], (std::pair<std::string, std::string>{"Src", kClientMac}));
  // Closing the transport lets the serving coroutine finish. The context may have stopped after
  // the last run, and a stopped one runs nothing until restart().
  server_end->close();
  io.restart();
  io.run_for(std::chrono::seconds(2));

  // Gives tshark time to take in the last frames before the interrupt; the wait after it lets the
  // capture file be completed before others read it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tshark.interrupt();
  tshark.wait(std::chrono::seconds(5));
  const std::string scapy = "/usr/bin/python3 " + test::source_path("tests/peers/siemens/dlc_frames.py") + " " + pcap +
                            " " + kClientMac + " " + kServerMac + " > " + dir_.path + "/scapy.txt 2>&1";
  // The script's exit status is the verdict, and its output is shown if it fails.
  EXPECT_EQ(std::system(scapy.c_str()), 0) << test::read_file(dir_.path + "/scapy.txt");
  const std::string decode = "tshark -r " + pcap;
  std::system((decode + " -Y s7comm 2>/dev/null | wc -l > " + dir_.path + "/count.txt").c_str());
  // tshark's COTP dissector marks the checksum of a class 4 CR bad whatever
  // its value (all 65,536 tried); the checksum is verified by the scapy
  // check above instead, and every other error still counts.
  std::system((decode + " -Y '(_ws.malformed || (_ws.expert.severity == error && !cotp.checksum)) && eth.src != " +
               kProbeMac + "' > " + dir_.path +
               "/bad.txt 2>/dev/null")
                  .c_str());
  // One write job, one read job and their answers already make four. The count also shows that
  // tshark could read the capture, without which an empty bad.txt would prove nothing.
  EXPECT_GE(std::atoi(test::read_file(dir_.path + "/count.txt").c_str()), 4);
  EXPECT_EQ(test::read_file(dir_.path + "/bad.txt"), "");
}

}  // namespace
}  // namespace korvidane::io::siemens
