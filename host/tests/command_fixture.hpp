#pragma once
// A host with a real runtime store in a scratch folder, a fresh application
// state and a shell that keeps the events it is given and answers dialogs
// from a list, for calling command bodies by name on one io_context.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "host/app_state.hpp"
#include "host/command_table.hpp"
#include "host/runtime_store.hpp"
#include "host/shell/shell.hpp"
#include "plugin/host_context.hpp"
#include "tests/support/run.hpp"

namespace korvidane::host::testing {

class RecordingShell final : public Shell {
 public:
  explicit RecordingShell(boost::asio::io_context& io) : io_(io) {}

  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    events.emplace_back(std::string(event), nlohmann::json::parse(payload));
    return {};
  }
  boost::asio::awaitable<std::optional<std::vector<std::string>>> ask_paths(DialogRequest request) override {
    dialogs.push_back(request);
    std::optional<std::vector<std::string>> answer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    co_return answer;
  }
  boost::asio::any_io_executor runtime() override { return io_.get_executor(); }

  // The payloads of one event, in order.
  std::vector<nlohmann::json> payloads(std::string_view event) const {
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events)
      if (name == event) out.push_back(payload);
    return out;
  }

  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<DialogRequest> dialogs;
  std::deque<std::optional<std::vector<std::string>>> answers;  // nullopt: cancelled

 private:
  boost::asio::io_context& io_;
};

class CommandFixture : public ::testing::Test {
 protected:
  CommandFixture() {
    dir_ = std::filesystem::temp_directory_path() /
           ("kv-cmd-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    open_store();
    ctx.state = std::make_shared<AppState>();
    ctx.shell = &shell;
  }
  ~CommandFixture() override {
    io.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Opens the store folder again, as a restart does.
  void open_store() {
    auto store = RuntimeStore::open(dir_ / "runtime");
    if (!store) throw std::runtime_error(store.error().to_string());
    ctx.runtime = std::move(*store);
  }

  // Runs the command `name` to its answer, as the bridge sends it.
  CommandOutcome outcome(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    const CommandEntry* entry = table.find(name);
    if (entry == nullptr) throw std::runtime_error("no command " + std::string(name));
    if (entry->mode == CommandMode::Inline) return entry->inline_body(ctx, args);
    return korvidane::testing::run(io, entry->task_body(ctx, std::move(args)));
  }
  // The result's text (keys in the order written), or "error: <text>".
  std::string raw(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto r = outcome(name, std::move(args));
    return r ? *r : "error: " + r.error();
  }
  // The result as JSON (keys sorted), or the error text.
  std::expected<nlohmann::json, std::string> call(std::string_view name,
                                                  nlohmann::json args = nlohmann::json::object()) {
    auto r = outcome(name, std::move(args));
    if (!r) return std::unexpected(r.error());
    return nlohmann::json::parse(*r);
  }
  // The answer of a command that must succeed.
  nlohmann::json ok(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
    return r ? *r : nlohmann::json();
  }
  std::string error(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.has_value()) << name << " succeeded";
    return r ? std::string() : r.error();
  }

  // Lets spawned work run until `done()` holds or `limit` passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::filesystem::path runtime_dir() const { return dir_ / "runtime"; }
  std::filesystem::path scratch() const { return dir_; }

  boost::asio::io_context io;
  RecordingShell shell{io};
  HostContext ctx;
  CommandTable table = build_command_table();

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};

}  // namespace korvidane::host::testing
