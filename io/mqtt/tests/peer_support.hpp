#pragma once
// Peer-test support: child processes that are always stopped, free loopback
// ports and scratch folders.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvidane::io::mqtt::test {

// A child process; the destructor stops it (SIGTERM, then SIGKILL) and reaps it.
class Child {
public:
    // Runs argv[0] (a path, or a name looked up in PATH) with extra environment
    // entries; stdout and stderr go to `log_path`.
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

std::uint16_t free_tcp_port();
std::string temp_dir();

struct TempDir {
    std::string path = temp_dir();
    ~TempDir();
};
std::string source_path(const std::string& rel);
bool have_program(const std::string& name);
std::string read_file(const std::string& path);
bool wait_for_file(const std::string& path, std::chrono::milliseconds limit);

}  // namespace korvidane::io::mqtt::test
