// The Tessel client beside Mono's WCF on loopback, measured in one run.
//   1. Binary XML: a GetBlockData reply of about 1 MB recorded from the Mono
//      service, decoded by our reader and by Mono's XmlDictionaryReader (MB/s),
//      and written again by our writer (MB/s).
//   2. One read cycle of 1,000 parameters: the TESSEL session's GetBlockData
//      cycles per second against the Mono service, beside Mono's own WCF client
//      making the same call on the same service.
// Prints each figure and the ratios (ours / Mono's, higher is better).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include "bench/run_capture.hpp"
#include "io/tessel/session.hpp"
#include "wcf/contracts/contracts.hpp"
#include "wcf/nettcp/nbfx.hpp"
#include "wcf/nettcp/service_client.hpp"

namespace asio = boost::asio;
using namespace korvidane;

using korvidane::bench::run_capture;

namespace {

const std::string kPeers = KV_TESSEL_PEER_DIR;
const std::string kEntity = "0b7e6a4c-1d2e-4f00-8a9b-aabbccddeeff";

// Reads the number right behind the first occurrence of key, so "calls_per_s 85.5" with the key
// "calls_per_s " gives 85.5. A missing key gives 0.0, which the callers treat as no figure and
// print as ratio 0.00 instead of dividing by it.
double number_after(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + key.size());
}

// The Mono service on a port, with `params` parameters a block; answers its pid.
pid_t start_service(std::uint16_t port, int params) {
  // This pipe becomes the service's standard input. As long as this process holds the write end,
  // the service sees no end of file there.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 0);
    // Without this close the child would hold a write end of its own input, and end of file could
    // not arrive even after the parent exits.
    close(fds[1]);
    freopen("/dev/null", "w", stdout);
    execlp("mono", "mono", (kPeers + "/TesselService.exe").c_str(), std::to_string(port).c_str(),
           std::to_string(params).c_str(), (char*)nullptr);
    // Reached only when exec fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which exit would run and flush a second time.
    _exit(127);
  }
  close(fds[0]);  // the write end stays open in this process until exit
  // Wait until the port accepts.
  for (int i = 0; i < 300; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // After 300 refused tries, at least 30 seconds of pauses, the pid is returned all the same; main
  // then learns of the trouble from its own connect.
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  // Blocks until the operation is done: run() returns when the context has no work left. That
  // marks the context as stopped, so restart() has to come before each further run(), or it would
  // return at once without doing anything.
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(op), asio::detached);
    io.restart();
    io.run();
  } else {
    // The optional lets T be a type without a default constructor. Capturing it by reference works
    // because io.run() finishes the coroutine while this frame still exists.
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
  }
}

// Writes the events again with our writer (names and texts inline).
std::vector<std::uint8_t> encode(const wcf::XmlEvents& events) {
  wcf::NbfxWriter w;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    switch (e.kind) {
      case wcf::XmlEvent::Kind::StartElement:
        // The binary format has one-byte element records for the prefixes a to z, which spare
        // writing the prefix as a string.
        if (e.prefix.size() == 1 && e.prefix[0] >= 'a' && e.prefix[0] <= 'z')
          w.write_prefix_element(e.prefix[0], e.name);
        else
          w.write_short_element(e.name);
        break;
      case wcf::XmlEvent::Kind::EndElement: w.write_end_element(); break;
      case wcf::XmlEvent::Kind::Xmlns:
        if (e.prefix.empty())
          w.write_short_xmlns(e.value);
        else
          w.write_prefixed_xmlns(e.prefix, e.value);
        break;
      // 255 bytes is the most that the one-byte length of a Chars8 text can state.
      case wcf::XmlEvent::Kind::Attribute: w.write_short_attribute(e.name, e.value.substr(0, 255)); break;
      case wcf::XmlEvent::Kind::Text:
        if (i + 1 < events.size() && events[i + 1].kind == wcf::XmlEvent::Kind::EndElement) {
          // The format can fold a text and the end tag after it into one record. The extra ++i
          // skips the EndElement event, which would otherwise close the parent element as well.
          w.write_text_end(e.value);
          ++i;
        } else {
          w.write_chars8_text(e.value.substr(0, 255));
        }
        break;
    }
  }
  return w.take();
}

}  // namespace

int main() {
  // Gives a port from 30000 to 49999 that depends on the pid, so runs side by side seldom meet on
  // the same one.
  const std::uint16_t port = static_cast<std::uint16_t>(30000 + getpid() % 20000);
  const pid_t service = start_service(port, 996);  // 4 fixed parameters + 996 = 1,000 a block
  asio::io_context io;

  // 1. Record a reply of about 1 MB: the same block asked for several entities.
  std::vector<std::uint8_t> doc;
  {
    auto client =
        run(io, wcf::TesselClient::connect("127.0.0.1", port, std::string(wcf::contracts::kBlockAlgoPath), false));
    if (!client) {
      std::printf("connect failed: %s\n", client.error().c_str());
      stop(service);
      return 1;
    }
    std::vector<wcf::contracts::Guid> entities;
    // Each round asks for one more entity than the last and keeps only the newest reply, so doc
    // grows until it reaches 1,000,000 bytes or 64 rounds are done.
    for (int i = 0; doc.size() < 1'000'000 && i < 64; ++i) {
      auto g = *wcf::contracts::parse_guid(kEntity);
      // Changing the last byte makes the entities of one request distinct.
      g[15] = static_cast<std::uint8_t>(i);
      entities.push_back(g);
      auto reply = run(io, client->call(wcf::contracts::soap_action(wcf::contracts::kBlockAlgoNs, "GetBlockData"),
                                        wcf::contracts::get_block_data_body(entities)));
      if (!reply) {
        std::printf("call failed: %s\n", reply.error().display().c_str());
        stop(service);
        return 1;
      }
      doc = reply->document;
    }
    run(io, client->close());
  }
  const std::string file = "/tmp/kv-tessel-bench-" + std::to_string(getpid()) + ".nbfx";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the Mono peer opens it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(doc.data()), static_cast<std::streamsize>(doc.size()));
  const double mb = static_cast<double>(doc.size()) / 1e6;

  wcf::SessionDictionary dict;
  const int iterations = 40;
  auto t0 = std::chrono::steady_clock::now();
  std::size_t events = 0;
  for (int i = 0; i < iterations; ++i) events += wcf::parse_nbfx(doc, dict).size();
  // Megabytes here are 10^6 bytes: a 1.02 MB document parsed 40 times in 0.5 s gives 81.6 MB/s.
  const double ours_decode =
      mb * iterations / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto parsed = wcf::parse_nbfx(doc, dict);
  t0 = std::chrono::steady_clock::now();
  std::size_t written = 0;
  for (int i = 0; i < iterations; ++i) written += encode(parsed).size();
  // Based on the bytes our writer produced rather than on the size of doc, since names and texts
  // written inline can change the length.
  const double ours_encode =
      static_cast<double>(written) / 1e6 / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The peer gets the same file and the same number of iterations, so both decode figures rest on
  // equal work.
  const std::string mono_out =
      run_capture("mono " + kPeers + "/NbfxPeer.exe bench " + file + " " + std::to_string(iterations) + " 2>&1");
  const double mono_decode = number_after(mono_out, "decode_mb_per_s ");
  std::remove(file.c_str());
  std::printf("binary XML, GetBlockData reply of %.2f MB (%zu events):\n", mb, parsed.size());
  std::printf("  decode: ours %.1f MB/s, Mono XmlDictionaryReader %.1f MB/s, ratio %.2f\n", ours_decode, mono_decode,
              mono_decode > 0 ? ours_decode / mono_decode : 0.0);
  std::printf("  encode: ours %.1f MB/s\n", ours_encode);

  // 2. Read cycles of 1,000 parameters.
  core::SessionConfig config;
  config.connection = {{"hostname", "127.0.0.1"}, {"port", port}};
  const char* keys[] = {"Setpoint", "Running", "Count", "Label"};
  for (int i = 0; i < 1000; ++i) {
    core::Variable v;
    v.name = "v" + std::to_string(i);
    v.parameters["TesselEntityId"] = kEntity;
    // The first four variables take the fixed keys, the rest P0000 (i = 4) to P0995 (i = 999),
    // matching the 996 parameters the service was started with.
    v.parameters["TesselKey"] = i < 4 ? std::string(keys[i]) : fmt::format("P{:04}", i - 4);
    config.variables.push_back(std::move(v));
  }
  auto session = run(io, io::tessel::TesselSession::connect(config));
  if (!session) {
    std::printf("session failed: %s\n", session.error().display().c_str());
    stop(service);
    return 1;
  }
  const int cycles = 200;
  // Left out of the timing, so one-time work of the first cycle does not weigh on the rate.
  run(io, (*session)->poll());  // warm up
  t0 = std::chrono::steady_clock::now();
  std::size_t good = 0;
  for (int i = 0; i < cycles; ++i) {
    // Adds 1 for each value that is ok, at most 200,000 over the 200 cycles. The count is printed
    // beside the rate, because fast cycles full of failed values would say little.
    for (const auto& v : run(io, (*session)->poll())) good += v.ok;
  }
  const double ours_cycles = cycles / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Gives up our session before the Mono client starts, so the two are measured one after the
  // other.
  session->reset();
  const std::string client_out = run_capture("mono " + kPeers + "/BenchClient.exe " + std::to_string(port) + " " +
                                             std::to_string(cycles) + " " + kEntity + " 2>&1");
  const double mono_cycles = number_after(client_out, "calls_per_s ");
  std::printf("read cycle of 1,000 parameters (%zu of %d values good):\n", good, cycles * 1000);
  std::printf("  TESSEL session %.1f cycles/s, Mono WCF client %.1f calls/s, ratio %.2f\n", ours_cycles, mono_cycles,
              mono_cycles > 0 ? ours_cycles / mono_cycles : 0.0);
  // Standard error was merged into the captured output, so the reason for a missing figure can
  // show up here.
  if (mono_cycles <= 0) std::printf("  Mono client said: %s\n", client_out.substr(0, 400).c_str());
  stop(service);
  return 0;
}
