// ADS beside npm ads-client against the ADS test device, in one run: a poll of
// 500 DINT variables, which our session reads in as few ADS reads as its block
// limits allow, and ads-client reading the same blocks with one raw read each,
// one after the other like our session. Prints both figures and the ratio
// (ours / ads-client's, higher is better).
// usage: ads_compare [cycles]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "io/ads/factory.hpp"

// Measures poll throughput of two ADS clients against one simulated device started as a child
// process. main takes a free port, launches the device on it and waits for its first output line
// before anything connects. Our session runs first on a local io_context and leaves its block list
// in a temporary JSON file. The Node peer then replays those blocks, so it can start only after
// our run has ended, and its one-line JSON result supplies the second rate.
extern char** environ;

namespace asio = boost::asio;
using namespace korvidane;

namespace {

constexpr int kVariables = 500;
const char* kNetId = "5.24.77.10.1.1";

// Binding to port 0 lets the kernel pick a free number; the acceptor closes on return, so the
// child process can bind that port itself.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A child process whose standard output is read through a pipe.
struct Process {
  pid_t pid = -1;
  FILE* out = nullptr;

  // Takes argv by value because args holds raw pointers into its strings, which must stay alive
  // until the spawn call returns. A failed spawn leaves pid at -1, which wait() and the destructor
  // treat as no child.
  explicit Process(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end: while any copy is open, fgets in line() would never
    // see end of file after the child exits.
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  // Blocks until a line or end of output. The newline is kept, so an empty string can only mean
  // that nothing was read.
  std::string line() {
    char buf[4096];
    if (out == nullptr || std::fgets(buf, sizeof buf, out) == nullptr) return {};
    return buf;
  }
  // Resets pid after reaping, so the destructor doesn't signal a process id that may since belong
  // to another process.
  int wait() {
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Process() {
    // Ends a child still running on any return from main, as for the device, and reaps it so that
    // no zombie stays.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out != nullptr) std::fclose(out);
  }
};

std::string source(const std::string& rel) { return std::string(KV_SOURCE_DIR) + "/" + rel; }

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::uint16_t port = free_port();
  Process device({"/usr/bin/python3", source("tests/peers/ads/ads_device.py"), "--port", std::to_string(port),
                  "--generated", std::to_string(kVariables)});
  // rfind with position 0 tests only the start of the line. A device that fails to start yields an
  // empty line, which fails the same test.
  if (device.line().rfind("PORT", 0) != 0) {
    std::fprintf(stderr, "the ADS test device did not start\n");
    return 1;
  }

  core::SessionConfig config;
  for (int i = 0; i < kVariables; ++i) {
    core::Variable v;
    v.name = "MAIN.aValues" + std::to_string(i);
    v.type_name = "Int32 LittleEndian";
    v.size_in_bits = 32;
    // Offsets step by the 4 bytes of a DINT, so the variables lie back to back: 0 is at 1024, 1 at
    // 1028 and 499 at 3020. Group 16416 is the 0x4020 written to the blocks file below.
    v.parameters = {{"AdsIndexGroup", "16416"}, {"AdsIndexOffset", std::to_string(1024 + 4 * i)}};
    config.variables.push_back(v);
  }
  config.settings = {{"sourceAmsNetId", "10.1.1.1.1.1"}, {"targetAmsNetId", kNetId}, {"twincatVersion", "TwinCAT 3"}};

  const std::string blocks_file = "/tmp/kv-ads-bench-blocks-" + std::to_string(getpid()) + ".json";
  double ours_cycles = 0;
  asio::io_context io;
  // Yields the number of blocks a poll reads, or -1 on failure. The lambda is a named variable
  // because the coroutine reaches its captures through the closure, which must outlive it.
  auto run = [&]() -> asio::awaitable<int> {
    comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, core::MessageLog());
    auto link = co_await connector.open();
    if (!link) co_return -1;
    auto session = co_await io::ads::connect(std::move(*link), config);
    if (!session) co_return -1;
    (void)co_await (*session)->poll();  // warm up
    const auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < cycles; ++c) {
      auto values = co_await (*session)->poll();
      if (values.empty() || !values.back().ok) co_return -1;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    nlohmann::json blocks = nlohmann::json::array();
    for (const auto& b : (*session)->poll_blocks()) {
      blocks.push_back({{"group", 0x4020}, {"offset", b.offset}, {"length", b.length}});
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the peer opens it.
    std::ofstream(blocks_file) << blocks.dump();
    ours_cycles = cycles / s;
    std::printf("ours:       %d variables in %zu reads a cycle, %.1f cycles/s (%.0f reads/s)\n", kVariables,
                blocks.size(), cycles / s, cycles * blocks.size() / s);
    co_await (*session)->end();
    co_return static_cast<int>(blocks.size());
  };
  auto future = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  const int blocks = future.get();
  if (blocks <= 0) {
    std::fprintf(stderr, "our session failed against the ADS test device\n");
    return 1;
  }

  Process theirs({"node", source("tests/peers/ads/ads_client_bench.js"), std::to_string(port), kNetId, "851",
                  blocks_file, std::to_string(cycles)});
  const std::string result = theirs.line();
  theirs.wait();
  std::remove(blocks_file.c_str());
  if (result.empty()) {
    std::fprintf(stderr, "ads-client failed against the ADS test device\n");
    return 1;
  }
  auto j = nlohmann::json::parse(result);
  // Both rates use the same cycle count: 200 cycles in 0.5 s give 400 cycles/s, and against 200
  // for the peer the ratio prints as 2.00.
  const double their_cycles = cycles / j["seconds"].get<double>();
  std::printf("ads-client: the same %d reads a cycle, %.1f cycles/s (%.0f reads/s)\n", blocks, their_cycles,
              j["reads"].get<double>() / j["seconds"].get<double>());
  std::printf("ratio (ours / ads-client): %.2f\n", ours_cycles / their_cycles);
  return 0;
}
