// CLX beside st-ethernet-ip on loopback, measured in one run: a poll cycle of
// 200 DINT tags against our simulated controller on 127.0.0.1:44818 (the port
// st-ethernet-ip knows), by our session (Multiple Service Packets of at most 20
// reads) and by st-ethernet-ip's tag group, connected and unconnected.
// Prints ms per cycle and the ratio (st-ethernet-ip time / ours, higher is better).
// usage: clx_compare [cycles]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "io/clx/factory.hpp"
#include "io/clx/server.hpp"
#include "io/clx/session.hpp"

namespace asio = boost::asio;
using namespace korvidane;

namespace {

constexpr int kTags = 200;
constexpr std::uint16_t kPort = 44818;

// Both the simulated controller and our session take their variables from here, so names, types
// and paths agree on the two sides.
std::vector<core::Variable> tags() {
  std::vector<core::Variable> vars;
  for (int i = 0; i < kTags; ++i) {
    core::Variable v;
    v.name = fmt::format("T{}", i);
    v.type_name = "int";
    v.size_in_bits = 32;
    v.parameters = {{"ClxPath", v.name}};
    vars.push_back(v);
  }
  return vars;
}

// Runs the simulated controller on a thread of its own for as long as the object lives. Check
// bound after construction: if the port couldn't be taken, the object exists but serves nobody.
struct Controller {
  asio::io_context io;
  std::shared_ptr<core::ServerHandler> server;
  std::thread thread;
  bool bound = false;

  Controller() {
    core::SessionConfig config;
    config.variables = tags();
    server = *io::clx::SystemClxFactory{}.build_server(config, std::make_shared<core::ServerState>());
    // Gives each tag its own index as value, which ours() relies on when it checks replies. This
    // happens before the thread starts, so nothing else touches the server yet.
    for (int i = 0; i < kTags; ++i) (void)server->write(fmt::format("T{}", i), i);
    std::promise<bool> ready;
    // Spawned before the thread starts, because run() returns at once on a context without work.
    asio::co_spawn(io, accept_loop(ready), asio::detached);
    thread = std::thread([this] { io.run(); });
    // Waits for the outcome of the bind. This also keeps the local promise alive for as long as
    // accept_loop needs its reference.
    bound = ready.get_future().get();
  }
  ~Controller() {
    // The accept loop normally keeps run() busy, so the context must be stopped first or the join
    // would wait forever.
    io.stop();
    thread.join();
  }
  asio::awaitable<void> accept_loop(std::promise<bool>& ready) {
    auto l = co_await comm::tcp::CommTcpServerConnector::bind("127.0.0.1", kPort, core::MessageLog());
    // Set on failure as well as success, otherwise the constructor would hang.
    ready.set_value(l.has_value());
    if (!l) co_return;
    // Each client gets a coroutine of its own, so accepting goes on while earlier clients are
    // served, all on the one thread. The first failed accept ends the loop.
    while (auto c = co_await (*l)->accept())
      asio::co_spawn(io, server->serve_client(std::move(*c), false), asio::detached);
  }
};

// Seconds for `cycles` poll cycles of our session.
double ours(int cycles, bool connected) {
  asio::io_context io;
  core::SessionConfig config;
  config.comm_type = core::ECommType::TcpClient;
  config.variables = tags();
  config.settings = core::JsonValue{{"connected", connected}, {"batch", true}, {"routePath", "1,0"}};
  // Yields the seconds taken, or -1 if connecting or any poll fails.
  auto task = [&]() -> asio::awaitable<double> {
    comm::tcp::CommTcpClientConnector c("127.0.0.1", kPort, core::MessageLog());
    auto comm = co_await c.open();
    if (!comm) co_return -1;
    auto s = co_await io::clx::SystemClxFactory{}.build_session(std::move(*comm), config);
    if (!s) co_return -1;
    (void)co_await (*s)->poll();  // warm-up
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
      auto values = co_await (*s)->poll();
      // The last tag, T199, must hold 199. This catches a poll that returns too few values or
      // stale defaults, which would otherwise count as a fast cycle.
      if (values.size() != kTags || !values.back().ok || values.back().value != kTags - 1) co_return -1;
    }
    // Read before the close, so that ending the session isn't timed.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // close() is called on the concrete class, so the cast holds only while SystemClxFactory
    // builds ClxSession objects.
    co_await static_cast<io::clx::ClxSession*>(s->get())->close();
    co_return seconds;
  };
  auto f = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  return f.get();
}

// Expects the script to print its total seconds. A launch failure or nonzero exit gives -1, and
// output that isn't a number gives 0 from atof; main rejects both.
double st_ethernet_ip(int cycles, bool connected) {
  std::string cmd = fmt::format("node {}/st_bench.js {} {} {}", KV_CLX_PEER_DIR, kTags, cycles,
                                connected ? "connected" : "unconnected");
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // pclose waits for the script and returns its status, so it comes after the output has been read
  // to the end.
  if (pclose(p) != 0) return -1;
  return std::atof(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 300;
  Controller controller;
  if (!controller.bound) {
    std::fprintf(stderr, "port %u is taken\n", kPort);
    return 1;
  }
  int rc = 0;
  for (bool connected : {true, false}) {
    const double our_s = ours(cycles, connected);
    const double st_s = st_ethernet_ip(cycles, connected);
    // A failed mode sets the exit code but doesn't stop the other one from being measured.
    if (our_s <= 0 || st_s <= 0) {
      std::fprintf(stderr, "a run failed: ours %f, st-ethernet-ip %f\n", our_s, st_s);
      rc = 1;
      continue;
    }
    // With 300 cycles, 0.6 s for ours is 2 ms a cycle and 1.5 s for the peer is 5 ms, a ratio of
    // 2.50.
    const double our_ms = 1000 * our_s / cycles, st_ms = 1000 * st_s / cycles;
    std::printf("poll of %d DINT tags, %s, %d cycles against the simulated controller:\n", kTags,
                connected ? "connected" : "unconnected", cycles);
    std::printf("  our session        %8.3f ms/cycle\n", our_ms);
    std::printf("  st-ethernet-ip     %8.3f ms/cycle\n", st_ms);
    std::printf("  ratio (st-ethernet-ip time / ours, higher is better)   %.2f\n", st_ms / our_ms);
  }
  return rc;
}
