// The OPC UA client beside node-opcua's client, measured in one run against the
// same node-opcua server on loopback:
//   1. one Read of 1,000 Double nodes (the poll of a 1,000-variable session),
//   2. 100 Write calls of one value each,
//   3. the same Read over a Basic256Sha256 SignAndEncrypt channel,
//   4. a secured connect (discovery, OPN, CreateSession, ActivateSession) with
//      each policy in SignAndEncrypt.
// Both clients send the same Read (values without time stamps) on a warm session and
// warm up their Writes too. Beside the time of each call, the CPU time each client's
// process spends per call: the server's share of a call is the same for both and,
// on loopback, most of the call's time.
// Prints each figure and the ratios (node-opcua's time / ours, higher is better).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/run_capture.hpp"
#include "comm/tcp/comm_tcp.hpp"
#include "core/json.hpp"
#include "io/opc-ua/client_certificate.hpp"
#include "io/opc-ua/factory.hpp"

namespace asio = boost::asio;
using namespace korvidane;

using korvidane::bench::run_capture;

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
    // Both clients' certificates are accepted on first sight.
    execlp("node", "node", script.c_str(), "--bulk", bulk.c_str(), "--pki", "/tmp/kv-opcua-peer-pki",
           "--accept-unknown", nullptr);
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

struct Timing {
  double read_ms = 0;
  double write_ms = 0;
  std::string error;
  double read_cpu_ms = 0;
  double write_cpu_ms = 0;
};

// The CPU time of this process (our client alone: the server is a child), in ms.
double cpu_ms() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + tv.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// One identity for the whole run, as in the host.
const auto trust = std::make_shared<io::opcua::ClientTrust>();

asio::awaitable<Timing> ours(std::uint16_t port, int rounds, core::JsonValue settings) {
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
  config.settings = std::move(settings);
  config.comm_type = core::ECommType::TcpClient;
  comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, core::MessageLog());
  auto link = co_await connector.open();
  if (!link) co_return Timing{0, 0, link.error().display()};
  const io::opcua::SystemOpcUaFactory factory(trust);
  auto session = co_await factory.build_session(std::move(*link), config);
  if (!session) co_return Timing{0, 0, session.error().display()};
  auto& s = **session;
  for (int i = 0; i < 5; ++i) (void)co_await s.poll();  // warm-up, the server too
  auto write = [&](double v) {
    return s.write_pending(std::vector<core::WriteItem>{core::WriteItem{"Bulk0", core::JsonValue(v)}});
  };
  auto t0 = std::chrono::steady_clock::now();
  double cpu0 = cpu_ms();
  for (int r = 0; r < rounds; ++r) {
    auto values = co_await s.poll();
    if (values.size() != kNodes || !values.back().ok) co_return Timing{0, 0, "read failed: " + values.back().error};
  }
  t.read_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / rounds;
  t.read_cpu_ms = (cpu_ms() - cpu0) / rounds;
  for (int i = 0; i < 5; ++i) (void)co_await write(i);  // warm-up
  t0 = std::chrono::steady_clock::now();
  cpu0 = cpu_ms();
  for (int i = 0; i < 100; ++i) {
    auto w = co_await write(i);
    if (!w) co_return Timing{0, 0, "write failed: " + w.error().display()};
  }
  t.write_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 100;
  t.write_cpu_ms = (cpu_ms() - cpu0) / 100;
  co_return t;
}

// Milliseconds per connect: link, discovery, OPN and the activated session.
asio::awaitable<Timing> our_connects(std::uint16_t port, const std::string& policy, int connects) {
  core::SessionConfig config;
  config.connection = core::JsonValue{{"hostname", "127.0.0.1"}, {"port", port}};
  config.settings = core::JsonValue{{"securityPolicy", policy}, {"securityMode", "SignAndEncrypt"}};
  config.comm_type = core::ECommType::TcpClient;
  const io::opcua::SystemOpcUaFactory factory(trust);
  double total = 0;
  for (int i = 0; i <= connects; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, core::MessageLog());
    auto link = co_await connector.open();
    if (!link) co_return Timing{0, 0, link.error().display()};
    auto session = co_await factory.build_session(std::move(*link), config);
    if (!session) co_return Timing{0, 0, session.error().display()};
    // The first connect makes the client's identity: not counted.
    if (i > 0) total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  co_return Timing{total / connects, 0, {}};
}

template <class T>
T run_io(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

// node-opcua's figures, from the last JSON line of its client.
std::optional<core::JsonValue> theirs(std::uint16_t port, int rounds, const std::string& policy,
                                      const std::string& mode, int connects) {
  std::string out = run_capture("node " + kSource + "/tests/peers/opcua/bench_client.js " + std::to_string(port) + " " +
                                std::to_string(kNodes) + " " + std::to_string(rounds) + " " + policy + " " + mode +
                                " " + std::to_string(connects) + " 2>/dev/null");
  // node-opcua writes its warnings to standard output too.
  auto start = out.find("{\"readMs\"");
  if (start == std::string::npos) {
    std::fprintf(stderr, "node-opcua client failed (%s %s): %s\n", policy.c_str(), mode.c_str(), out.c_str());
    return std::nullopt;
  }
  std::string last = out.substr(start);
  auto json = core::JsonValue::parse(last.substr(0, last.find('\n')), nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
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
  const int connects = std::max(3, rounds / 4);
  Timing plain = run_io(ours(server.port, rounds, core::JsonValue::object()));
  Timing secured = run_io(ours(
      server.port, rounds, core::JsonValue{{"securityPolicy", "Basic256Sha256"}, {"securityMode", "SignAndEncrypt"}}));
  const char* policies[] = {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"};
  Timing connect_ms[3];
  for (int i = 0; i < 3; ++i) connect_ms[i] = run_io(our_connects(server.port, policies[i], connects));
  auto their_plain = theirs(server.port, rounds, "None", "None", 0);
  auto their_secured = theirs(server.port, rounds, "Basic256Sha256", "SignAndEncrypt", 0);
  std::optional<core::JsonValue> their_connects[3];
  for (int i = 0; i < 3; ++i) their_connects[i] = theirs(server.port, 1, policies[i], "SignAndEncrypt", connects);
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
  for (const Timing* t : {&plain, &secured, &connect_ms[0], &connect_ms[1], &connect_ms[2]}) {
    if (!t->error.empty()) {
      std::fprintf(stderr, "ours: %s\n", t->error.c_str());
      return 1;
    }
  }
  if (!their_plain || !their_secured) return 1;
  double their_read = (*their_plain)["readMs"].get<double>(), their_write = (*their_plain)["writeMs"].get<double>();
  double their_secured_read = (*their_secured)["readMs"].get<double>();
  std::printf("Read of %d nodes:  ours %.2f ms, node-opcua %.2f ms, ratio %.2fx\n", kNodes, plain.read_ms, their_read,
              their_read / plain.read_ms);
  std::printf("Write (one value): ours %.3f ms, node-opcua %.3f ms, ratio %.2fx\n", plain.write_ms, their_write,
              their_write / plain.write_ms);
  const double their_read_cpu = (*their_plain)["readCpuMs"].get<double>();
  const double their_write_cpu = (*their_plain)["writeCpuMs"].get<double>();
  std::printf("Client CPU per Read of %d nodes: ours %.3f ms, node-opcua %.3f ms, ratio %.2fx\n", kNodes,
              plain.read_cpu_ms, their_read_cpu, their_read_cpu / plain.read_cpu_ms);
  std::printf("Client CPU per Write: ours %.3f ms, node-opcua %.3f ms, ratio %.2fx\n", plain.write_cpu_ms,
              their_write_cpu, their_write_cpu / plain.write_cpu_ms);
  std::printf(
      "Read of %d nodes, Basic256Sha256 SignAndEncrypt: ours %.2f ms (%.2fx its None time), node-opcua %.2f ms, "
      "ratio %.2fx\n",
      kNodes, secured.read_ms, secured.read_ms / plain.read_ms, their_secured_read,
      their_secured_read / secured.read_ms);
  for (int i = 0; i < 3; ++i) {
    if (!their_connects[i]) return 1;
    double theirs_ms = (*their_connects[i])["connectMs"].get<double>();
    std::printf("Secured connect, %s SignAndEncrypt: ours %.1f ms, node-opcua %.1f ms, ratio %.2fx\n", policies[i],
                connect_ms[i].read_ms, theirs_ms, theirs_ms / connect_ms[i].read_ms);
  }
  return 0;
}
