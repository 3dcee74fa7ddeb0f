// S7 beside snap7 on loopback, measured in one run: a micro-benchmark, our code
// inside this process (bench/host_load.py and s7_server_binary.py measure through the binary).
//   1. A poll cycle of 50 DB blocks (16 bytes each) against snap7's server:
//      our client session against snap7's client, both one job at a time.
//   2. Requests per second: snap7's client reads 16 bytes of a DB, one job at
//      a time, from snap7's server and from our simulated controller, with 1
//      and with 8 clients at once. snap7's client polls its socket with 1 ms
//      sleeps, so the same figure is also given under our client, which waits
//      on the socket.
// Prints each figure and the ratios (ours / snap7's, higher is better).
// siemens_compare --against PORT [rounds] measures only the requests per second of
// 1 and 4 snap7 clients against the server on PORT and snap7's (bench/s7_server_binary.py);
// siemens_compare --snap7-server serves snap7's server for bench/s7_client_binary.py.
// usage: siemens_compare [cycles] [requests per client]
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "host/shell/client_loops.hpp"
#include "io/siemens/factory.hpp"

// snap7's C interface (the library npm node-snap7 builds).
extern "C" {
using S7Object = std::uintptr_t;
S7Object Cli_Create();
void Cli_Destroy(S7Object& client);
int Cli_SetParam(S7Object client, int param, void* value);
int Cli_ConnectTo(S7Object client, const char* address, int rack, int slot);
int Cli_DBRead(S7Object client, int db, int start, int size, void* data);
int Cli_Disconnect(S7Object client);
S7Object Srv_Create();
void Srv_Destroy(S7Object& server);
int Srv_SetParam(S7Object server, int param, void* value);
int Srv_StartTo(S7Object server, const char* address);
int Srv_Stop(S7Object server);
int Srv_RegisterArea(S7Object server, int area, std::uint16_t index, void* data, int size);
}

// snap7's client sleeps 1 ms (nanosleep) each time it finds no reply yet. snap7 is
// linked in statically, so its calls bind to this definition, which counts them per
// thread: a request that took no sleep had its reply there at the client's first look.
namespace {
thread_local long t_sleeps = 0;
}
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
  ++t_sleeps;
  return static_cast<int>(syscall(SYS_nanosleep, request, remaining));
}

namespace asio = boost::asio;
using namespace korvidane;

namespace {

constexpr int kLocalPort = 1, kRemotePort = 2, kAreaDB = 5;
constexpr int kBlocks = 50, kBlockBytes = 16;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Snap7Server {
  S7Object s = Srv_Create();
  std::vector<std::vector<std::uint8_t>> dbs;
  std::uint16_t port = free_port();
  Snap7Server() {
    Srv_SetParam(s, kLocalPort, &port);
    dbs.assign(kBlocks, std::vector<std::uint8_t>(64, 0x11));
    for (int b = 0; b < kBlocks; ++b)
      Srv_RegisterArea(s, kAreaDB, static_cast<std::uint16_t>(b + 1), dbs[b].data(), 64);
    if (Srv_StartTo(s, "127.0.0.1") != 0) std::fprintf(stderr, "snap7 server did not start\n");
  }
  ~Snap7Server() {
    Srv_Stop(s);
    Srv_Destroy(s);
  }
};

// Our simulated controller on a loopback port, served as the host serves it:
// the listener on a loop of its own, each client accepted straight into one of
// the host's client loops (one per core; KV_BENCH_SERVER_THREADS sets the count).
struct OurServer {
  asio::io_context io;
  host::ClientLoops loops;
  std::shared_ptr<core::ServerHandler> server;
  std::thread listener;
  std::uint16_t port = 0;

  static std::size_t loop_count() {
    const char* n = std::getenv("KV_BENCH_SERVER_THREADS");
    return n ? static_cast<std::size_t>(std::max(1, std::atoi(n))) : 0;
  }

  OurServer() : loops(loop_count()) {
    core::SessionConfig config;
    server = *io::siemens::SystemSiemensFactory{}.build_server(config, std::make_shared<core::ServerState>());
    std::promise<std::uint16_t> bound;
    asio::co_spawn(io, accept_loop(bound), asio::detached);
    listener = std::thread([this] { io.run(); });
    port = bound.get_future().get();
  }
  ~OurServer() {
    io.stop();
    listener.join();
    loops.stop();
  }
  asio::awaitable<void> accept_loop(std::promise<std::uint16_t>& bound) {
    auto l = co_await comm::tcp::CommTcpServerConnector::bind("127.0.0.1", 0, core::MessageLog());
    bound.set_value(l ? (*l)->local_port() : 0);
    if (!l) co_return;
    for (;;) {
      const auto ex = loops.next();
      auto c = co_await (*l)->accept_on(ex);
      if (!c) break;
      asio::co_spawn(ex, server->serve_client(std::move(*c), false), asio::detached);
    }
  }
};

S7Object snap7_client(std::uint16_t port) {
  S7Object c = Cli_Create();
  std::uint16_t p = port;
  Cli_SetParam(c, kRemotePort, &p);
  if (Cli_ConnectTo(c, "127.0.0.1", 0, 1) != 0) std::fprintf(stderr, "snap7 client could not connect to %u\n", port);
  return c;
}

// Seconds per poll cycle of snap7's client over the 50 DBs.
double snap7_cycle(std::uint16_t port, int cycles) {
  S7Object c = snap7_client(port);
  std::uint8_t buf[kBlockBytes];
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < cycles; ++i)
    for (int b = 1; b <= kBlocks; ++b) Cli_DBRead(c, b, 0, kBlockBytes, buf);
  double s = seconds_since(t0) / cycles;
  Cli_Disconnect(c);
  Cli_Destroy(c);
  return s;
}

// Seconds per poll cycle of our session over the same 50 DBs.
double our_cycle(std::uint16_t port, int cycles) {
  asio::io_context io;
  core::SessionConfig config;
  config.comm_type = core::ECommType::TcpClient;
  config.settings = core::JsonValue{{"cpuType", "S71500"}, {"rack", 0}, {"slot", 1}};
  for (int b = 1; b <= kBlocks; ++b) {
    core::Variable v;
    v.name = "db" + std::to_string(b);
    v.type_name = "UInt128 BigEndian";
    v.size_in_bits = kBlockBytes * 8;
    v.parameters = {{"SiemensDataType", "DataBlock"}, {"SiemensDb", std::to_string(b)}, {"SiemensAddress", "0"}};
    config.variables.push_back(v);
  }
  auto task = [&]() -> asio::awaitable<double> {
    comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, core::MessageLog());
    auto comm = co_await connector.open();
    if (!comm) co_return -1;
    auto session = co_await io::siemens::SystemSiemensFactory{}.build_session(std::move(*comm), config);
    if (!session) co_return -1;
    auto first = co_await (*session)->poll();
    if (first.empty() || !first.front().ok) {
      std::fprintf(stderr, "our client: %s\n", first.empty() ? "no values" : first.front().error.c_str());
      co_return -1;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) co_await (*session)->poll();
    co_return seconds_since(t0) / cycles;
  };
  auto f = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  return f.get();
}

// Requests per second answered to `clients` snap7 clients reading one DB.
double requests_per_second(std::uint16_t port, int clients, int per_client) {
  std::vector<S7Object> cs;
  for (int i = 0; i < clients; ++i) cs.push_back(snap7_client(port));
  std::vector<std::thread> ts;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      std::uint8_t buf[kBlockBytes];
      for (int n = 0; n < per_client; ++n) Cli_DBRead(cs[i], 1, 0, kBlockBytes, buf);
    });
  }
  for (auto& t : ts) t.join();
  double s = seconds_since(t0);
  for (auto& c : cs) {
    Cli_Disconnect(c);
    Cli_Destroy(c);
  }
  return clients * per_client / s;
}

}  // namespace

// Requests per second of `clients` snap7 clients reading `bytes` of DB 1 for
// `seconds`, and the share of those requests whose reply was there at the
// client's first look (no sleep).
struct Rate {
  double per_second = 0;
  double first_look = 0;
  double sleeps = 0;  // per request
};
Rate rate_for(std::uint16_t port, int clients, int bytes, double seconds) {
  std::vector<S7Object> cs;
  for (int i = 0; i < clients; ++i) cs.push_back(snap7_client(port));
  std::vector<std::thread> ts;
  std::vector<long> done(clients, 0), at_once(clients, 0), slept(clients, 0);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      std::uint8_t buf[256];
      while (seconds_since(t0) < seconds) {
        const long before = t_sleeps;
        if (Cli_DBRead(cs[i], 1, 0, bytes, buf) != 0) continue;
        ++done[i];
        if (t_sleeps == before) ++at_once[i];
        slept[i] += t_sleeps - before;
      }
    });
  }
  for (auto& t : ts) t.join();
  const double s = seconds_since(t0);
  for (auto& c : cs) {
    Cli_Disconnect(c);
    Cli_Destroy(c);
  }
  long total = 0, first = 0, sleeps = 0;
  for (int i = 0; i < clients; ++i) {
    total += done[i];
    first += at_once[i];
    sleeps += slept[i];
  }
  const double n = total ? static_cast<double>(total) : 1.0;
  return {static_cast<double>(total) / s, static_cast<double>(first) / n, static_cast<double>(sleeps) / n};
}

// --against PORT: snap7's clients reading 10 bytes of DB 1 for 2 s from the server
// on PORT (a korvidane binary's simulated controller) and from snap7's server,
// one after the other, with 1 and 4 clients; a line each of requests/s and the
// share of replies there at the client's first look and the client's sleeps per request.
int against(std::uint16_t port, int rounds) {
  Snap7Server snap7;
  for (int clients : {1, 4}) {
    for (int r = 0; r < rounds; ++r) {
      const Rate mine = rate_for(port, clients, 10, 2.0);
      const Rate theirs = rate_for(snap7.port, clients, 10, 2.0);
      std::printf("clients %d: ours %.0f %.3f %.3f, snap7 %.0f %.3f %.3f\n", clients, mine.per_second,
                  mine.first_look, mine.sleeps, theirs.per_second, theirs.first_look, theirs.sleeps);
      std::fflush(stdout);
    }
  }
  return 0;
}

// --snap7-server: snap7's server with the 50 DBs on a loopback port, named on the
// first line ("port N"); each line "cycle N" read from standard input runs N poll
// cycles of snap7's client over the 50 DBs and prints the milliseconds a cycle
// (bench/s7_client_binary.py polls the same server through the binary).
int snap7_server() {
  Snap7Server snap7;
  std::printf("port %u\n", snap7.port);
  std::fflush(stdout);
  char line[64];
  int cycles = 0;
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::sscanf(line, "cycle %d", &cycles) != 1 || cycles <= 0) continue;
    std::printf("%.6f\n", snap7_cycle(snap7.port, cycles) * 1e3);
    std::fflush(stdout);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--snap7-server") return snap7_server();
  if (argc > 2 && std::string(argv[1]) == "--against")
    return against(static_cast<std::uint16_t>(std::atoi(argv[2])), argc > 3 ? std::atoi(argv[3]) : 5);
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  Snap7Server snap7;
  OurServer ours;

  const double theirs_cycle = snap7_cycle(snap7.port, cycles);
  const double our_cycle_s = our_cycle(snap7.port, cycles);
  std::printf("micro-benchmark: our code runs inside this process, not through the korvidane binary\n");
  std::printf("poll cycle of %d DB blocks against snap7's server: ours %.3f ms, snap7's client %.3f ms, ratio %.2f\n",
              kBlocks, our_cycle_s * 1e3, theirs_cycle * 1e3, theirs_cycle / our_cycle_s);

  // The same figure under a client that waits on its socket instead of
  // polling it: our session's poll cycle against each server.
  const double via_ours = our_cycle(ours.port, cycles);
  std::printf("requests/s under our client: our server %.0f, snap7's server %.0f, ratio %.2f\n", kBlocks / via_ours,
              kBlocks / our_cycle_s, our_cycle_s / via_ours);

  for (int clients : {1, 8}) {
    const double theirs = requests_per_second(snap7.port, clients, requests);
    const double mine = requests_per_second(ours.port, clients, requests);
    std::printf("requests/s with %d snap7 client(s): our server %.0f, snap7's server %.0f, ratio %.2f\n", clients, mine,
                theirs, mine / theirs);
  }
  return 0;
}
