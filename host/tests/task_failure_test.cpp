// A driver that throws, seen from the bridge: a real bridge over pipes with the
// host's command table and a registry that holds, beside the TCP transports, a
// driver made for this test. Its setting "throw" names the entry point that
// throws: "build" (the session build), "poll", "write", or "serve" (serving an
// outside client in server mode). Each time the status must go to Error with
// the text, the log must have the line, the bridge must go on answering,
// disconnect must return and the next connect must read values.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "core/io.hpp"
#include "core/message_log.hpp"
#include "core/registry.hpp"
#include "host/app_state.hpp"
#include "host/command_table.hpp"
#include "host/shell/bridge.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// ------------------------------------------------------------ the throwing driver

class FaultySession final : public core::ProtocolSession {
 public:
  FaultySession(core::CommPtr comm, std::string throw_at) : comm_(std::move(comm)), throw_at_(std::move(throw_at)) {}

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  // The session may have been built without a comm (build_session_direct passes a null one); it
  // then counts as ok.
  bool is_ok() const override { return comm_ == nullptr || comm_->is_ok(); }
  const core::PollStats& poll_stats() const override { return stats_; }

  // This is a coroutine, so the exception does not leave the call itself: it comes out where the
  // awaitable is awaited, in the task that polls. Otherwise the values count 1, 2, 3, so each poll
  // yields a new one.
  asio::awaitable<std::vector<core::PollValue>> poll() override {
    if (throw_at_ == "poll") throw std::runtime_error("poll broke");
    co_return std::vector<core::PollValue>{core::PollValue::good("a", core::JsonValue(++count_))};
  }
  // The items are not looked at: a write either throws or reports success.
  asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem>) override {
    if (throw_at_ == "write") throw std::runtime_error("write broke");
    co_return std::expected<void, core::IoError>{};
  }

 private:
  core::CommPtr comm_;
  std::string throw_at_;
  std::int64_t count_ = 0;
  core::PollStats stats_;
};

class FaultyServer final : public core::ServerHandler {
 public:
  explicit FaultyServer(std::string throw_at) : throw_at_(std::move(throw_at)) {}

  // Throws only for a client that is not internal, so a server set to "serve" can still start and
  // serve its internal side. Without the throw it reads and drops data until an error or the end
  // of the stream (0 bytes).
  asio::awaitable<void> serve_client(core::CommPtr comm, bool internal) override {
    if (!internal && throw_at_ == "serve") throw std::runtime_error("serve broke");
    std::array<std::uint8_t, 64> chunk{};
    for (;;) {
      auto n = co_await comm->read(chunk);
      if (!n || *n == 0) co_return;
    }
  }
  std::vector<core::PollValue> poll() override { return {}; }
  std::expected<void, core::IoError> write(std::string_view, const core::JsonValue&) override { return {}; }

 private:
  std::string throw_at_;
};

class FaultyFactory final : public core::IoFactory {
 public:
  // The name "Faulty" has to match ioName in faulty_config() and appears in the log line the first
  // test expects. Both comm types are listed because the tests connect in client and in server
  // mode.
  FaultyFactory()
      : core::IoFactory(core::IoDescriptor{"Faulty",
                                           core::EIoSystemType::Other,
                                           "io.faulty.settings",
                                           core::ECommType::TcpClient,
                                           {core::ECommType::TcpClient, core::ECommType::TcpServer},
                                           false,
                                           true}) {}

  asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session_direct(
      const core::SessionConfig& config) const override {
    // Goes through build_session(), so that "build" throws on this path as well.
    co_return co_await build_session(nullptr, config);
  }
  asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override {
    // Without the setting the text is empty and matches no entry point, so the driver works
    // normally. expect_recovery() relies on that for its second connect.
    const std::string throw_at = config.setting_str("throw", "");
    if (throw_at == "build") throw std::runtime_error("build broke");
    co_return std::make_unique<FaultySession>(std::move(comm), throw_at);
  }
  // The setting is only stored here. "serve" throws later, when an outside client is served, so
  // the server itself comes up and listens.
  std::expected<core::ServerHandlerPtr, core::IoError> build_server(
      const core::SessionConfig& config, std::shared_ptr<core::ServerState>) const override {
    return std::make_shared<FaultyServer>(config.setting_str("throw", ""));
  }
};

std::shared_ptr<const core::Registry> faulty_registry() {
  auto r = std::make_shared<core::Registry>();
  r->add_comm(std::make_unique<comm::tcp::CommTcpClientFactory>());
  r->add_comm(std::make_unique<comm::tcp::CommTcpServerFactory>());
  r->add_io(std::make_unique<FaultyFactory>());
  return r;
}

// ------------------------------------------------------------ a bridge over pipes

bool write_all(int fd, std::string_view data) {
  // A pipe may take only part of the data: if 10 of 25 bytes go out, the loop carries on with the
  // other 15. An interrupted call is repeated; another error, or 0 bytes written, gives false.
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// Runs a Bridge on its own thread between two pipes. send() writes a command line into the first;
// a reader thread collects each line the bridge writes to the second in lines_, and the waiting
// methods search those. The lines are kept for the life of the host, so an index into them stays
// valid as a starting point.
class BridgeHost {
 public:
  BridgeHost() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    in_read_ = in[0];
    in_write_ = in[1];
    out_read_ = out[0];
    out_write_ = out[1];
    bridge_ = std::make_unique<Bridge>(in_read_, out_write_, 2);
    ctx.state = std::make_shared<AppState>();
    ctx.registry = faulty_registry();
    // The bridge is also the shell of the context. All of ctx has to be filled in before the
    // server thread starts, since that thread hands it to serve() at once.
    ctx.shell = bridge_.get();
    server_ = std::thread([this] { bridge_->serve(table_, ctx); });
    // Threads start in the constructor's body, when every member exists: the reader uses mutex_,
    // cv_ and lines_, which are declared after it.
    reader_ = std::thread([this] { read_output(); });
  }
  // A bridge that does not end after its input has ended still runs a command
  // that never answers: the test has failed, and the process cannot join it.
  ~BridgeHost() {
    ::close(in_write_);
    std::mutex m;
    std::condition_variable cv;
    bool joined = false;
    // A thread's join has no time limit, so a second thread watches it. If the bridge ends before
    // the watcher begins to wait, the predicate is already true and it returns at once.
    std::thread watch([&] {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, 20s, [&] { return joined; })) {
        std::fprintf(stderr, "FAILED: the bridge did not end within 20 s after the end of its input\n");
        std::fflush(stderr);
        // Ends the process without running destructors or exit handlers, because the server thread
        // may still be using the objects they would destroy.
        std::_Exit(1);
      }
    });
    server_.join();
    {
      // Set under the lock, so the change cannot slip in between the watcher's check and its sleep
      // and be missed.
      std::lock_guard lock(m);
      joined = true;
    }
    cv.notify_all();
    watch.join();
    ::close(out_write_);
    // The write end is closed only after the bridge has ended, as the bridge may write until then.
    // With it gone, read() returns 0 once the pipe is drained, and the reader's loop ends.
    reader_.join();
    ::close(out_read_);
    ::close(in_read_);
  }

  // Sends a command; returns its id.
  int send(const std::string& cmd, json args = json::object()) {
    const int id = next_id_++;
    // A command is one line: dump() without indentation puts no line break into the text, so the
    // added one marks its end.
    write_all(in_write_, json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n");
    return id;
  }
  // The answer to `id`, or a failure saying what was waited for.
  json answer(int id, const std::string& what, std::chrono::milliseconds limit = 10s) {
    // The predicate copies the matching line out while the lock is held. The search starts at the
    // first line, so an answer that came before the call is found too. After a timeout the result
    // stays null, and checks such as ["ok"] == true fail on it.
    json found;
    wait_line([&](const json& m) { return m.contains("id") && m["id"] == id ? (found = m, true) : false; },
              "the answer to " + what, limit);
    return found;
  }
  json call(const std::string& cmd, json args = json::object()) { return answer(send(cmd, std::move(args)), cmd); }

  // Waits for an event line satisfying `pred` after line `from`; returns the index after it.
  std::size_t wait_event(const std::string& event, const std::function<bool(const json&)>& pred,
                         const std::string& what, std::size_t from = 0, std::chrono::milliseconds limit = 10s) {
    // The event name is compared first, so `pred` sees only payloads of that event. Answers have
    // no "event", read as "" and are passed over.
    return wait_line([&](const json& m) { return m.value("event", "") == event && pred(m["payload"]); }, what, limit,
                     from);
  }

  std::vector<std::string> app_log() {
    std::vector<std::string> out;
    ctx.state->app_log.with([&](LogStore& log) {
      for (const auto& e : log.app_log.entries()) out.push_back(e.rawText);
    });
    return out;
  }
  // Taken as `from` for a later wait, this count leaves out the events that have already arrived.
  std::size_t lines() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  HostContext ctx;

 private:
  // Returns the index after the match: a match at index 7 gives 8, so the next wait can start
  // behind it. On a timeout it records a failure and returns 0, and the test goes on. `pred` runs
  // with mutex_ held and must not call lines() or a waiting method.
  std::size_t wait_line(const std::function<bool(const json&)>& pred, const std::string& what,
                        std::chrono::milliseconds limit, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::size_t at = 0;
    // Each wake-up searches again from `from`, so it does not matter whether a line came before
    // the wait or how many came at once.
    const bool seen = cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (pred(lines_[i])) return at = i + 1, true;
      return false;
    });
    if (!seen) ADD_FAILURE() << "waited " << limit.count() << " ms for " << what;
    return at;
  }
  void read_output() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t r = ::read(out_read_, chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(r));
      std::size_t start = 0;
      // One read can hold several lines and end inside another. Complete lines are stored and
      // start moves past them; the unfinished rest stays in buffer until the next read completes
      // it.
      for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::lock_guard lock(mutex_);
        lines_.push_back(json::parse(buffer.substr(start, nl - start)));
        cv_.notify_all();
      }
      buffer.erase(0, start);
    }
  }

  int in_read_ = -1, in_write_ = -1, out_read_ = -1, out_write_ = -1;
  CommandTable table_ = build_command_table();
  std::unique_ptr<Bridge> bridge_;
  std::thread server_, reader_;
  int next_id_ = 1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> lines_;
};

// ------------------------------------------------------------ the tests

std::uint16_t free_port() {
  // Port 0 lets the system choose a free port. The acceptor closes on return, which frees the
  // number for the server under test.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// `throw_at` names the entry point that throws, and "" none. The one variable is called "a", as in
// FaultySession::poll() and has_value_a(), and is writable, which the "write" case needs.
json faulty_config(const std::string& comm_type, json connection, const std::string& throw_at) {
  return json{{"ioName", "Faulty"},
              {"commType", comm_type},
              {"connection", std::move(connection)},
              {"pollPeriodMs", 20},
              {"settings", {{"throw", throw_at}}},
              {"variables", json::array({{{"name", "a"}, {"typeName", "Int32"}, {"sizeInBits", 32}, {"write", true}}})}};
}

// Asks for ok as well as the name, so an "a" that is reported as bad does not count as a value
// read.
bool has_value_a(const json& payload) {
  for (const auto& v : payload)
    if (v.value("name", "") == "a" && v.value("ok", false)) return true;
  return false;
}

// What ends the task comes to the status and the log; the host goes on.
void expect_recovery(BridgeHost& host, std::size_t from) {
  EXPECT_EQ(host.call("connection_status")["ok"], true) << "the bridge answers after the failure";
  EXPECT_EQ(host.answer(host.send("disconnect"), "disconnect after the failure")["result"]["state"], "Disconnected");
  // Counted after the disconnect has been answered, so that values the failed connection sent
  // earlier are not taken for values of the next one.
  const std::size_t after = host.lines();
  auto next = host.call("connect", {{"config", faulty_config("TcpClient", json::object(), "")}});
  EXPECT_EQ(next["ok"], true) << next.dump();
  host.wait_event("values", has_value_a, "values from the next connect", std::max(after, from));
  EXPECT_EQ(host.call("disconnect")["result"]["state"], "Disconnected");
}

TEST(TaskFailure, ClientModeEntryPointsThatThrow) {
  struct Case {
    const char* throw_at;
    const char* what;
  } cases[] = {{"build", "build broke"}, {"poll", "poll broke"}, {"write", "write broke"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.throw_at);
    // Each case gets its own host, so an Error event or a log line of the previous case cannot
    // satisfy this one.
    BridgeHost host;
    // The connect is answered ok even for "build": the exception shows up afterwards, as a state
    // event.
    auto started = host.call("connect", {{"config", faulty_config("TcpClient", json::object(), c.throw_at)}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    std::size_t from = 0;
    // The write must meet a session that is already running, so values are awaited first. The
    // command itself is answered ok; the driver's exception arrives as an event behind `from`.
    if (std::string(c.throw_at) == "write") {
      from = host.wait_event("values", has_value_a, "values before the write");
      EXPECT_EQ(host.call("write", {{"request", {{"name", "a"}, {"value", 5}}}})["ok"], true);
    }
    const std::size_t failed = host.wait_event(
        "connection-state",
        [&](const json& p) { return p["state"] == "Error" && p["detail"].get<std::string>().ends_with(c.what); },
        fmt::format("the status Error with \"{}\"", c.what), from);
    // The log is read once, without waiting, so the line must be there by the time the Error event
    // has been seen.
    const auto log = host.app_log();
    bool logged = false;
    for (const auto& line : log)
      logged |= line.ends_with(fmt::format(" IO: CommunicationDown — connection task of Faulty ended by an exception: "
                                           "runtime error: {}",
                                           c.what));
    EXPECT_TRUE(logged) << fmt::format("{}", fmt::join(log, "\n"));
    expect_recovery(host, failed);
  }
}

// Here the exception comes from the task of one client, not from the connection's own. Status and
// message log must both show it, and the client must no longer be counted.
TEST(TaskFailure, ServerClientThatThrowsIsReleased) {
  BridgeHost host;
  const std::uint16_t port = free_port();
  auto started = host.call("connect", {{"config", faulty_config("TcpServer", {{"port", port}}, "serve")}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  // Waited for as exact text before the client connects, since a connection attempt made before
  // the server listens would be refused.
  const std::string listening = fmt::format("Listening on :{} (0 clients)", port);
  host.wait_event(
      "connection-state", [&](const json& p) { return p["detail"] == listening; }, "the server listening");
  auto server = host.ctx.state->server_handle.get();
  ASSERT_NE(server, nullptr);

  asio::io_context io;
  asio::ip::tcp::socket client(io);
  // Connecting is enough: the handler throws before its first read, so no data is sent. The socket
  // stays open to the end of the test, so the count of 0 clients below comes from the server
  // letting go and not from the client hanging up.
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string text = fmt::format("client task on :{} ended by an exception: runtime error: serve broke", port);
  const std::size_t failed = host.wait_event(
      "connection-state", [&](const json& p) { return p["state"] == "Error" && p["detail"] == text; },
      "the status Error with the client task's exception");
  bool logged = false;
  for (const auto& m : server->messages().messages())
    logged |= m.level == core::ConnectionLogLevel::Error && m.text == text;
  EXPECT_TRUE(logged) << "the server's message log has the line";
  EXPECT_EQ(server->connected_clients(), 0u);
  // The next connect is in client mode, so this also shows that the host can leave server mode
  // after the failure.
  expect_recovery(host, failed);
}

}  // namespace
}  // namespace korvidane::host
