#pragma once
// Runs one of the Mono peers built into build/peers/tessel.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/peer_support.hpp"

namespace korvidane::wcf::testing {

// The path of a peer program built into build/peers/tessel.
inline std::string mono_peer_path(const std::string& exe) {
  const char* bin = std::getenv("KV_BINARY_DIR");
  return std::string(bin ? bin : "build") + "/peers/tessel/" + exe;
}

// What this machine lacks to run the peer program `exe`, or empty.
inline std::string mono_peer_missing(const std::string& exe) {
  if (!korvidane::testing::peers::have_program("mono")) return "mono is not installed: run scripts/setup";
  const auto path = mono_peer_path(exe);
  if (!std::filesystem::exists(path))
    return path + " was not built: Mono's C# compiler (mcs) is missing, run scripts/setup and build again";
  return {};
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
// KV_REQUIRE_MONO_SERVICE ends a test unless it became ready.
class MonoTesselService {
 public:
  explicit MonoTesselService(int block_count = 0) : missing_(mono_peer_missing("TesselService.exe")) {
    if (!missing_.empty()) return;
    port_ = korvidane::testing::peers::free_tcp_port();
    child_.emplace(std::vector<std::string>{"mono", mono_peer_path("TesselService.exe"), std::to_string(port_),
                                            std::to_string(block_count)},
                   std::vector<std::string>{}, dir_.path + "/service.log");
    // It prints "ready <port>" once its host listens.
    ready_ = child_->wait_line("ready ", std::chrono::seconds(60)).has_value();
  }
  // What this machine lacks for the service, or empty.
  const std::string& missing() const { return missing_; }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string output() const { return child_ ? child_->output() : std::string{}; }
  const std::string& dir() const { return dir_.path; }

 private:
  korvidane::testing::peers::TempDir dir_;
  std::string missing_;
  std::optional<korvidane::testing::peers::Child> child_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace korvidane::wcf::testing

// Ends the test unless `service` is ready: no Mono is a missing peer
// (KV_REQUIRE_PEER), a service that did not start fails with its log.
#define KV_REQUIRE_MONO_SERVICE(service)                                                         \
  if (!(service).missing().empty()) {                                                            \
    KV_REQUIRE_PEER(false, (service).missing());                                                 \
  } else                                                                                         \
    ASSERT_TRUE((service).ready()) << "the Mono Tessel service did not become ready:\n"          \
                                   << ::korvidane::testing::peers::tail((service).output())
