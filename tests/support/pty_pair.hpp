#pragma once
// A serial line for tests: socat joins two pseudo-terminals, linked at two paths
// in a folder of the test's own, one for the transport and one for the device.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/process.hpp"

namespace korvidane::testing {

class PtyPair {
 public:
  // Starts socat with the ends linked at `dir`/ours and `dir`/device; with
  // `hex_log`, socat logs every chunk it moves (-x) to `dir`/socat.log.
  // ready() tells whether both ends appeared within five seconds.
  explicit PtyPair(const std::filesystem::path& dir, bool hex_log = false)
      : ours_((dir / "ours").string()), device_((dir / "device").string()), log_((dir / "socat.log").string()) {
    std::vector<std::string> argv{"/usr/bin/socat"};
    if (hex_log) argv.push_back("-x");
    argv.push_back("PTY,raw,echo=0,link=" + ours_);
    argv.push_back("PTY,raw,echo=0,link=" + device_);
    socat_.emplace(std::move(argv), hex_log ? log_ : std::string());
    for (int i = 0; i < 500 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  static bool available() { return program_exists("/usr/bin/socat"); }

  bool ready() const { return std::filesystem::exists(ours_) && std::filesystem::exists(device_); }
  const std::string& ours() const { return ours_; }
  const std::string& device() const { return device_; }
  const std::string& log() const { return log_; }

  // Ends socat: the line goes away for both ends.
  void stop() {
    if (socat_) socat_->stop();
  }

 private:
  std::string ours_;
  std::string device_;
  std::string log_;
  std::optional<PeerProcess> socat_;
};

}  // namespace korvidane::testing
