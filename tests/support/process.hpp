#pragma once
// Peer programs in tests: started for one test and always stopped, free loopback
// ports, and the source tree's files.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvidane::testing {

/// A TCP port on 127.0.0.1 that stays free for a server this process starts
/// later, a peer program included: a socket bound to it with SO_REUSEADDR (never
/// listening) is held until the process ends. The system then gives the port to
/// no other bind or outgoing connection, while a listener that sets
/// SO_REUSEADDR (Asio, node, libmodbus, socat's reuseaddr, mosquitto, sshd) may
/// bind it. A peer that can listen on port 0 and name its port is better still.
/// UDP ports are not held (a bound UDP socket would take datagrams): only free
/// at the time of the call.
inline std::uint16_t free_port(int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (type == SOCK_STREAM) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  if (type != SOCK_STREAM) ::close(fd);  // else held: closed when the process ends
  return ntohs(addr.sin_port);
}

/// Whether any process of process group `pgid` is still running (zombies, which
/// have ended and wait to be reaped, do not count).
inline bool group_running(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool running = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream file(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    std::getline(file, stat);
    // "pid (command) state ppid pgrp …": the command may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
        state != 'Z' && state != 'X') {
      running = true;
      break;
    }
  }
  ::closedir(proc);
  return running;
}

/// The wait status of child `pid` once it has ended, without reaping it: while
/// it stays a zombie, its process id, which is also its group's, is handed to no
/// other process, so that signalling the group can reach nothing but its own.
inline std::optional<int> ended_status(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
    return std::nullopt;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

/// Ends child `pid`, the leader of a process group of its own, with everything
/// in that group (a shell's pipeline, a server's workers): SIGTERM to the group,
/// SIGKILL to whatever of it is still running after `grace`, and the child
/// reaped. Returns the child's exit status (128 + signal when a signal ended it).
inline int end_group(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(3000)) {
  ::kill(-pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline && (!ended_status(pid) || group_running(pid)))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // What SIGKILL reached has ended by now, or is ending: a process that is being
  // killed no longer runs anything of its own.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// A program started for one test, with its standard output readable line by line;
/// stopped with its whole process group (end_group) when the object goes.
class PeerProcess {
 public:
  /// `argv[0]` is a path. The program's standard error goes to `stderr_path`
  /// when one is given, else where the test's goes.
  explicit PeerProcess(std::vector<std::string> argv, const std::string& stderr_path = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (!stderr_path.empty()) {
        const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
      }
      ::setpgid(0, 0);
      // Nothing but the standard streams: a peer left running must not hold
      // what the test's own parents opened (a lock file, a pipe ctest waits on).
      ::close_range(3, ~0U, 0);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // as the child does: a stop that comes first still reaches the group
    ::close(out[1]);
    out_ = out[0];
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    stop();
    if (out_ >= 0) ::close(out_);
  }

  /// The next line of the program's output, or nothing when none came within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
        std::string line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const auto n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  /// Stops the program and its process group; true when the program had still been running.
  bool stop() {
    if (pid_ <= 0) return false;
    const bool was_running = !ended_status(pid_);
    end_group(pid_, std::chrono::milliseconds(2000));
    pid_ = -1;
    return was_running;
  }

  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

/// A file of the source tree (KV_SOURCE_DIR is set by CTest).
inline std::string source_path(const std::string& relative) {
  const char* root = std::getenv("KV_SOURCE_DIR");
  return (std::filesystem::path(root ? root : ".") / relative).string();
}

inline bool program_exists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace korvidane::testing
