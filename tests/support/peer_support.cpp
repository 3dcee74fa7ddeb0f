/*
 * Runs peer programs for the tests and watches them from outside: each one gets its own process
 * group and a log file, and the waiting functions poll the process state and that log until a
 * deadline. Around this stand helpers that reserve ports, find tools and read files. The packet
 * capture is built from the same parts: it runs tshark as such a child, reads its log to learn
 * when it is live, then decodes the saved packets with further tshark runs.
 */
#include "tests/support/peer_support.hpp"

#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace korvidane::testing::peers {

// Standard output and standard error share one log file, truncated at the start, which `output`
// and `wait_line` read back. A failed fork leaves a negative pid, which `wait` reports as 127, the
// same status the child exits with when the program cannot be executed.
Child::Child(std::vector<std::string> argv, std::vector<std::string> env, std::string log_path)
    : log_path_(std::move(log_path)) {
  int in[2];
  if (pipe(in) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[1]);
    int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // The group's id equals the child's pid, which is why the destructor can end the whole group
    // knowing only `pid_`.
    setpgid(0, 0);
    // Nothing but the standard streams: a peer left running must not hold
    // what the test's own parents opened (a lock file, a pipe ctest waits on).
    close_range(3, ~0U, 0);
    // These add to or replace entries of the inherited environment. `putenv` keeps the pointer
    // instead of copying, so the strings must stay alive until the exec.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // as the child does: a stop that comes first still reaches the group
  close(in[0]);
  stdin_fd_ = in[1];
  pid_ = pid;
}

Child::~Child() {
  close_stdin();
  // Whatever the program left in its group (a shell's pipeline, a tool whose
  // broker is gone) ends with it, even when the program itself has ended.
  if (pid_ > 0) korvidane::testing::end_group(pid_);
}

// Returns nothing if the program still runs at the limit. The status is looked at before the
// clock, so a limit of zero makes exactly one check without sleeping.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return 127;  // it never started
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Not reaped here: the destructor still ends what is left of its group.
    if (auto status = korvidane::testing::ended_status(pid_)) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Signals the program alone, not its group.
void Child::interrupt() {
  if (pid_ > 0 && !korvidane::testing::ended_status(pid_)) kill(pid_, SIGINT);
}

void Child::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

void Child::send_line(const std::string& line) {
  if (stdin_fd_ < 0) return;
  std::string l = line + "\n";
  [[maybe_unused]] auto n = ::write(stdin_fd_, l.data(), l.size());
}

std::string Child::output() const { return read_file(log_path_); }

// Returns what follows the prefix on the first complete line that starts with it: for "LISTENING "
// and the line "LISTENING 16020" that is "16020". The whole log is read again on each pass, so a
// line printed before the call is found too, and a repeated call finds the same line.
std::optional<std::string> Child::wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const bool ended = wait(std::chrono::milliseconds(0)).has_value();  // before reading: its last line counts
    const std::string text = output();
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      if (end == std::string::npos) break;  // a line still being written
      if (text.compare(at, prefix.size(), prefix) == 0) return text.substr(at + prefix.size(), end - at - prefix.size());
      at = end + 1;
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool group_running(int pgid) { return korvidane::testing::group_running(pgid); }

std::uint16_t free_tcp_port() { return korvidane::testing::free_port(); }

std::string temp_dir() {
  std::string t = "/tmp/kv-peer-XXXXXX";
  char* d = mkdtemp(t.data());
  return d ? std::string(d) : "/tmp";
}

namespace {

// Whether nothing is bound to 127.0.0.1:port (a bind without SO_REUSEADDR succeeds).
bool port_unbound(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The socket is closed again before returning, so the answer holds for that moment only; the
  // lock `PortRange` takes first keeps other users of the same lock files off the port.
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// The lowest port the system hands out by itself (ip_local_port_range).
int ephemeral_low() {
  // Stays at 32768 if the file cannot be opened. The file holds the low and the high end; only the
  // first is read.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  return low;
}

}  // namespace

// Reserves `count` consecutive ports by holding one locked file per port. If no range is found,
// `first_` stays 0 and no lock is held.
PortRange::PortRange(int count) {
  // Above the fixed ports the documentation tests listen on (15020), below the
  // ephemeral range.
  constexpr int kLowest = 16000;
  // The highest start that keeps the range below the ephemeral ports: with 32768 and a count of 10
  // it is 32758, so the last port is 32767.
  const int high = ephemeral_low() - count;
  if (high <= kLowest) return;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> start(kLowest, high);
  for (int attempt = 0; attempt < 200 && first_ == 0; ++attempt) {
    const int p = start(pick);
    for (int i = 0; i < count; ++i) {
      // One file per port, so two ranges that overlap in part still collide on the shared port.
      // The lock counts, not the file's existence, so files left behind do no harm. Close-on-exec
      // matters because an inherited descriptor would keep the lock held after the destructor.
      const int fd = open(("/tmp/kv-port-" + std::to_string(p + i) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                          0666);
      if (fd < 0) break;
      // The lock comes before the bind test; the other way round, two processes could both see the
      // port unbound and then both go on.
      if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !port_unbound(static_cast<std::uint16_t>(p + i))) {
        close(fd);
        break;
      }
      locks_.push_back(fd);
    }
    // All or nothing: a partly locked range is released in full before another random start is
    // tried.
    if (static_cast<int>(locks_.size()) == count) {
      first_ = static_cast<std::uint16_t>(p);
    } else {
      for (int fd : locks_) close(fd);
      locks_.clear();
    }
  }
}

PortRange::~PortRange() {
  for (int fd : locks_) close(fd);  // the lock goes with the descriptor
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The folder named by the environment comes first, then the one in the source tree. An empty
// result means neither holds the package.
std::string node_modules_with(const std::string& package) {
  std::vector<std::string> places;
  if (const char* e = std::getenv("KV_NODE_MODULES")) places.emplace_back(e);
  places.push_back(source_path("tests/peers/node_modules"));
  for (const auto& p : places) {
    if (std::filesystem::exists(p + "/" + package + "/package.json")) return p;
  }
  return {};
}

std::string npm_missing(const std::string& package) {
  const char* e = std::getenv("KV_NODE_MODULES");
  return "npm " + package + " is not installed in " + (e ? std::string(e) + " (KV_NODE_MODULES)" : source_path("tests/peers/node_modules")) +
         ": run scripts/setup";
}

std::string source_path(const std::string& rel) {
  const char* s = std::getenv("KV_SOURCE_DIR");
  return std::string(s ? s : ".") + "/" + rel;
}

bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened reads as empty. The polling callers rely on this, as the log or
// result file may not exist yet.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A final newline does not count as a line of its own: the last 2 lines of "a\nb\nc\n" are
// "b\nc\n". Text with fewer lines comes back whole.
std::string tail(const std::string& text, std::size_t lines) {
  std::size_t start = text.size();
  if (start > 0 && text[start - 1] == '\n') --start;
  for (std::size_t n = 0; n < lines && start > 0; ++n) {
    const auto nl = text.rfind('\n', start - 1);
    if (nl == std::string::npos) return text;
    start = nl;
  }
  return start == 0 ? text : text.substr(start + 1);
}

// Waits for content, not mere existence, so a file just created but still empty does not end the
// wait.
bool wait_for_file(const std::string& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!read_file(path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Ends in one of three states: `missing_` says what the machine lacks, `failure_` why the capture
// did not start, and `started_` is set once a probe has been seen.
Capture::Capture(const std::string& filter, std::string dir) : dir_(std::move(dir)) {
  if (!have_program("tshark")) {
    missing_ = "tshark is not installed: run scripts/setup";
    return;
  }
  if (geteuid() != 0) {
    missing_ = "capturing on lo needs root: run the tests as root";
    return;
  }
  // tshark says "Capturing on" a moment before it captures: the first packets
  // of a test could go unseen. Probes (datagrams to a port of our own, caught
  // with the test's packets) are sent until tshark prints one.
  probe_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (probe_ < 0 || ::bind(probe_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(probe_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    failure_ = "no loopback port for the capture's probes";
    return;
  }
  probe_port_ = ntohs(at.sin_port);
  file_ = dir_ + "/capture.pcapng";
  const std::string port = std::to_string(probe_port_);
  // `-w` saves the packets for `check`, while `-P` still prints a summary of each one and `-l`
  // flushes it line by line, so that the probe shows up in the log promptly.
  child_.emplace(std::vector<std::string>{"tshark", "-i", "lo", "-f", "(" + filter + ") or (udp dst port " + port + ")",
                                          "-P", "-l", "-w", file_},
                 std::vector<std::string>{}, dir_ + "/tshark.log");
  // Matches the end of tshark's UDP summary: for port 51000 it looks for " 51000 Len=".
  const std::string seen = " " + port + " Len=";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool capturing = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = child_->output();
    if (out.find(seen) != std::string::npos) {
      started_ = true;
      return;
    }
    capturing = capturing || out.find("Capturing on") != std::string::npos;
    if (capturing) (void)::sendto(probe_, "probe", 5, 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
    // Both the pause between probes and the check for an early exit, after which the end of
    // tshark's log becomes the failure text.
    if (child_->wait(std::chrono::milliseconds(20))) break;
  }
  failure_ = tail(child_->output());
}

// Only the probe socket needs closing here; tshark is ended by the destructor of `child_`.
Capture::~Capture() {
  if (probe_ >= 0) ::close(probe_);
}

// Stops the capture, then reads the file twice: once to count the packets matching `filter`, once
// to list problems. Without a started capture the result is left at its defaults.
Capture::Result Capture::check(const std::string& decode_as, const std::string& filter) {
  Result r;
  if (!started_) return r;
  // Gives tshark time to take in the last packets; the interrupt then lets it finish the file, and
  // the wait keeps the decoding from starting before that.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  child_->interrupt();
  child_->wait(std::chrono::milliseconds(5000));
  std::string base = "tshark -r " + file_ + " -d " + decode_as;
  std::string count_file = dir_ + "/count.txt", bad_file = dir_ + "/bad.txt";
  const std::string probes = "udp.dstport == " + std::to_string(probe_port_);
  std::system((base + " -Y '(" + filter + ") && !(" + probes + ")' 2>/dev/null | wc -l > " + count_file).c_str());
  // `filter` is not applied here, so a malformed packet anywhere in the capture is reported, apart
  // from the probes.
  std::system((base + " -Y '(_ws.malformed || _ws.expert.severity == error) && !(" + probes + ")' > " + bad_file +
               " 2>/dev/null")
                  .c_str());
  r.packets = std::atoi(read_file(count_file).c_str());
  r.problems = read_file(bad_file);
  return r;
}

}  // namespace korvidane::testing::peers
