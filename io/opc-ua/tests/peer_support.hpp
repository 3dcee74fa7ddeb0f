#pragma once
// The peer tests use the shared peer-process support under this namespace, and
// node-opcua's test server (tests/peers/opcua/server.js) started from it.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/peer_support.hpp"

namespace korvidane::io::opcua::test {
using namespace korvidane::testing::peers;

inline bool have_node_opcua() { return !node_modules_with("node-opcua").empty(); }

// node-opcua's server with the PKI folder `pki` (its own certificate and its
// own list of trusted clients); its log is printed when the test failed.
class NodeOpcuaServer {
 public:
  explicit NodeOpcuaServer(const std::string& pki, std::vector<std::string> extra = {},
                           std::chrono::seconds startup = std::chrono::seconds(90)) {
    std::vector<std::string> argv{"node", source_path("tests/peers/opcua/server.js"), "--pki", pki};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_.emplace(argv, std::vector<std::string>{}, dir_.path + "/server.log");
    auto deadline = std::chrono::steady_clock::now() + startup;
    while (std::chrono::steady_clock::now() < deadline) {
      auto out = child_->output();
      if (auto p = out.find("PORT "); p != std::string::npos && out.find('\n', p) != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi(out.substr(p + 5)));
        return;
      }
      if (child_->wait(std::chrono::milliseconds(50))) break;
    }
    ADD_FAILURE() << "node-opcua server did not start: " << child_->output();
  }
  ~NodeOpcuaServer() {
    if (::testing::Test::HasFailure() && child_) std::cerr << "--- node-opcua server log ---\n" << child_->output();
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return child_->output(); }
  void kill() {
    ::kill(child_->pid(), SIGKILL);
    child_->wait(std::chrono::seconds(5));
  }
  // Ends the server with an interrupt, killing it when it does not end in time.
  void stop() {
    child_->interrupt();
    if (!child_->wait(std::chrono::seconds(10))) kill();
  }
  // Adds a client certificate (DER file) to the server's trusted list.
  bool trust(const std::string& der_file) {
    child_->send_line("trust " + der_file);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (child_->output().find("TRUSTED") != std::string::npos) return true;
      child_->wait(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  TempDir dir_;
  std::optional<Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace korvidane::io::opcua::test

// The npm peers are installed from the lock file under tests/peers.
#define REQUIRE_NODE_OPCUA()                                                                                   \
  KV_REQUIRE_PEER(::korvidane::testing::peers::have_program("node"), "node is not installed: run scripts/setup"); \
  KV_REQUIRE_PEER(::korvidane::io::opcua::test::have_node_opcua(), ::korvidane::testing::peers::npm_missing("node-opcua"))
