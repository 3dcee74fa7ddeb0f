#pragma once
// Runs one of the Mono peers built into build/peers/tessel.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/peer_support.hpp"

namespace korvidane::wcf::testing {

// The peer program's path, or empty when it was not built (no Mono).
inline std::string mono_peer_path(const std::string& exe) {
  const char* bin = std::getenv("KV_BINARY_DIR");
  const std::string path = std::string(bin ? bin : "build") + "/peers/tessel/" + exe;
  if (!korvidane::testing::peers::have_program("mono")) return {};
  return korvidane::testing::peers::wait_for_file(path, std::chrono::milliseconds(1)) ? path : std::string{};
}

// Runs `mono exe args…` with the given stdin lines and answers its output once it ended.
inline std::string run_mono_peer(const std::string& exe_path, std::vector<std::string> args,
                                 const std::vector<std::string>& input) {
  korvidane::testing::peers::TempDir dir;
  std::vector<std::string> argv{"mono", exe_path};
  argv.insert(argv.end(), args.begin(), args.end());
  korvidane::testing::peers::Child child(argv, {}, dir.path + "/out.log");
  for (const auto& line : input) child.send_line(line);
  child.close_stdin();
  if (!child.wait(std::chrono::seconds(60))) return "peer did not end in time";
  return child.output();
}

// The Mono Tessel service on a free loopback port, stopped when the object goes.
class MonoTesselService {
 public:
  explicit MonoTesselService(int block_count = 0) {
    const auto exe = mono_peer_path("TesselService.exe");
    if (exe.empty()) return;
    port_ = korvidane::testing::peers::free_tcp_port();
    child_.emplace(std::vector<std::string>{"mono", exe, std::to_string(port_), std::to_string(block_count)},
                   std::vector<std::string>{}, dir_.path + "/service.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (child_->output().find("ready ") != std::string::npos) {
        ready_ = true;
        return;
      }
      if (child_->wait(std::chrono::milliseconds(50))) break;
    }
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string output() const { return child_ ? child_->output() : std::string{}; }
  const std::string& dir() const { return dir_.path; }

 private:
  korvidane::testing::peers::TempDir dir_;
  std::optional<korvidane::testing::peers::Child> child_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace korvidane::wcf::testing
