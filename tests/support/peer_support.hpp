#pragma once
// Peer-test support: child processes that are always stopped, free loopback
// ports, and tshark captures checked for malformed packets.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/peers_required.hpp"

namespace korvidane::testing::peers {

// A child process in a process group of its own; the destructor ends the whole
// group (SIGTERM, then SIGKILL after a grace) and reaps the child.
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
  // Waits until the output holds a line that starts with `prefix` and returns
  // the rest of that line; none when the child ended first or `limit` passed.
  // A peer that prints "LISTENING <port>" once it listens hands its port over so.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::string log_path_;
};

// Whether any process of process group `pgid` still runs (testing::group_running).
bool group_running(int pgid);

// A loopback TCP port held free for a server the test starts (testing::free_port).
std::uint16_t free_tcp_port();
std::string temp_dir();

// Consecutive loopback ports for a peer that must be told its ports and binds
// them without SO_REUSEADDR, so that a held free_tcp_port() would stop it
// (samba). They lie below the system's ephemeral range, where no bind to port
// 0 and no outgoing connection lands, and each is claimed by a lock file under
// /tmp for the object's life, so that no other test choosing this way — of
// this suite or of another copy running at the same time — takes it meanwhile.
class PortRange {
 public:
  explicit PortRange(int count);
  ~PortRange();
  PortRange(const PortRange&) = delete;
  PortRange& operator=(const PortRange&) = delete;
  // The first port, or 0 when no free run of ports was found.
  std::uint16_t first() const { return first_; }

 private:
  std::uint16_t first_ = 0;
  std::vector<int> locks_;
};

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
struct TempDir {
  std::string path = temp_dir();
  ~TempDir();
};
// The node_modules folder holding the npm peers (KV_NODE_MODULES, else the
// repository's tests/peers/node_modules), or empty when `package` is not there.
std::string node_modules_with(const std::string& package);
// The line a test fails with when node_modules_with(package) is empty.
std::string npm_missing(const std::string& package);
std::string source_path(const std::string& rel);
bool have_program(const std::string& name);
std::string read_file(const std::string& path);
// The last `lines` lines of `text` (a service's log), for a failure message.
std::string tail(const std::string& text, std::size_t lines = 30);

// Waits until `path` exists and is not empty, at most `limit`.
bool wait_for_file(const std::string& path, std::chrono::milliseconds limit);

// tshark on the loopback interface for one port; check() stops it and decodes
// the capture with the given dissector. Without tshark or root it does not run
// and missing() says why; KV_REQUIRE_CAPTURE ends a test on either.
class Capture {
 public:
  Capture(const std::string& filter, std::string dir);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  bool running() const { return started_; }
  // What this machine lacks for a capture (tshark, root), or empty.
  const std::string& missing() const { return missing_; }
  // Why tshark did not start although it could: its log.
  const std::string& failure() const { return failure_; }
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
  int probe_ = -1;  // the socket the probes are sent to
  int probe_port_ = 0;
  bool started_ = false;
  std::string missing_;
  std::string failure_;
};

}  // namespace korvidane::testing::peers

// Ends the test unless `capture` runs: a missing tshark or root is a missing
// peer (KV_REQUIRE_PEER), a tshark that did not start is a failure with its log.
#define KV_REQUIRE_CAPTURE(capture)                                        \
  if (!(capture).missing().empty()) {                                      \
    KV_REQUIRE_PEER(false, (capture).missing());                           \
  } else                                                                   \
    ASSERT_TRUE((capture).running()) << "tshark did not start:\n" << (capture).failure()
