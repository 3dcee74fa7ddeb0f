// Modbus beside libmodbus on loopback, measured in one run: a micro-benchmark,
// our code inside this process (bench/host_load.py measures through the binary).
//   1. Requests per second: libmodbus' client reads 10 holding registers N times,
//      one request at a time, first from our simulated server, then from
//      libmodbus' random-test-server.
//   2. A poll cycle of 50 register blocks against libmodbus' random-test-server:
//      our session (8 requests in flight) against libmodbus' client (one at a time).
// Prints each figure and the ratios (ours / libmodbus', higher is better).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/run_capture.hpp"
#include "comm/tcp/comm_tcp.hpp"
#include "io/modbus/factory.hpp"
#include "io/modbus/server.hpp"
#include "io/modbus/session.hpp"

namespace asio = boost::asio;
using namespace korvidane;

using korvidane::bench::run_capture;

namespace {

// Runs a series of timed client runs one after another, so that they do not compete with each
// other, and prints rates and ratios at the end. libmodbus' server and client are separate
// programs from this directory, while our server runs on a thread of this process and our session
// on an event loop in the calling thread. A run yields its time in seconds, and zero or less
// stands for failure, which main checks before it divides by any of them.
const std::string kPeers = KV_MODBUS_PEER_DIR;

// The first port comes from the process id, within 20000 to 39999: process 45123 starts at 25123.
// Later calls count up from there, so each libmodbus server started by main gets a port of its
// own.
std::uint16_t pick_port() {
  static std::uint16_t next = static_cast<std::uint16_t>(20000 + getpid() % 20000);
  return next++;
}

// Runs a program to its end and yields its standard output.
pid_t spawn_libmodbus_server(std::uint16_t port) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KV_MODBUS_PORT", std::to_string(port).c_str(), 1);
    freopen("/dev/null", "w", stdout);
    std::string bin = kPeers + "/random-test-server";
    execl(bin.c_str(), bin.c_str(), nullptr);
    // Reached only when execl fails; _exit ends the child without running the exit handlers or
    // flushing the stdio buffers copied from the parent.
    _exit(127);
  }
  // A fixed wait for the child to start listening; the clients connect right after this returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  // Reaps the child, so the old server is gone before the next measurement starts.
  waitpid(pid, nullptr, 0);
}

// Runs the client program to its end and reads the seconds from the start of its output. Output
// without a number gives 0, which main counts as a failed run.
double libmodbus_client(const std::string& mode, std::uint16_t port, long n, int blocks = 1) {
  std::string out = run_capture(kPeers + "/libmodbus-bench-client " + mode + " " + std::to_string(port) + " " +
                                std::to_string(n) + " " + std::to_string(blocks));
  return std::atof(out.c_str());
}

// Our simulated server on a loopback port, served from its own thread.
struct OurServer {
  asio::io_context io;
  std::shared_ptr<core::ServerHandler> server;
  std::thread thread;
  std::uint16_t port = 0;

  OurServer() {
    core::SessionConfig config;
    server = *io::modbus::SystemModbusFactory{}.build_server(config, std::make_shared<core::ServerState>());
    std::promise<std::uint16_t> bound;
    // Spawned before the thread starts, so that io.run() finds work and does not return at once.
    asio::co_spawn(io, accept_loop(bound), asio::detached);
    thread = std::thread([this] { io.run(); });
    // Blocks until accept_loop has tried to bind, so a client may connect as soon as the
    // constructor is done. The port is 0 when the bind failed.
    port = bound.get_future().get();
  }
  // The loop must stop before the join, or run() would keep waiting for clients; the join must
  // come before the members go, as destroying a joinable std::thread ends the program.
  ~OurServer() {
    io.stop();
    thread.join();
  }
  asio::awaitable<void> accept_loop(std::promise<std::uint16_t>& bound) {
    // Port 0 lets the system choose a free port, which local_port() then reports.
    auto l = co_await comm::tcp::CommTcpServerConnector::bind("127.0.0.1", 0, core::MessageLog());
    bound.set_value(l ? (*l)->local_port() : 0);
    if (!l) co_return;
    while (auto c = co_await (*l)->accept())
      asio::co_spawn(io, server->serve_client(std::move(*c), false), asio::detached);
  }
};

// Seconds for `cycles` poll cycles of our session over 50 blocks.
double our_cycles(std::uint16_t port, int cycles, int blocks) {
  asio::io_context io;
  core::SessionConfig config;
  config.comm_type = core::ECommType::TcpClient;
  for (int b = 0; b < blocks; ++b) {
    core::Variable v;
    v.name = "b" + std::to_string(b);
    v.type_name = "ulong";
    v.size_in_bits = 64;
    // A 64-bit variable fills four 16-bit registers, and the step of 9 leaves five unused between
    // neighbours: b0 is at 0 to 3, b1 at 9 to 12, b49 at 441 to 444.
    v.parameters = {{"ModbusArea", "HoldingRegister"}, {"ModbusAddress", std::to_string(b * 9)}};
    config.variables.push_back(v);
  }
  // The coroutine reaches the locals through this closure, so the closure must outlive it; it
  // does, as io.run() below returns only after the coroutine ends.
  auto task = [&]() -> asio::awaitable<double> {
    comm::tcp::CommTcpClientConnector c("127.0.0.1", port, core::MessageLog());
    auto comm = co_await c.open();
    if (!comm) co_return -1;
    auto s = co_await io::modbus::SystemModbusFactory{}.build_session(std::move(*comm), config);
    if (!s) co_return -1;
    // The clock starts once the session is built, which keeps the connect out of the figure.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
      auto values = co_await (*s)->poll();
      if (values.size() != static_cast<std::size_t>(blocks) || !values[0].ok) co_return -1;
    }
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  auto f = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  return f.get();
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 20000;
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 400;
  const int blocks = 50;

  double ours_s;
  {
    // The block ends the server and its thread before the next measurement begins.
    OurServer server;
    ours_s = libmodbus_client("requests", server.port, n);
  }
  std::uint16_t port = pick_port();
  pid_t lib = spawn_libmodbus_server(port);
  double lib_s = libmodbus_client("requests", port, n);
  stop(lib);

  port = pick_port();
  lib = spawn_libmodbus_server(port);
  double our_cycle_s = our_cycles(port, cycles, blocks);
  stop(lib);
  port = pick_port();
  lib = spawn_libmodbus_server(port);
  double lib_cycle_s = libmodbus_client("cycle", port, cycles, blocks);
  stop(lib);
  // The same two clients against our simulated server, whose sockets send
  // without Nagle's delay.
  double our_cycle_ours_s, lib_cycle_ours_s;
  {
    OurServer server;
    our_cycle_ours_s = our_cycles(server.port, cycles, blocks);
    lib_cycle_ours_s = libmodbus_client("cycle", server.port, cycles, blocks);
  }

  if (ours_s <= 0 || lib_s <= 0 || our_cycle_s <= 0 || lib_cycle_s <= 0 || our_cycle_ours_s <= 0 ||
      lib_cycle_ours_s <= 0) {
    std::fprintf(stderr, "a run failed: %f %f %f %f\n", ours_s, lib_s, our_cycle_s, lib_cycle_s);
    return 1;
  }
  const double ours_rps = n / ours_s, lib_rps = n / lib_s;
  std::printf("micro-benchmark: our code runs inside this process, not through the korvidane binary\n"
              "(bench/host_load.py measures through the binary)\n");
  std::printf("server, libmodbus client, %ld reads of 10 registers one at a time:\n", n);
  std::printf("  simulated server   %10.0f requests/s\n", ours_rps);
  std::printf("  libmodbus server   %10.0f requests/s\n", lib_rps);
  std::printf("  ratio (ours / libmodbus)   %.2f\n", ours_rps / lib_rps);
  const double our_ms = 1000 * our_cycle_s / cycles, lib_ms = 1000 * lib_cycle_s / cycles;
  std::printf("poll cycle of %d register blocks against libmodbus' server (%d cycles):\n", blocks, cycles);
  std::printf("  pipelined session  %8.3f ms/cycle\n", our_ms);
  std::printf("  libmodbus client   %8.3f ms/cycle\n", lib_ms);
  // These are times, not rates, so the division is turned round: 6 ms for libmodbus against 2 ms
  // for ours gives 3.00.
  std::printf("  ratio (libmodbus time / ours, higher is better)   %.2f\n", lib_ms / our_ms);
  const double our_ms2 = 1000 * our_cycle_ours_s / cycles, lib_ms2 = 1000 * lib_cycle_ours_s / cycles;
  std::printf("the same poll cycle against our simulated server:\n");
  std::printf("  pipelined session  %8.3f ms/cycle\n", our_ms2);
  std::printf("  libmodbus client   %8.3f ms/cycle\n", lib_ms2);
  std::printf("  ratio (libmodbus time / ours, higher is better)   %.2f\n", lib_ms2 / our_ms2);
  return 0;
}
