// S7 Plus beside a Python client on loopback, measured in one run: polls of N
// variables over TLS 1.3 against the test controller (a Python program, which
// sets the pace for both), one request at a time. Ours is the whole session
// (framing, TLS through memory BIOs, decoding every value to JSON); the other
// is a lean reader on Python's ssl module that sends the same requests and
// only waits for each whole answer. Prints both and the ratio of their times
// (ours / Python's, lower is better).
// usage: s7plus_compare [polls] [variables]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "io/siemens-plus/cert_pin.hpp"
#include "io/siemens-plus/session.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace korvidane;
using namespace korvidane::io::siemens_plus;

namespace {

std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

asio::awaitable<double> poll_ours(std::uint16_t port, fs::path data, int polls, int variables) {
  comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, core::MessageLog());
  auto link = co_await connector.open();
  if (!link) throw std::runtime_error("cannot connect: " + link.error().display());
  PlusOptions options;
  options.pin_file = data / kPinFileName;
  options.pin_entry = pin_entry("127.0.0.1", port);
  auto conn = co_await PlusConnection::open(std::move(*link), std::move(options));
  if (!conn) throw std::runtime_error("cannot open: " + conn.error().display());
  std::vector<PlusVariable> vars;
  for (int i = 0; i < variables; ++i)
    vars.push_back({fmt::format("v{}", i), {0, 0x8A0E0002, 0x09F6, {static_cast<std::uint32_t>(0x10 + i)}}});
  SiemensPlusSession session(std::move(*conn), std::move(vars));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < polls; ++i) {
    auto values = co_await session.poll();
    if (values.empty() || !values.front().ok) throw std::runtime_error("poll failed: " + values.front().error);
  }
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int variables = argc > 2 ? std::atoi(argv[2]) : 20;
  if (variables < 1 || variables > 48) {
    std::fprintf(stderr, "the test controller holds 48 variables\n");
    return 2;
  }
  const fs::path work = fs::temp_directory_path() / ("kv-s7plus-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const std::string peers = std::string(KV_SOURCE_DIR) + "/tests/peers/s7plus/";
  const std::string cert = (work / "plc.crt").string(), key = (work / "plc.key").string();
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                   "-subj /CN=plc -keyout '" +
                   key + "' -out '" + cert + "' 2>/dev/null")
                      .c_str()) != 0) {
    std::fprintf(stderr, "openssl could not make a certificate\n");
    return 1;
  }
  // The controller runs in the background; its first line is its port.
  const std::string port_file = (work / "port").string();
  const std::string server = "/usr/bin/python3 '" + peers + "server.py' --cert '" + cert + "' --key '" + key + "' > '" +
                             port_file + "' 2>/dev/null & echo $!";
  const int server_pid = std::atoi(run_output(server).c_str());
  std::uint16_t port = 0;
  for (int i = 0; i < 100 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string text = run_output("cat '" + port_file + "'");
    if (text.rfind("PORT ", 0) == 0) port = static_cast<std::uint16_t>(std::atoi(text.c_str() + 5));
  }
  int rc = 0;
  try {
    if (port == 0) throw std::runtime_error("the test controller did not start");
    asio::io_context io;
    auto ours_future = asio::co_spawn(io, poll_ours(port, work, polls, variables), asio::use_future);
    io.run();
    const double ours = ours_future.get();
    const std::string out =
        run_output(fmt::format("/usr/bin/python3 '{}client.py' {} {} {}", peers, port, variables, polls));
    const auto at = out.find("ELAPSED ");
    if (at == std::string::npos) throw std::runtime_error("the Python client failed: " + out);
    const double theirs = std::atof(out.c_str() + at + 8);
    std::printf("S7 Plus, %d polls of %d variables over TLS 1.3 against the test controller\n", polls, variables);
    std::printf("  ours:   %.3f ms a poll (%.0f polls/s)\n", ours * 1000 / polls, polls / ours);
    std::printf("  Python: %.3f ms a poll (%.0f polls/s)\n", theirs * 1000 / polls, polls / theirs);
    std::printf("  ratio ours/Python time: %.2f\n", ours / theirs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  if (server_pid > 0) ::kill(server_pid, SIGTERM);
  fs::remove_all(work);
  return rc;
}
