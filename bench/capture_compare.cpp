// Capture: a generated text stream of key,value lines sent by socat over TCP, read
// once raw through the TCP link and once by a Capture session with five grabbers;
// messages per second, MB/s and the ratio to the raw read.
// History: a generated set of driver-traffic logs loaded by the History session
// beside `grep -c` over the same files, and a cursor move (a write of __time__ and
// a read) over all its entries.
//
//   capture_compare [capture MB, default 50] [history MB, default 200]

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "io/capture/session.hpp"
#include "io/history/session.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace korvidane;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The port number is free again once the acceptor is destroyed on return, so socat can listen on
// it.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Output goes to `out` (GNU grep stops at the first match when it writes to /dev/null).
pid_t spawn(std::vector<std::string> argv, const std::string& out = "/dev/null") {
  // The parent gets the child's pid and has to reap it, through stop() or waitpid.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Redirecting after the fork changes only the child's streams, and the descriptors carry over
    // into the executed program.
    std::freopen(out.c_str(), "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    // execv doesn't search PATH, so argv[0] must be a full path, and the pointer list must end in
    // null.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Also fits a child that has already exited: it remains a zombie until waitpid collects it, so its
// pid can't have been reused when the signal is sent.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  // A context that has run out of work stays stopped, and run() would then return at once with the
  // future never ready. The restart lets one context serve many calls.
  io.restart();
  io.run();
  return f.get();
}

// Connects to a socat that sends `file` once.
core::CommPtr connect_source(asio::io_context& io, const std::string& file, pid_t& socat) {
  const auto port = free_port();
  // Without the fork option, socat accepts a single connection, sends the file and ends. Every
  // measured read therefore needs a new socat.
  socat = spawn(
      {"/usr/bin/socat", "-u", "OPEN:" + file, "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"});
  // Connecting fails until socat listens, so this retries up to 200 times with 20 ms pauses, about
  // 4 s in all. The first link that opens is the one to use, since socat won't accept a second; a
  // separate probe would use it up.
  for (int i = 0; i < 200; ++i) {
    comm::tcp::CommTcpClientConnector c("127.0.0.1", port, core::MessageLog());
    auto link = run(io, c.open());
    if (link) return std::move(*link);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// In this raw literal the doubled backslash is a JSON escape, so the regular expression receives a
// single one before the dot. Of the fixed keys here, only "last" is also declared as a variable in
// capture_bench.
constexpr const char* kGrabbers = R"json({"format": "Csv", "gridData": {"items": [
  {"grabber": "GrabMultipleKeyValues",
   "selections": [{"isEnabled": true, "part": "Key"}, {"isEnabled": true, "part": "Value", "left": 1, "right": 1}]},
  {"grabber": "GrabSingleValue", "key": "last",
   "selections": [{"isEnabled": true, "part": "Value", "left": 1, "right": 1}]},
  {"grabber": "GrabSingleRegEx", "key": "number", "value": "(?P<value>[0-9]+\\.[0-9]+)"},
  {"grabber": "GrabParamRegEx", "key": "tag", "value": "Tag(?P<value>[0-9]+)"},
  {"grabber": "GrabDateTime", "key": "when",
   "selections": [{"isEnabled": true, "part": "Value", "left": 2, "right": 2}]}]}})json";

// Sends the same generated file twice, each time through a new socat, so that the raw read and the
// session see identical bytes.
void capture_bench(const fs::path& dir, std::size_t megabytes) {
  const auto file = (dir / "stream.txt").string();
  std::size_t messages = 0;
  {
    // The inner scope closes the stream, which flushes it before the file size is taken and socat
    // opens the file.
    std::ofstream out(file, std::ios::binary);
    std::string buf;
    std::size_t total = 0;
    // total grows only when a buffer is flushed, so the file ends a little above the requested
    // size. With 50, it takes 50 flushes of just over 1 MiB each.
    for (std::uint64_t n = 0; total < megabytes << 20; ++n) {
      // For n = 3725 the line is "Tag125,725.5,2024-03-05 10:02:05": 3725 / 60 is 62 minutes,
      // which wraps to 02.
      buf += fmt::format("Tag{},{}.{},2024-03-05 10:{:02}:{:02}\r\n", n % 200, n % 1000, n % 10, n / 60 % 60, n % 60);
      ++messages;
      if (buf.size() > (1 << 20)) {
        total += buf.size();
        out << buf;
        buf.clear();
      }
    }
    total += buf.size();
    out << buf;
  }
  const double mb = static_cast<double>(fs::file_size(file)) / (1 << 20);
  asio::io_context io;

  pid_t socat = 0;
  auto raw = connect_source(io, file, socat);
  // The clock starts once the link is open, which keeps socat's startup and the connection retries
  // out of the figure.
  const auto t0 = Clock::now();
  // The closure is a temporary that lives until the end of this full statement. run() blocks until
  // the coroutine is done, so the captures stay valid throughout.
  std::size_t bytes = run(io, [&]() -> asio::awaitable<std::size_t> {
    std::array<std::uint8_t, 4096> chunk{};
    std::size_t total = 0;
    for (;;) {
      auto got = co_await raw->read(chunk);
      if (!got || *got == 0) break;
      total += *got;
    }
    co_return total;
  }());
  const double raw_s = seconds_since(t0);
  // Must come before the next connect_source, which overwrites socat with the pid of the second
  // child.
  stop(socat);

  core::SessionConfig config;
  config.settings = core::JsonValue::parse(kGrabbers);
  // Declares Tag0, Tag20 up to Tag180, ten of the 200 tags in the stream, so most lines carry a
  // tag that has no variable.
  for (int i = 0; i < 200; i += 20) {
    core::Variable v;
    v.name = fmt::format("Tag{}", i);
    config.variables.push_back(v);
  }
  core::Variable last;
  last.name = "last";
  config.variables.push_back(last);
  io::capture::CaptureSession session(connect_source(io, file, socat), config);
  const auto t1 = Clock::now();
  std::size_t cycles = run(io, [&]() -> asio::awaitable<std::size_t> {
    std::size_t n = 0;
    // The end of the stream shows up as the session no longer being ok, which is what ends the
    // loop. n counts polls, not messages.
    while (session.is_ok()) {
      co_await session.poll();
      ++n;
    }
    co_return n;
  }());
  const double cap_s = seconds_since(t1);
  stop(socat);
  std::printf("capture: %.1f MB, %zu messages, five grabbers, %zu read cycles\n", mb, messages, cycles);
  std::printf("  raw TCP read beside socat:  %8.1f MB/s (%zu bytes)\n", mb / raw_s, bytes);
  std::printf("  Capture session:            %8.1f MB/s, %.0f messages/s\n", mb / cap_s,
              static_cast<double>(messages) / cap_s);
  // The size cancels out, so the throughput ratio is just the inverse ratio of times: 0.1 s raw
  // and 0.4 s for the session give 0.250.
  std::printf("  ratio capture/raw:          %8.3f\n", raw_s / cap_s);
}

void history_bench(const fs::path& dir, std::size_t megabytes) {
  std::vector<std::string> files;
  std::size_t entries = 0;
  for (int f = 0; f < 4; ++f) {
    const auto path = (dir / fmt::format("plant_2024_03_0{}.log", f + 1)).string();
    files.push_back(path);
    std::ofstream out(path, std::ios::binary);
    std::string buf;
    std::size_t total = 0;
    std::uint64_t ms = 0;
    // Each of the four files gets a quarter of the requested size, and its clock starts again near
    // midnight. The lines hold only a time of day; the date appears only in the file name.
    for (std::uint64_t n = 0; total < (megabytes << 20) / 4; ++n) {
      ms += 17;
      // Wraps at 24 hours. At 17 ms a line, the 5,082,353rd line of a file would be back at
      // 00:00:00.001.
      const auto t = ms % 86'400'000;
      // For n = 1499, ms is 25,500 and the line reads "00:00:25.500 IO-> Motor099.Speed: 1499 ->
      // 6", the new value wrapping at 1500.
      buf += fmt::format("{:02}:{:02}:{:02}.{:03} IO-> Motor{:03}.Speed: {} -> {}\n", t / 3'600'000, t / 60'000 % 60,
                         t / 1000 % 60, t % 1000, n % 200, n % 1500, (n + 7) % 1500);
      ++entries;
      if (buf.size() > (1 << 20)) {
        total += buf.size();
        out << buf;
        buf.clear();
      }
    }
    out << buf;
  }
  double mb = 0;
  for (const auto& f : files) mb += static_cast<double>(fs::file_size(f)) / (1 << 20);

  // The pattern occurs in every generated line, so the counts cover all entries.
  std::vector<std::string> grep{"/usr/bin/grep", "-c", "IO->"};
  grep.insert(grep.end(), files.begin(), files.end());
  const auto g0 = Clock::now();
  const pid_t g = spawn(grep, (dir / "grep.out").string());
  int status = 0;
  ::waitpid(g, &status, 0);
  // Taken after waitpid, so the time covers starting the process as well as the scan.
  const double grep_s = seconds_since(g0);

  const auto t0 = Clock::now();
  auto session = io::history::HistorySession::open(core::JsonValue{{"files", files}});
  const double load_s = seconds_since(t0);
  if (!session) {
    std::printf("history: %s\n", session.error().display().c_str());
    return;
  }
  auto& s = **session;
  const auto t1 = Clock::now();
  constexpr int kMoves = 100;
  std::size_t values = 0;
  for (int i = 0; i < kMoves; ++i) {
    // Spreads the moves evenly from tmin and stops one step short of tmax: over a range of 0 to
    // 1000 the cursor visits 0, 10 and so on to 990.
    const auto at = s.tmin() + (s.tmax() - s.tmin()) * i / kMoves;
    (void)s.apply_writes({{"__time__", core::JsonValue(at)}});
    // Reading belongs to the timed move, and using the sizes gives the average number of values
    // per read printed below.
    values += s.values().size();
  }
  const double move_s = seconds_since(t1) / kMoves;
  std::printf("history: %.1f MB in 4 files, %zu entries, %zu values a read\n", mb, entries, values / kMoves);
  std::printf("  grep -c over the set:       %8.3f s (%.1f MB/s)\n", grep_s, mb / grep_s);
  std::printf("  History load:               %8.3f s (%.1f MB/s), ratio load/grep %.1f\n", load_s, mb / load_s,
              load_s / grep_s);
  std::printf("  cursor move and read:       %8.3f ms\n", move_s * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t capture_mb = argc > 1 ? std::stoul(argv[1]) : 50;
  const std::size_t history_mb = argc > 2 ? std::stoul(argv[2]) : 200;
  // The process id in the name keeps runs at the same time from sharing files. The logs, the
  // stream and grep's output all go here, so one remove_all clears them.
  const auto dir = fs::temp_directory_path() / fmt::format("kv_capture_bench_{}", ::getpid());
  fs::create_directories(dir);
  capture_bench(dir, capture_mb);
  history_bench(dir, history_mb);
  fs::remove_all(dir);
  return 0;
}
