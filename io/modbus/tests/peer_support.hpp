#pragma once
// Peer-test support: child processes with their own environment and log file,
// always stopped, and tshark captures checked for malformed packets.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvidane::io::modbus::test {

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
    int pid() const { return pid_; }
    std::string output() const;

private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string log_path_;
};

std::string temp_dir();

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
struct TempDir {
    std::string path = temp_dir();
    ~TempDir();
};
std::string peer_bin(const std::string& name);  // a libmodbus program built for the tests
bool have_program(const std::string& name);
std::string read_file(const std::string& path);

// Waits until `path` exists and is not empty, at most `limit`.
bool wait_for_file(const std::string& path, std::chrono::milliseconds limit);

// tshark on the loopback interface for one port; check() stops it and decodes
// the capture with the Modbus dissector.
class Capture {
public:
    Capture(const std::string& filter, std::string dir);
    ~Capture();
    bool running() const { return started_; }
    std::string skip_reason() const { return reason_; }
    // Number of Modbus packets and the text of every malformed or error-level packet.
    struct Result {
        int modbus_packets = 0;
        std::string problems;
    };
    Result check(const std::string& decode_as, const std::string& modbus_filter);

private:
    std::string file_;
    std::string dir_;
    std::optional<Child> child_;
    bool started_ = false;
    std::string reason_;
};

}  // namespace korvidane::io::modbus::test
