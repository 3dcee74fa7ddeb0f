#pragma once
// Peer-test support: child processes that are always stopped, free loopback
// ports, and tshark captures checked for malformed packets.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvidane::testing::peers {

// A child process; the destructor stops it (SIGTERM, then SIGKILL) and reaps it.
class Child {
 public:
  // Runs argv[0] (a path, or a name looked up in PATH) with extra environment
  // entries; stdout and stderr go to `log_path`. stdin is a pipe kept open until
  // close_stdin() or destruction.
  Child(std::vector<std::string> argv, std::vector<std::string> env, std::string log_path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status once the child has ended within `limit`, else none.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void interrupt();  // SIGINT
  void close_stdin();
  // Writes one line to the child's standard input.
  void send_line(const std::string& line);
  int pid() const { return pid_; }
  std::string output() const;

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string log_path_;
};

std::uint16_t free_tcp_port();
std::string temp_dir();

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
struct TempDir {
  std::string path = temp_dir();
  ~TempDir();
};
// The node_modules folder holding the npm peers (KV_NODE_MODULES, else the
// repository's tests/peers/node_modules), or empty when `package` is not there.
std::string node_modules_with(const std::string& package);
std::string source_path(const std::string& rel);
bool have_program(const std::string& name);
std::string read_file(const std::string& path);

// Waits until `path` exists and is not empty, at most `limit`.
bool wait_for_file(const std::string& path, std::chrono::milliseconds limit);

// tshark on the loopback interface for one port; check() stops it and decodes
// the capture with the given dissector.
class Capture {
 public:
  Capture(const std::string& filter, std::string dir);
  ~Capture();
  bool running() const { return started_; }
  std::string skip_reason() const { return reason_; }
  // Number of packets the filter matches and the text of every malformed or
  // error-level packet.
  struct Result {
    int packets = 0;
    std::string problems;
  };
  Result check(const std::string& decode_as, const std::string& filter);

 private:
  std::string file_;
  std::string dir_;
  std::optional<Child> child_;
  bool started_ = false;
  std::string reason_;
};

}  // namespace korvidane::testing::peers
