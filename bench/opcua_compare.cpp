// The OPC UA client beside node-opcua's client, measured in one run against the
// same node-opcua server on loopback:
//   1. one Read of 1,000 Double nodes (the poll of a 1,000-variable session),
//   2. 100 Write calls of one value each.
// Prints each figure and the ratios (node-opcua's time / ours, higher is better).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "core/json.hpp"
#include "io/opc-ua/factory.hpp"

namespace asio = boost::asio;
using namespace korvidane;

namespace {

const std::string kSource = KV_SOURCE_DIR;
constexpr int kNodes = 1000;

struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
  FILE* out = nullptr;
};

// node-opcua's server with the bulk variables; it prints its port once it listens.
Server start_server() {
  // The server ends when its standard input closes: it gets a pipe of its own,
  // held open until the end of the run.
  int fds[2], in[2];
  if (pipe(fds) != 0 || pipe(in) != 0) return {};
  Server s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(fds[1], 1);
    dup2(in[0], 0);
    close(fds[0]);
    close(in[1]);
    std::string script = kSource + "/tests/peers/opcua/server.js";
    std::string bulk = std::to_string(kNodes);
    execlp("node", "node", script.c_str(), "--bulk", bulk.c_str(), "--pki", "/tmp/kv-opcua-peer-pki", nullptr);
    _exit(127);
  }
  close(fds[1]);
  close(in[0]);
  s.out = fdopen(fds[0], "r");
  char line[256];
  while (fgets(line, sizeof line, s.out))
    if (std::sscanf(line, "PORT %hu", &s.port) == 1) break;
  return s;
}

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

struct Timing {
  double read_ms = 0;
  double write_ms = 0;
  std::string error;
};

asio::awaitable<Timing> ours(std::uint16_t port, int rounds) {
  Timing t;
  core::SessionConfig config;
  for (int i = 0; i < kNodes; ++i) {
    core::Variable v;
    v.name = "Bulk" + std::to_string(i);
    v.type_name = "double";
    v.parameters["NodeId"] = "ns=1;s=Bulk" + std::to_string(i);
    config.variables.push_back(std::move(v));
  }
  config.connection = core::JsonValue{{"hostname", "127.0.0.1"}, {"port", port}};
  config.comm_type = core::ECommType::TcpClient;
  comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, core::MessageLog());
  auto link = co_await connector.open();
  if (!link) co_return Timing{0, 0, link.error().display()};
  static const io::opcua::SystemOpcUaFactory factory;
  auto session = co_await factory.build_session(std::move(*link), config);
  if (!session) co_return Timing{0, 0, session.error().display()};
  auto& s = **session;
  for (int i = 0; i < 5; ++i) (void)co_await s.poll();  // warm-up, the server too
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    auto values = co_await s.poll();
    if (values.size() != kNodes || !values.back().ok) co_return Timing{0, 0, "read failed: " + values.back().error};
  }
  t.read_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / rounds;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    std::vector<core::WriteItem> one{core::WriteItem{"Bulk0", core::JsonValue(static_cast<double>(i))}};
    auto w = co_await s.write_pending(std::move(one));
    if (!w) co_return Timing{0, 0, "write failed: " + w.error().display()};
  }
  t.write_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 100;
  co_return t;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  Server server = start_server();
  if (server.port == 0) {
    std::fprintf(stderr, "node-opcua server did not start (is tests/peers/node_modules installed?)\n");
    if (server.pid > 0) kill(server.pid, SIGKILL);
    return 1;
  }
  Timing mine;
  {
    asio::io_context io;
    auto f = asio::co_spawn(io, ours(server.port, rounds), asio::use_future);
    io.run();
    mine = f.get();
  }
  std::string theirs_json =
      run_capture("node " + kSource + "/tests/peers/opcua/bench_client.js " + std::to_string(server.port) + " " +
                  std::to_string(kNodes) + " " + std::to_string(rounds));
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
  if (!mine.error.empty()) {
    std::fprintf(stderr, "ours: %s\n", mine.error.c_str());
    return 1;
  }
  // node-opcua writes its warnings to standard output too: the figures are the last JSON line.
  auto start = theirs_json.find("{\"readMs\"");
  std::string last = start == std::string::npos ? theirs_json : theirs_json.substr(start);
  last = last.substr(0, last.find('\n'));
  auto theirs = core::JsonValue::parse(last, nullptr, false);
  if (theirs.is_discarded() || !theirs.contains("readMs")) {
    std::fprintf(stderr, "node-opcua client failed: %s\n", theirs_json.c_str());
    return 1;
  }
  double their_read = theirs["readMs"].get<double>(), their_write = theirs["writeMs"].get<double>();
  std::printf("Read of %d nodes:  ours %.2f ms, node-opcua %.2f ms, ratio %.2fx\n", kNodes, mine.read_ms, their_read,
              their_read / mine.read_ms);
  std::printf("Write (one value): ours %.3f ms, node-opcua %.3f ms, ratio %.2fx\n", mine.write_ms, their_write,
              their_write / mine.write_ms);
  return 0;
}
