// The road of a live connection end to end, with a small register device made
// for these tests: a python3 peer (client mode) or outside TCP clients
// (server mode) on loopback, the real TCP transports, the connection task, the
// session engine and the live-session command bodies.
//
// The device speaks lines: "READ" answers "a=1;b=2", "SET name value" answers
// "OK".

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "comm/ws/comm_ws.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "core/memory_view.hpp"
#include "core/registry.hpp"
#include "core/served_hint.hpp"
#include "core/write_queue.hpp"
#include "host/app_state.hpp"
#include "host/command_table.hpp"
#include "host/connection_store.hpp"
#include "host/live/host_sink.hpp"
#include "host/live/publisher.hpp"
#include "host/live/session_control.hpp"
#include "host/secret_box.hpp"
#include "host/shell/client_loops.hpp"
#include "host/shell/shell.hpp"
#include "plugin/host_context.hpp"
#include "tests/support/file_handles.hpp"
#include "tests/support/process.hpp"

namespace asio = boost::asio;
using namespace korvidane;
using namespace std::chrono_literals;

namespace {

// ------------------------------------------------------------ test shell

class TestShell final : public host::Shell {
 public:
  // Runs on whichever thread publishes, while the test thread waits. The payload is parsed before
  // it is stored, so text that is not valid JSON throws here. Both lists grow under one lock, so
  // the same index names the same event in each.
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), nlohmann::json::parse(payload));
    texts_.emplace_back(payload);
    cv_.notify_all();
    return {};
  }
  // No dialog exists in a test, so a command that asks for paths gets nullopt at once instead of
  // waiting for a user.
  asio::awaitable<std::optional<std::vector<std::string>>> ask_paths(host::DialogRequest) override {
    co_return std::nullopt;
  }
  // Session coroutines run on these two threads, apart from the test thread. That is why a test
  // may block on a future without stopping the work it waits for.
  asio::any_io_executor runtime() override { return pool_.get_executor(); }
  // Accepted clients are served on loops of their own, as in the program.
  host::ClientLoops* client_loops() override { return &loops_; }

  // Waits until an event `name` satisfying `pred` arrived at or after index `from`; returns its index.
  template <class Pred>
  std::optional<std::size_t> wait_for(const std::string& name, Pred pred, std::size_t from = 0,
                                      std::chrono::milliseconds limit = 10s) {
    // The lock is held while `pred` runs, so a predicate must not call back into this shell: the
    // mutex is not recursive.
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    // The condition is checked once before the first sleep, so an event that came before the call
    // is found too. Every wake-up scans again from `from`; on a time-out `found` stays empty.
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i)
        if (events_[i].first == name && pred(events_[i].second)) return found = i, true;
      return false;
    });
    return found;
  }
  // An empty `detail` matches any detail. The search includes the event at `from`, so passing the
  // index of an earlier hit proves order: the wanted state came at or after it.
  std::optional<std::size_t> wait_state(const std::string& state, const std::string& detail, std::size_t from = 0,
                                        std::chrono::milliseconds limit = 10s) {
    return wait_for(
        "connection-state",
        [&](const nlohmann::json& p) { return p["state"] == state && (detail.empty() || p["detail"] == detail); }, from,
        limit);
  }
  // Gives a copy, so a test can walk the events without the lock while other threads go on
  // emitting.
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Doubles as a mark: the count now is the index the next event will get, so a later search from
  // it skips all that came before.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // The payload of the last event, as the shell was given it.
  std::string last_text() {
    // Parsing loses the order of keys and the spelling of numbers. Tests that check the exact
    // bytes need this raw text.
    std::lock_guard lock(mutex_);
    return texts_.empty() ? std::string() : texts_.back();
  }

 private:
  asio::thread_pool pool_{2};
  host::ClientLoops loops_{2};
  std::mutex mutex_;
  std::condition_variable cv_;
  // Same events in two forms: parsed here for predicates and comparisons, and as raw text in
  // texts_ for byte checks.
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::string> texts_;
};

// ------------------------------------------------------------ register device driver

asio::awaitable<std::expected<std::string, core::IoError>> read_line(core::Comm& comm, std::string& buffer) {
  // Whatever follows the newline stays in `buffer` for the next call, so a link needs one buffer
  // for its whole life. With "OK\na=1" buffered, this call gives "OK" and leaves "a=1", to be
  // completed by a later read.
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      co_return line;
    }
    std::array<std::uint8_t, 256> chunk{};
    auto n = co_await comm.read(chunk);
    if (!n) co_return std::unexpected(core::IoError(n.error()));
    // A read of zero bytes is the end of the stream. Without this error the loop would go round
    // forever on a closed link.
    if (*n == 0) co_return std::unexpected(core::IoError::other("connection closed"));
    buffer.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

// The text is copied into the coroutine's own frame, so the span given to write() stays valid
// across the wait. `line` itself is a reference: await the call in the same expression when
// passing a temporary, as the callers here do.
asio::awaitable<std::expected<void, core::IoError>> send_line(core::Comm& comm, const std::string& line) {
  std::string text = line + "\n";
  auto r = co_await comm.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!r) co_return std::unexpected(core::IoError(r.error()));
  co_return std::expected<void, core::IoError>{};
}

// "a=1;b=2" gives {a: 1, b: 2}. An item without '=' is skipped, a name given twice keeps its last
// value, and a value that does not start with a number makes std::stoll throw.
std::map<std::string, std::int64_t> parse_registers(const std::string& line) {
  std::map<std::string, std::int64_t> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    auto end = line.find(';', pos);
    if (end == std::string::npos) end = line.size();
    auto item = line.substr(pos, end - pos);
    auto eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = std::stoll(item.substr(eq + 1));
    // At the last item `end` is the line's size, so this steps one past it and ends the loop. For
    // "a=1;b=2" pos goes 0, 4, 8.
    pos = end + 1;
  }
  return out;
}

// The client side of the line protocol. Each request waits for its reply before the next is sent,
// all through one comm_ and one buffer_. poll() fills regs_, and the block and memory views are
// built from it, so a written value shows in them after the next successful poll.
class RegSession final : public core::ProtocolSession {
 public:
  RegSession(core::CommPtr comm, std::vector<core::VariableDef> vars)
      : comm_(std::move(comm)), vars_(std::move(vars)) {}

  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  bool is_ok() const override { return comm_->is_ok(); }
  const core::PollStats& poll_stats() const override { return stats_; }

  // One READ serves all variables, and the result has one entry for each, in the order of vars_.
  // If the exchange fails, each entry is bad with the same reason, and regs_ keeps the last good
  // reading.
  asio::awaitable<std::vector<core::PollValue>> poll() override {
    std::vector<core::PollValue> out;
    auto started = std::chrono::steady_clock::now();
    // (No co_await inside ?: — g++ 12 miscompiles it.)
    std::expected<std::string, core::IoError> line = std::unexpected(core::IoError::other("not sent"));
    auto sent = co_await send_line(*comm_, "READ");
    if (sent)
      line = co_await read_line(*comm_, buffer_);
    else
      line = std::unexpected(sent.error());
    // The time covers sending the request and receiving the reply. Failed cycles are reported too,
    // with the flag false.
    stats_.advance_read(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
                        line.has_value());
    if (!line) {
      for (const auto& v : vars_) out.push_back(core::PollValue::bad(v.name, line.error().display()));
      co_return out;
    }
    // The whole map is replaced, not merged, so a register the device no longer names turns into
    // "no such register" instead of keeping an old value.
    regs_ = parse_registers(*line);
    for (const auto& v : vars_) {
      auto it = regs_.find(v.name);
      if (it == regs_.end())
        out.push_back(core::PollValue::bad(v.name, "no such register"));
      else
        out.push_back(core::PollValue::good(v.name, core::JsonValue(it->second)));
    }
    co_return out;
  }

  // Writes go out one by one in the given order and stop at the first failure: earlier items are
  // already on the device, later ones were not sent.
  asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem> items) override {
    for (const auto& item : items) {
      // Checked before anything of this item is sent, so the link stays in step and usable. The
      // text value "x" in the client test ends here as "not an integer".
      if (!item.value.is_number_integer()) co_return std::unexpected(core::IoError::other("not an integer"));
      auto r = co_await set(item.name, item.value.get<std::int64_t>());
      if (!r) co_return r;
    }
    co_return std::expected<void, core::IoError>{};
  }

  // Describes the single READ as one block with two bytes for each variable: a and b give a length
  // of 4. It counts as ok once a reply has brought registers.
  std::vector<core::PollRequestBlock> poll_blocks() const override {
    core::PollRequestBlock block;
    block.key = "R";
    block.offset = 0;
    block.length = 2 * vars_.size();
    block.ok = !regs_.empty();
    return {block};
  }

  // One area "R": every variable as a big-endian 16-bit register.
  std::vector<core::MemoryArea> memory_blocks() const override {
    core::MemoryArea area;
    area.key = "R";
    core::MemoryBlock block;
    for (const auto& v : vars_) {
      auto it = regs_.find(v.name);
      // Keeps the low 16 bits, and a register not read yet shows as 0. 300 is 0x012C and gives the
      // bytes 0x01, 0x2C; -1 gives 0xFF, 0xFF.
      const auto value = static_cast<std::uint16_t>(it == regs_.end() ? 0 : it->second);
      block.bytes.push_back(static_cast<std::uint8_t>(value >> 8));
      block.bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    area.blocks.push_back(block);
    return {area};
  }

  // The reverse of memory_blocks(): offset / 2 picks the variable by its place in vars_. Exactly
  // one whole register in area 0 is accepted, so an odd offset or any length but 2 is refused
  // before it reaches the device.
  asio::awaitable<std::expected<void, core::IoError>> write_memory(std::uint64_t area, std::uint64_t offset,
                                                                   std::vector<std::uint8_t> bytes) override {
    if (area != 0 || offset % 2 != 0 || bytes.size() != 2 || offset / 2 >= vars_.size())
      co_return std::unexpected(core::IoError::other("memory write outside the registers"));
    // High byte first: 0x01, 0x2C becomes (1 << 8) | 44 = 300. The result lies between 0 and
    // 65535, so the device gets an unsigned number.
    co_return co_await set(vars_[offset / 2].name, (bytes[0] << 8) | bytes[1]);
  }

 private:
  // Shared by value writes and memory writes. The reply must be read here even though only "OK" is
  // wanted: left in the stream, it would be taken for the answer to the next READ.
  asio::awaitable<std::expected<void, core::IoError>> set(const std::string& name, std::int64_t value) {
    auto sent = co_await send_line(*comm_, fmt::format("SET {} {}", name, value));
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await read_line(*comm_, buffer_);
    if (!reply) co_return std::unexpected(reply.error());
    // Any other reply becomes the error text as it stands, so the device's own words reach the
    // caller.
    if (*reply != "OK") co_return std::unexpected(core::IoError::other(*reply));
    co_return std::expected<void, core::IoError>{};
  }

  core::CommPtr comm_;
  std::vector<core::VariableDef> vars_;
  // Bytes received after the last complete line. poll() and set() have to share it, since either
  // may read the start of what the other needs.
  std::string buffer_;
  std::map<std::string, std::int64_t> regs_;
  core::PollStats stats_;
};

// The simulated device of server mode. One object serves all clients at the same time, so the
// registers are shared under mutex_, while each client's line buffer lives in its own coroutine.
class RegServer final : public core::ServerHandler {
 public:
  explicit RegServer(std::shared_ptr<core::ServerState> state) : state_(std::move(state)) {}

  // Serves one client until its link fails or closes. `internal` marks a client that is left out
  // of the read count and the request log and is answered even while replies are switched off.
  asio::awaitable<void> serve_client(core::CommPtr comm, bool internal) override {
    std::string buffer;
    for (;;) {
      auto line = co_await read_line(*comm, buffer);
      if (!line) co_return;
      std::string reply;
      if (*line == "READ") {
        // The guard ends with this branch, before the reply is sent. Holding a std::mutex across a
        // co_await would block other clients and could unlock it on a different thread.
        std::lock_guard lock(mutex_);
        reply = fmt::format("a={};b={}", regs_["a"], regs_["b"]);
        if (!internal) state_->count_ext_read();
      } else if (line->rfind("SET ", 0) == 0) {
        // Looks for the space after the name, starting past "SET ". In "SET b 7" it is at 5, so
        // the name is the one character from 4 and the value starts at 6.
        auto sp = line->find(' ', 4);
        std::lock_guard lock(mutex_);
        regs_[line->substr(4, sp - 4)] = std::stoll(line->substr(sp + 1));
        reply = "OK";
      } else {
        reply = "ERR";
      }
      // Logged before the check for replies, so a request that gets no answer still has its row.
      // The first four characters name it: "READ", or "SET " with its space.
      if (!internal) state_->push_log({{"Function", line->substr(0, 4)}, {"Client", "ext"}});
      // With replies off the request has already taken effect, a SET included; just the answer is
      // withheld.
      if (!state_->replies_enabled() && !internal) continue;
      if (!co_await send_line(*comm, reply)) co_return;
    }
  }
  // Gives no values, and write() below reports success without storing anything. The registers
  // change through SET lines handled in serve_client().
  std::vector<core::PollValue> poll() override { return {}; }
  std::expected<void, core::IoError> write(std::string_view, const core::JsonValue&) override { return {}; }

 private:
  std::shared_ptr<core::ServerState> state_;
  std::mutex mutex_;
  std::map<std::string, std::int64_t> regs_{{"a", 10}, {"b", 20}};
};

class RegFactory final : public core::IoFactory {
 public:
  // "TestRegs" is the name a PollConfig must carry to get this driver. The list holds the
  // transports the tests run it over: TCP as client and as server, and WebSocket as server.
  RegFactory()
      : core::IoFactory(core::IoDescriptor{"TestRegs",
                                           core::EIoSystemType::Other,
                                           "io.testregs.settings",
                                           core::ECommType::TcpClient,
                                           {core::ECommType::TcpClient, core::ECommType::TcpServer,
                                            core::ECommType::WsServer}}) {}

  // Copies the variables out of the config, so the session does not depend on it afterwards, and
  // hands the link over to the session.
  asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override {
    std::vector<core::VariableDef> vars;
    for (const auto& v : config.variables)
      vars.push_back(core::VariableDef{v.name, v.type_name, v.size_in_bits, v.write, v.comment, v.parameters});
    co_return std::make_unique<RegSession>(std::move(comm), std::move(vars));
  }
  std::expected<core::ServerHandlerPtr, core::IoError> build_server(
      const core::SessionConfig&, std::shared_ptr<core::ServerState> state) const override {
    return std::make_shared<RegServer>(std::move(state));
  }
};

// The transport factories are the real ones; the driver alone is made for the tests. A name not
// added here, such as "NoSuchDriver", leads to the unknown I/O system error one test waits for.
std::shared_ptr<const core::Registry> test_registry() {
  auto r = std::make_shared<core::Registry>();
  r->add_comm(std::make_unique<comm::tcp::CommTcpClientFactory>());
  r->add_comm(std::make_unique<comm::tcp::CommTcpServerFactory>());
  r->add_comm(std::make_unique<comm::ws::CommWsServerFactory>());
  r->add_io(std::make_unique<RegFactory>());
  return r;
}

// ------------------------------------------------------------ the python3 device

const char* kDevice = R"PY(
import socket, sys
regs = {"a": 1, "b": 2}
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(1)
srv.settimeout(60)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
conn.settimeout(60)
buf = b""
while True:
    data = conn.recv(4096)
    if not data:
        break
    buf += data
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        words = line.decode().split()
        if words[0] == "READ":
            conn.sendall((";".join(f"{k}={v}" for k, v in regs.items()) + "\n").encode())
        elif words[0] == "SET":
            regs[words[1]] = int(words[2])
            print("SET", words[1], words[2], flush=True)
            conn.sendall(b"OK\n")
)PY";

// Runs the script as a child process and reads its output through a pipe. The script accepts one
// connection and ends when that closes, so each test needs a Device of its own. `port` stays 0 if
// Python did not start, which tests check first.
struct Device {
  FILE* pipe = nullptr;
  int port = 0;
  std::filesystem::path script;

  Device() {
    // The process id keeps test programs running side by side apart. Two Devices alive in one
    // process would share this file.
    script = std::filesystem::temp_directory_path() / fmt::format("kv_regdev_{}.py", ::getpid());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(script) << kDevice;
    pipe = ::popen(fmt::format("/usr/bin/python3 -u {}", script.string()).c_str(), "r");
    char line[64] = {};
    // The device binds port 0, so the system picks a free one, and prints it after listen(). Once
    // this line has been read, a connect cannot come too early.
    if (pipe && std::fgets(line, sizeof line, pipe)) port = std::atoi(line);
  }
  // The next line the device printed (its SET log).
  std::string next_line() {
    // Blocks until the device prints a line or exits, and gives an empty string at the end of its
    // output. The device prints a SET before it answers OK.
    char line[256] = {};
    if (!std::fgets(line, sizeof line, pipe)) return {};
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  ~Device() {
    // pclose() waits for the process to exit, so the session should be disconnected before the
    // Device goes out of scope.
    if (pipe) ::pclose(pipe);  // the device ends when the session closes its socket
    std::filesystem::remove(script);
  }
};

// ------------------------------------------------------------ fixture

class LiveSession : public ::testing::Test {
 protected:
  // Gives each test a fresh state, registry, store and command table, built the way the commands
  // expect to find them in ctx.
  void SetUp() override {
    ctx.state = std::make_shared<host::AppState>();
    ctx.registry = test_registry();
    ctx.shell = &shell;
    // The process id separates programs running side by side, the counter separates the tests of
    // one program. The secret key file and the connections both live below this directory.
    dir = std::filesystem::temp_directory_path() / fmt::format("kv_live_{}_{}", ::getpid(), counter++);
    std::filesystem::create_directories(dir / "connections");
    auto secrets = std::make_shared<host::SecretBox>(dir / "key");
    auto store = host::ConnectionStore::open(dir / "connections", ctx.registry, secrets);
    ASSERT_TRUE(store);
    ctx.connections = std::shared_ptr<host::ConnectionStore>(std::move(*store));
    table = std::make_unique<host::CommandTable>(host::build_command_table());
  }
  // Ends the session first, so no task is still using ctx or the directory when they go. Tests
  // that have disconnected themselves do it a second time here.
  void TearDown() override {
    run_task("disconnect", nlohmann::json::object());
    std::filesystem::remove_all(dir);
  }

  // Runs a command to its end and gives its outcome. An inline body runs on the test thread; a
  // task body runs on the shell's pool while this thread waits, and an exception it throws comes
  // out of get().
  host::CommandOutcome run_task(const std::string& name, nlohmann::json args) {
    const auto* entry = table->find(name);
    if (entry == nullptr) return std::unexpected("no command " + name);
    if (entry->mode == host::CommandMode::Inline) return entry->inline_body(ctx, args);
    // A copy that stays alive until get() returns. If the body is a coroutine lambda, its frame
    // refers to the callable object, which must outlive the run.
    auto body = entry->task_body;
    return asio::co_spawn(shell.runtime(), body(ctx, std::move(args)), asio::use_future).get();
  }

  // Starts a session with two Int16 variables and a 30 ms poll period. It returns the immediate
  // answer, not the result of connecting, which arrives later as events. A refusal fails the test
  // and gives a default status.
  core::ConnectionStatus start(core::ECommType type, nlohmann::json connection) {
    core::PollConfig config;
    config.io_name = "TestRegs";
    config.comm_type = type;
    config.connection = std::move(connection);
    config.poll_period_ms = 30;
    config.variables = {core::VariableDef{"a", "Int16", 16, true, "", {}},
                        core::VariableDef{"b", "Int16", 16, true, "", {}}};
    auto started = asio::co_spawn(shell.runtime(), host::start_session(ctx, config), asio::use_future).get();
    EXPECT_TRUE(started.has_value());
    return started.value_or(core::ConnectionStatus{});
  }

  // Copies the texts out inside with(), so the caller can search them while the session goes on
  // logging.
  std::vector<std::string> app_log() {
    std::vector<std::string> out;
    ctx.state->app_log.with([&](host::LogStore& log) {
      for (const auto& e : log.app_log.entries()) out.push_back(e.rawText);
    });
    return out;
  }
  bool app_log_has(const std::string& needle) {
    for (const auto& line : app_log())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }

  // Static because GoogleTest makes a new fixture object for each test; a plain member would start
  // at 0 every time and the directories would collide.
  static inline int counter = 0;
  std::filesystem::path dir;
  // Declared before ctx, which holds its address. Members are destroyed in reverse order, so the
  // shell outlives ctx.
  TestShell shell;
  host::HostContext ctx;
  std::unique_ptr<host::CommandTable> table;
};

// Makes a predicate for "values" events. A payload may hold several variables, so any entry will
// do, but it must be ok. Name and value are captured by copy because the predicate outlives the
// call.
auto values_with(const std::string& name, std::int64_t value) {
  return [=](const nlohmann::json& payload) {
    for (const auto& u : payload)
      if (u["name"] == name && u["ok"] == true && u["value"] == value) return true;
    return false;
  };
}

TEST_F(LiveSession, ClientRoadFromConnectToDisconnect) {
  Device device;
  ASSERT_GT(device.port, 0);
  const std::string endpoint = fmt::format("127.0.0.1:{}", device.port);
  // A write left over from an earlier connection never reaches this one.
  ctx.state->live.pending_writes.set({{"b", 99}});

  // The start answers at once with a general "Connecting…". The detail that names the endpoint
  // comes in the events waited for below.
  auto answer = start(core::ECommType::TcpClient, {{"hostname", "127.0.0.1"}, {"port", device.port}});
  EXPECT_EQ(answer, (core::ConnectionStatus{core::ConnectionState::Connecting, "Connecting…"}));

  // Each wait starts from the index the one before it found, so the steps are checked in order and
  // not merely for being there.
  auto connecting = shell.wait_state("Connecting", "Connecting to " + endpoint + "…");
  ASSERT_TRUE(connecting);
  auto connected = shell.wait_state("Connected", "Connected to " + endpoint, *connecting);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(shell.wait_for("values", values_with("a", 1), *connected));
  ASSERT_TRUE(shell.wait_for("values", values_with("b", 2), *connected));
  EXPECT_TRUE(app_log_has("IO: Connecting to " + endpoint));
  EXPECT_TRUE(app_log_has("IO: CommunicationUp — " + endpoint));

  // A value write goes through the queue to the device.
  ASSERT_TRUE(run_task("write", {{"request", {{"name", "b"}, {"value", 7}}}}));
  // This is the first line the device printed after its port. Had the leftover write of 99 been
  // sent, "SET b 99" would be read here instead.
  EXPECT_EQ(device.next_line(), "SET b 7");
  ASSERT_TRUE(shell.wait_for("values", values_with("b", 7), *connected));
  EXPECT_TRUE(app_log_has("IO<- b: 7"));
  // The read that shows the written value is no news: no IO-> line for it.
  EXPECT_FALSE(app_log_has("IO-> b: 2 -> 7"));

  // A write the device refuses while the link stays up is reported, not logged as done.
  ASSERT_TRUE(run_task("write", {{"request", {{"name", "a"}, {"value", "x"}}}}));
  // The App Log raises no event this shell could wait on, so the test looks again every 20 ms, for
  // about 2 seconds at most.
  for (int i = 0; i < 100 && !app_log_has("IO: write failed — a: x (not an integer)"); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(app_log_has("IO: write failed — a: x (not an integer)"));
  EXPECT_FALSE(app_log_has("IO<- a: x"));

  // A raw memory write lands in the register it covers.
  ASSERT_TRUE(run_task("connection_memory_write", {{"areaIndex", 0}, {"offset", 0}, {"bytes", {0x01, 0x2C}}}));
  // Offset 0 is the first variable, a, and the bytes 0x01, 0x2C read high byte first are 0x012C =
  // 300.
  EXPECT_EQ(device.next_line(), "SET a 300");
  ASSERT_TRUE(shell.wait_for("values", values_with("a", 300), *connected));

  // The views of the running session.
  auto stats = nlohmann::json::parse(run_task("connection_stats", nlohmann::json::object()).value());
  EXPECT_GT(stats["readTime"]["count"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(stats["pollPeriodMs"], 30);
  EXPECT_EQ(stats["delivery"], "Poll");
  auto blocks = nlohmann::json::parse(run_task("connection_poll_blocks", nlohmann::json::object()).value());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["key"], "R");
  // The memory view is published after the values of the same cycle: wait for the cycle to end.
  const nlohmann::json expected_bytes = {0x01, 0x2C, 0x00, 0x07};
  nlohmann::json memory;
  // The expected bytes are the two registers in order: a = 300 as 01 2C, then b = 7 as 00 07.
  // Looking stops after about one second, and the checks below then report what was seen.
  for (int i = 0; i < 100; ++i) {
    memory = nlohmann::json::parse(run_task("connection_memory", nlohmann::json::object()).value());
    if (memory.size() == 1 && memory[0]["blocks"][0]["bytes"] == expected_bytes) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0]["blocks"][0]["bytes"], expected_bytes);
  // The blanks around 300 are part of the test: the search has to accept them. Several decoders
  // may find the same number, so the loop looks for one particular hit among them.
  auto hits = nlohmann::json::parse(run_task("connection_memory_search", {{"query", " 300 "}}).value());
  bool found = false;
  for (const auto& h : hits) found |= h["decoderId"] == "Int16 BigEndian" && h["offset"] == 0 && h["key"] == "R";
  EXPECT_TRUE(found) << hits.dump();

  auto down = run_task("disconnect", nlohmann::json::object());
  ASSERT_TRUE(down);
  // Compared as text, so the order of the keys counts as well as the values.
  EXPECT_EQ(*down, R"({"state":"Disconnected","detail":"Disconnected"})");
  EXPECT_TRUE(app_log_has("IO: Disconnected"));
  auto status = run_task("connection_status", nlohmann::json::object());
  EXPECT_EQ(*status, R"({"state":"Disconnected","detail":"Disconnected"})");
  // After a disconnect the last word to the window is that no connection is active, sent as a null
  // payload.
  auto events = shell.events();
  EXPECT_EQ(events.back().first, "active-connection");
  EXPECT_TRUE(events.back().second.is_null());
}

TEST_F(LiveSession, RefusedConnectionRetriesEveryFiveSeconds) {
  const int port = korvidane::testing::free_port();  // nothing listens there
  start(core::ECommType::TcpClient, {{"hostname", "127.0.0.1"}, {"port", port}});
  // Any detail is accepted, because the wording of a refused connection comes from the system.
  auto first = shell.wait_state("Error", "");
  ASSERT_TRUE(first);
  const auto t0 = std::chrono::steady_clock::now();
  auto again = shell.wait_state("Connecting", "", *first + 1, 8s);
  ASSERT_TRUE(again);
  // The clock starts when the test sees the error, a little after the wait itself began, so the
  // bound is 4 seconds and not the full five. The 8 second limit above catches a retry that comes
  // too late.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(app_log_has("IO: CommunicationDown — "));
  // A stop during the wait ends the task at once, with no further attempt.
  ASSERT_TRUE(shell.wait_state("Error", "", *again));
  // Taken while the task waits for its next attempt. Events from here on belong to the stop, and
  // none of them may announce a new attempt.
  const auto before = shell.size();
  run_task("disconnect", nlohmann::json::object());
  auto events = shell.events();
  for (std::size_t i = before; i < events.size(); ++i)
    if (events[i].first == "connection-state") {
      EXPECT_NE(events[i].second["state"], "Connecting") << "attempt after stop";
    }
  // The link was never up in this test, so there is no lost connection to log. The client test,
  // which did connect, expects this line.
  EXPECT_FALSE(app_log_has("IO: Disconnected"));
}

TEST_F(LiveSession, RefusedTransportsAndUnknownDrivers) {
  core::PollConfig config;
  config.io_name = "TestRegs";
  config.comm_type = core::ECommType::Ssh;
  // A transport the host does not offer is refused in the answer itself, unlike an unknown driver,
  // which shows up later through events.
  auto refused = asio::co_spawn(shell.runtime(), host::start_session(ctx, config), asio::use_future).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "transport Ssh is not available yet on this host");

  config.comm_type = core::ECommType::TcpClient;
  config.io_name = "NoSuchDriver";
  // The answer is left unchecked: the failure is reported as an Error state, and a Disconnected
  // state must follow it.
  asio::co_spawn(shell.runtime(), host::start_session(ctx, config), asio::use_future).get();
  auto err = shell.wait_state("Error", "unknown I/O system: NoSuchDriver");
  ASSERT_TRUE(err);
  ASSERT_TRUE(shell.wait_state("Disconnected", "Disconnected", *err));
  // Neither failure got as far as trying a link, so the App Log must still be empty.
  EXPECT_TRUE(app_log().empty());

  auto missing = run_task("connect_to_connection", {{"id", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "connection nope not found");
}

// `buf` must stay with its socket between calls, since read_until() may take in bytes beyond the
// newline. These overloads throw when the link is cut, so use it just where an answer is due.
std::string client_read(asio::ip::tcp::socket& s, asio::streambuf& buf) {
  asio::write(s, asio::buffer(std::string("READ\n")));
  asio::read_until(s, buf, '\n');
  std::istream in(&buf);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST_F(LiveSession, ServerModeCountsClientsAndLogsRequests) {
  const int port = korvidane::testing::free_port();
  start(core::ECommType::TcpServer, {{"hostname", "127.0.0.1"}, {"port", port}});
  auto starting = shell.wait_state("Connecting", fmt::format("Starting server on :{}…", port));
  ASSERT_TRUE(starting);
  // The count is 0 although the host's own loopback session is served as well: it is not counted
  // as a client.
  auto idle = shell.wait_state("Idle", fmt::format("Listening on :{} (0 clients)", port), *starting);
  ASSERT_TRUE(idle);
  // The loopback session shows the simulated values.
  ASSERT_TRUE(shell.wait_for("values", values_with("a", 10), *idle));

  // Gives the sockets their executor and is never run, because the test uses blocking calls on
  // them.
  asio::io_context io;
  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  asio::ip::tcp::socket one(io), two(io);
  one.connect(at);
  auto c1 = shell.wait_state("Connected", fmt::format("1 client(s) connected on :{}", port), *idle);
  ASSERT_TRUE(c1);
  // The second client connects after the first was reported, so both counts can be seen one after
  // the other.
  two.connect(at);
  auto c2 = shell.wait_state("Connected", fmt::format("2 client(s) connected on :{}", port), *c1);
  ASSERT_TRUE(c2);

  // One buffer for each socket, reused for all its reads.
  asio::streambuf b1, b2;
  EXPECT_EQ(client_read(one, b1), "a=10;b=20");
  EXPECT_EQ(client_read(two, b2), "a=10;b=20");
  // A write from the host reaches the simulated memory that outside clients read.
  ASSERT_TRUE(run_task("write", {{"request", {{"name", "b"}, {"value", 21}}}}));
  ASSERT_TRUE(shell.wait_for("values", values_with("b", 21), *c2));
  // The value was first seen in a "values" event, so the register has changed by the time this
  // client reads it.
  EXPECT_EQ(client_read(one, b1), "a=10;b=21");

  auto stats = nlohmann::json::parse(run_task("server_stats", nlohmann::json::object()).value());
  EXPECT_EQ(stats["connectedClients"], 2);
  // Three reads came from outside: one, two, then one again. The loopback session's polls, far
  // more by now, are left out.
  EXPECT_EQ(stats["extReads"], 3);
  EXPECT_EQ(stats["repliesEnabled"], true);
  auto log = nlohmann::json::parse(run_task("server_request_log", {{"limit", 2}}).value());
  // RegServer gives Function before Client for each row, yet the columns are expected as Client,
  // Function. The limit of 2 cuts the rows to fewer than were logged.
  EXPECT_EQ(log["columns"], nlohmann::json({"Client", "Function"}));
  EXPECT_EQ(log["rows"].size(), 2u);

  one.close();
  auto left = shell.wait_state("Connected", fmt::format("1 client(s) connected on :{}", port), *c2);
  ASSERT_TRUE(left);
  // Disconnect while a client is still attached: the client is cut off and
  // nothing overwrites the final status.
  run_task("disconnect", nlohmann::json::object());
  // Leaves time for late notices about the client that was cut off; one of those arriving after
  // the disconnect would replace the final state.
  std::this_thread::sleep_for(200ms);
  auto events = shell.events();
  nlohmann::json last_state;
  for (const auto& [name, payload] : events)
    if (name == "connection-state") last_state = payload;
  EXPECT_EQ(last_state["state"], "Disconnected");
  EXPECT_EQ(run_task("server_stats", nlohmann::json::object()).value(), "null");
  asio::streambuf rest;
  boost::system::error_code ec;
  // A write to a connection the peer has closed can still succeed locally, so its result decides
  // nothing. read_until() sets `ec` anew, and that is the one checked.
  asio::write(two, asio::buffer(std::string("READ\n")), ec);
  asio::read_until(two, rest, '\n', ec);
  EXPECT_TRUE(ec) << "a client was still served after disconnect";
}

// Over WebSocket the handshake is each client's own: a client that sends nothing
// holds back no other, and one whose request is refused shows no error in the
// status of a server that still listens.
TEST_F(LiveSession, WebSocketHandshakesAreEachClientsOwn) {
  const int port = korvidane::testing::free_port();
  start(core::ECommType::WsServer, {{"hostname", "127.0.0.1"}, {"port", port}});
  auto idle = shell.wait_state("Idle", fmt::format("Listening on :{} (0 clients)", port));
  ASSERT_TRUE(idle);
  asio::io_context io;
  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  // The order of connecting matters: `silent` comes first and sends nothing, so a server that took
  // handshakes one after another would never get to `good`.
  asio::ip::tcp::socket silent(io), refused(io), good(io);
  silent.connect(at);
  refused.connect(at);
  // A well-formed HTTP request without the upgrade headers, so the server can read it but has to
  // turn it down.
  asio::write(refused, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  good.connect(at);
  asio::write(good, asio::buffer(std::string(
                        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
  asio::streambuf answer;
  asio::read_until(good, answer, "\r\n\r\n");
  // Twelve characters are enough for the status line up to 101, the code by which a server agrees
  // to switch to WebSocket.
  EXPECT_EQ(std::string(asio::buffers_begin(answer.data()), asio::buffers_begin(answer.data()) + 12), "HTTP/1.1 101");
  // The count is 1 with three sockets open: a client counts once its handshake is done.
  auto one = shell.wait_state("Connected", fmt::format("1 client(s) connected on :{}", port), *idle);
  ASSERT_TRUE(one);
  // The refused client's connection is closed; the silent one still waits.
  std::array<char, 256> rest{};
  boost::system::error_code ec;
  while (!ec) refused.read_some(asio::buffer(rest), ec);
  // Reading on until an error first takes in whatever answer the server sent. The end must be an
  // orderly close, not a reset.
  EXPECT_EQ(ec, asio::error::eof);
  // Looks through all events since the start, since the refused request could have put an Error
  // into the status at any point.
  for (const auto& [name, payload] : shell.events()) {
    if (name == "connection-state") {
      EXPECT_NE(payload["state"], "Error") << payload.dump();
    }
  }
}

// The process runs out of file handles while a client waits to be accepted:
// the status shows the error, and accepting goes on once handles are free.
TEST_F(LiveSession, AcceptOutOfFileHandlesPausesAndGoesOn) {
  const int port = korvidane::testing::free_port();
  start(core::ECommType::TcpServer, {{"hostname", "127.0.0.1"}, {"port", port}});
  auto idle = shell.wait_state("Idle", fmt::format("Listening on :{} (0 clients)", port));
  ASSERT_TRUE(idle);
  asio::io_context io;
  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  asio::ip::tcp::socket one(io);
  // The socket is made while handles can still be had. Left to connect(), it would need a new one
  // after they have run out.
  one.open(asio::ip::tcp::v4());

  // Set before the shortage begins, so the wait below takes in an error that comes at once.
  const auto mark = shell.size();
  korvidane::testing::NoFreeFileHandles out_of_handles;
  ASSERT_TRUE(out_of_handles.tightened());
  one.connect(at);  // the kernel takes the connection; accepting it fails
  auto error = shell.wait_for(
      "connection-state",
      [](const nlohmann::json& p) {
        return p["state"] == "Error" && p["detail"].get<std::string>().find("Too many open files") != std::string::npos;
      },
      mark);
  std::this_thread::sleep_for(300ms);  // a pause or two while still out of handles
  // Handles are given back before the result is asserted, so a failure still leaves the rest of
  // the test program able to open files.
  out_of_handles.restore();
  ASSERT_TRUE(error);
  // The same client that could not be accepted is now served, without connecting again.
  ASSERT_TRUE(shell.wait_state("Connected", fmt::format("1 client(s) connected on :{}", port), *error));
  asio::streambuf b1;
  EXPECT_EQ(client_read(one, b1), "a=10;b=20");
}

// A session whose poll, once a write went through, fires the stop and hangs:
// the stop cuts the cycle after the write was committed.
class StopAfterWriteSession final : public core::ProtocolSession {
 public:
  // The signal is taken by value, while the engine gets the test's own object. The test works
  // because firing one copy is seen by the others.
  explicit StopAfterWriteSession(core::StopSignal stop) : stop_(std::move(stop)) {}
  core::EDelivery delivery() const override { return core::EDelivery::Poll; }
  bool is_ok() const override { return true; }
  const core::PollStats& poll_stats() const override { return stats_; }
  asio::awaitable<std::vector<core::PollValue>> poll() override {
    // Before a write this answers at once. After one it fires the stop and then waits 10 seconds,
    // far beyond the test's 20 ms period, so the engine has to cut the poll short.
    if (written_) {
      stop_.fire();
      asio::steady_timer hang(co_await asio::this_coro::executor, 10s);
      co_await hang.async_wait(asio::use_awaitable);
    }
    co_return std::vector<core::PollValue>{core::PollValue::good("b", core::JsonValue(2))};
  }
  asio::awaitable<std::expected<void, core::IoError>> write_pending(std::vector<core::WriteItem>) override {
    // Takes any batch as written without a device, and arms the next poll().
    written_ = true;
    co_return std::expected<void, core::IoError>{};
  }

 private:
  core::StopSignal stop_;
  core::PollStats stats_;
  bool written_ = false;
};

TEST_F(LiveSession, WriteCommittedBeforeAStopStillGetsItsLine) {
  core::StopSignal stop;
  StopAfterWriteSession session(stop);
  // Queued before the engine starts, so the first flush has something to write. The engine is run
  // directly here, without start_session().
  ctx.state->live.pending_writes.set({{"b", 7}});
  // get() keeps the session, the stop and ctx alive in this frame until the engine has returned.
  auto ran = asio::co_spawn(asio::make_strand(shell.runtime()),
                            host::run_session_engine(20ms, ctx, session, stop, std::nullopt), asio::use_future)
                 .get();
  EXPECT_TRUE(ran.has_value());
  EXPECT_TRUE(app_log_has("IO<- b: 7"));
}

// Publishing follows each variable whether it keeps its place from cycle to
// cycle, moves, or first turns up mid-run.
TEST_F(LiveSession, PublishingFollowsVariablesThatMoveOrAppear) {
  // The sink is driven by hand, one call for each cycle, so the test decides exactly what a cycle
  // holds. No engine or transport takes part.
  host::HostSink sink(ctx);
  auto cycle = [&](std::vector<core::PollValue> values, bool first) {
    asio::co_spawn(asio::make_strand(shell.runtime()), sink.on_values(values, first), asio::use_future).get();
  };
  auto value_events = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : shell.events())
      if (name == "values") out.push_back(payload);
    return out;
  };
  using core::PollValue;
  cycle({PollValue::good("a", 1), PollValue::good("b", 2)}, true);
  cycle({PollValue::good("b", 2), PollValue::good("a", 1)}, false);  // moved, unchanged
  cycle({PollValue::good("c", 5), PollValue::good("a", 3), PollValue::good("b", 2)}, false);
  cycle({PollValue::good("c", 5), PollValue::good("a", 3), PollValue::bad("b", "gone")}, false);

  auto events = value_events();
  // Four cycles but three events: the second one merely swapped the places of a and b, and a cycle
  // without changes publishes nothing.
  ASSERT_EQ(events.size(), 3u);
  auto item = [](const char* name, nlohmann::json value, bool ok = true, const char* error = "") {
    return nlohmann::json{{"name", name}, {"value", value}, {"ok", ok}, {"error", error}};
  };
  EXPECT_EQ(events[0], nlohmann::json({item("a", 1), item("b", 2)}));
  // b is left out because it kept its value, and the entries follow the order of the cycle, c
  // before a.
  EXPECT_EQ(events[1], nlohmann::json({item("c", 5), item("a", 3)}));
  EXPECT_EQ(events[2], nlohmann::json({item("b", nullptr, false, "gone")}));
  std::vector<std::string> io;
  for (const auto& line : app_log())
    if (line.find("IO->") != std::string::npos) io.push_back(line.substr(line.find("IO->")));
  // The first cycle logs nothing. c turns up later and has no old value to show, a shows both, and
  // the failed read of b gets no line.
  EXPECT_EQ(io, (std::vector<std::string>{"IO-> c: 5", "IO-> a: 1 -> 3"}));
  const auto& latest = ctx.state->live.values;
  // A failed variable keeps its record, now marked not ok, so the count stays at 3.
  EXPECT_EQ(latest.latest_count(), 3u);
  EXPECT_EQ(latest.latest("a")->value, 3);
  EXPECT_EQ(latest.latest("c")->value, 5);
  EXPECT_FALSE(latest.latest("b")->ok);
}

// A value the session repeats from its last poll is neither published nor
// logged again, unless a write logged another value for it in between.
TEST_F(LiveSession, RepeatedValuesAreSkippedUnlessAWriteCameBetween) {
  host::HostSink sink(ctx);
  auto cycle = [&](std::vector<core::PollValue> values, bool first) {
    asio::co_spawn(asio::make_strand(shell.runtime()), sink.on_values(values, first), asio::use_future).get();
  };
  auto value_events = [&] {
    std::size_t n = 0;
    for (const auto& [name, payload] : shell.events()) n += name == "values" ? 1 : 0;
    return n;
  };
  auto io_lines = [&] {
    std::vector<std::string> io;
    for (const auto& line : app_log())
      if (line.find("IO") != std::string::npos) io.push_back(line.substr(line.find("IO")));
    return io;
  };
  // Marks each value as unchanged since the session's last poll, which is what lets the sink skip
  // it.
  auto again = [](std::vector<core::PollValue> values) {
    for (auto& v : values) v.repeated = true;
    return values;
  };
  using core::PollValue;
  const std::vector<PollValue> polled = {PollValue::good("a", 1), PollValue::good("b", 2)};
  cycle(polled, true);
  cycle(again(polled), false);
  EXPECT_EQ(value_events(), 1u);
  EXPECT_TRUE(io_lines().empty());

  core::WriteQueue queue;
  const std::vector<core::WriteItem> writes = {{"a", 9}};
  const std::set<std::string> user_written = {"a"};
  // Tells the sink that the user wrote 9 to a. From then on the last logged value for a is 9,
  // while the last published one is still 1.
  asio::co_spawn(asio::make_strand(shell.runtime()), sink.on_write_flush(writes, user_written, queue), asio::use_future)
      .get();
  cycle(again(polled), false);  // the memory still holds 1
  cycle(again(polled), false);
  // The first repeat after the write has to be looked at after all: 1 differs from the logged 9
  // and gives a line. The second repeat is skipped again.
  EXPECT_EQ(io_lines(), (std::vector<std::string>{"IO<- a: 9", "IO-> a: 9 -> 1"}));
  // No new event, because the value 1 published at the start was never replaced by the write.
  EXPECT_EQ(value_events(), 1u);
}

// A failed flush names each write with what became of it: a write that went
// out has its IO<- line, one that failed has its own reason, and a reason the
// session could give only for several writes is given as theirs together.
TEST_F(LiveSession, AFailedWriteBlamesOnlyTheWritesThatFailed) {
  using R = core::WriteBatchPart::Result;
  // One batch and the lines it must leave. `user_written` names the writes that deserve a line,
  // and `parts` is what the session reported for each request; without it the session could not
  // tell the writes apart.
  struct Case {
    const char* what;
    std::vector<core::WriteItem> writes;
    std::set<std::string> user_written;
    std::optional<std::vector<core::WriteBatchPart>> parts;
    std::vector<std::string> lines;
    bool link_lost = false;
  };
  // The error of the batch as a whole. It stands in for writes that no part accounts for.
  const core::IoError refused = core::IoError::other("refused");
  // In the lost-link case the lines follow the parts, so ir comes before c5 although it was queued
  // later. The link is blamed for c5, whose reason is the batch's own "refused", while ir keeps
  // its separate reason, "read-only".
  const std::vector<Case> cases = {
      {"one written, one refused",
       {{"hr", 42}, {"ir", 7}},
       {"hr", "ir"},
       std::vector<core::WriteBatchPart>{{R::Written, {"hr"}, ""}, {R::Failed, {"ir"}, "read-only"}},
       {"IO<- hr: 42", "IO: write failed — ir: 7 (read-only)"}},
      {"two failed in one request, one not sent",
       {{"a", 1}, {"b", 2}, {"c", 3}},
       {"a", "b", "c"},
       std::vector<core::WriteBatchPart>{{R::Failed, {"a", "b"}, "time-out"},
                                         {R::NotSent, {"c"}, "the batch stopped at 'a', 'b'"}},
       {"IO: write failed — a: 1, b: 2 (one error for all: time-out)",
        "IO: write not sent — c: 3 (the batch stopped at 'a', 'b')"}},
      {"a session that cannot tell", {{"a", 1}, {"b", 2}}, {"a", "b"}, std::nullopt,
       {"IO: write failed — a: 1, b: 2 (one error for all: refused)"}},
      {"a batch of one", {{"a", 1}}, {"a"}, std::nullopt, {"IO: write failed — a: 1 (refused)"}},
      {"a write the parts leave out shares the batch's error",
       {{"a", 1}, {"b", 2}},
       {"a", "b"},
       std::vector<core::WriteBatchPart>{{R::Written, {"a"}, ""}},
       {"IO<- a: 1", "IO: write failed — b: 2 (one error for all: refused)"}},
      {"signal values get no line",
       {{"a", 1}, {"s", 5}, {"t", 6}},
       {"a"},
       std::vector<core::WriteBatchPart>{{R::Written, {"s"}, ""}, {R::Failed, {"t"}, "no"}, {R::Failed, {"a"}, "bad"}},
       {"IO: write failed — a: 1 (bad)"}},
      {"the link lost with the batch: what went out, what it was lost to, what never went",
       {{"c0", true}, {"c5", true}, {"ir", 7}, {"hr", 42}},
       {"c0", "c5", "ir", "hr"},
       std::vector<core::WriteBatchPart>{{R::Written, {"c0"}, ""},
                                         {R::Failed, {"ir"}, "read-only"},
                                         {R::Failed, {"c5"}, "refused"},
                                         {R::NotSent, {"hr"}, "the batch stopped at 'c5'"}},
       {"IO<- c0: True", "IO: write failed — ir: 7 (read-only)", "IO: write failed — c5: True (the link was lost: refused)",
        "IO: write not sent — hr: 42 (the batch stopped at 'c5')"},
       true},
      {"the link lost with a batch the session cannot tell apart", {{"a", 1}, {"b", 2}}, {"a", "b"}, std::nullopt,
       {"IO: write failed — a: 1, b: 2 (one error for all: the link was lost: refused)"}, true},
  };
  // Each case gets a new sink, so nothing held back by one can show up in the next. The App Log is
  // shared by all, hence the count taken before.
  for (const auto& c : cases) {
    host::HostSink sink(ctx);
    const std::size_t before = app_log().size();
    core::WriteQueue queue;
    asio::co_spawn(asio::make_strand(shell.runtime()), sink.on_write_flush(c.writes, c.user_written, queue),
                   asio::use_future)
        .get();
    // The parts travel inside the error, the way a session would hand them to the engine.
    const core::IoError error = c.parts ? refused.with_write_parts(*c.parts) : refused;
    // The flush has to be announced first: it tells the sink which writes are the user's, and the
    // failure then settles what became of them.
    asio::co_spawn(asio::make_strand(shell.runtime()), sink.on_write_failed(c.writes, error, c.link_lost),
                   asio::use_future)
        .get();
    // A cycle after the failure releases nothing more.
    const std::vector<core::PollValue> none;
    asio::co_spawn(asio::make_strand(shell.runtime()), sink.on_values(none, false), asio::use_future).get();
    std::vector<std::string> lines;
    const auto all = app_log();
    // Drops whatever stands in front of "IO" in an entry, so the wording alone is compared.
    for (std::size_t i = before; i < all.size(); ++i) lines.push_back(all[i].substr(all[i].find("IO")));
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

// The bytes a cycle publishes, and the App Log lines it writes, for every kind
// of value a decoder gives: integers of both signs and beyond the signed range,
// floats whole, fractional, huge and tiny, booleans, texts that need escapes,
// byte lists, a failed read, and names that need escapes.
TEST_F(LiveSession, PublishedBytesOfEveryValueKind) {
  host::HostSink sink(ctx);
  auto cycle = [&](std::vector<core::PollValue> values, bool first) {
    // An unchanged count means the cycle emitted nothing. The empty string stands for that, since
    // last_text() would still give the event before.
    const auto before = shell.size();
    asio::co_spawn(asio::make_strand(shell.runtime()), sink.on_values(values, first), asio::use_future).get();
    return shell.size() > before ? shell.last_text() : std::string();
  };
  using core::PollValue;
  using J = nlohmann::json;
  // Even rounds give one set of values and odd rounds the other, under the same names in the same
  // order. Round 2 therefore equals round 0, and going from one to the next changes every entry.
  auto values = [](int round) {
    const bool odd = round % 2 != 0;
    return std::vector<PollValue>{
        PollValue::good("int", J(std::int64_t{odd ? -42 : 7})),
        PollValue::good("big", J(std::uint64_t{odd ? 18446744073709551615u : 9223372036854775808u})),
        PollValue::good("float", J(odd ? 2.5 : 3.0)),
        PollValue::good("tiny", J(odd ? 1.5e-7 : -1e20)),
        PollValue::good("flag", J(odd)),
        PollValue::good("text", J(odd ? std::string("say \"hi\"\\\n\x01\xc3\xa9") : std::string("plain"))),
        PollValue::good("bytes", odd ? J::array({1, 255}) : J::array()),
        odd ? PollValue::bad("lost", "timeout \"5 s\"") : PollValue::good("lost", J(1)),
        PollValue::good("we\"ird\tname", J(std::int64_t{odd ? 1 : 0})),
    };
  };
  // Compared as text, so the order of keys and the spelling of numbers count: 3.0 keeps its
  // fraction, -1e20 has no plus sign, and 9223372036854775808, one above the largest signed value,
  // stays an integer.
  const std::string even = 
            R"([{"name":"int","value":7,"ok":true,"error":""},)"
            R"({"name":"big","value":9223372036854775808,"ok":true,"error":""},)"
            R"({"name":"float","value":3.0,"ok":true,"error":""},)"
            R"({"name":"tiny","value":-1e20,"ok":true,"error":""},)"
            R"({"name":"flag","value":false,"ok":true,"error":""},)"
            R"({"name":"text","value":"plain","ok":true,"error":""},)"
            R"({"name":"bytes","value":[],"ok":true,"error":""},)"
            R"({"name":"lost","value":1,"ok":true,"error":""},)"
            R"({"name":"we\"ird\tname","value":0,"ok":true,"error":""}])";
  EXPECT_EQ(cycle(values(0), true), even);
  EXPECT_EQ(cycle(values(1), false),
            R"([{"name":"int","value":-42,"ok":true,"error":""},)"
            R"({"name":"big","value":18446744073709551615,"ok":true,"error":""},)"
            R"({"name":"float","value":2.5,"ok":true,"error":""},)"
            R"({"name":"tiny","value":1.5e-7,"ok":true,"error":""},)"
            R"({"name":"flag","value":true,"ok":true,"error":""},)"
            "{\"name\":\"text\",\"value\":\"say \\\"hi\\\"\\\\\\n\\u0001\xc3\xa9\",\"ok\":true,\"error\":\"\"},"
            R"({"name":"bytes","value":[1,255],"ok":true,"error":""},)"
            R"({"name":"lost","value":null,"ok":false,"error":"timeout \"5 s\""},)"
            R"({"name":"we\"ird\tname","value":1,"ok":true,"error":""}])");
  EXPECT_EQ(cycle(values(1), false), "") << "nothing changed";
  // Back again, a failed read made good with the value it had before: published, not logged.
  EXPECT_EQ(cycle(values(2), false), even);

  std::vector<std::string> io;
  for (const auto& line : app_log())
    if (line.find("IO->") != std::string::npos) io.push_back(line.substr(line.find("IO->")));
  // Eight lines for each change, nine values less "lost": its failure is not logged, and it comes
  // back with the 1 it had before. Log lines show text without quotes or escapes, and booleans as
  // True and False.
  const std::vector<std::string> expected = {
      "IO-> int: 7 -> -42",
      "IO-> big: 9223372036854775808 -> 18446744073709551615",
      "IO-> float: 3.0 -> 2.5",
      "IO-> tiny: -1e20 -> 1.5e-7",
      "IO-> flag: False -> True",
      "IO-> text: plain -> say \"hi\"\\\n\x01\xc3\xa9",
      "IO-> bytes: [] -> [1,255]",
      "IO-> we\"ird\tname: 0 -> 1",
      "IO-> int: -42 -> 7",
      "IO-> big: 18446744073709551615 -> 9223372036854775808",
      "IO-> float: 2.5 -> 3.0",
      "IO-> tiny: 1.5e-7 -> -1e20",
      "IO-> flag: True -> False",
      "IO-> text: say \"hi\"\\\n\x01\xc3\xa9 -> plain",
      "IO-> bytes: [1,255] -> []",
      "IO-> we\"ird\tname: 1 -> 0",
  };
  EXPECT_EQ(io, expected);
}

// Publishes cycles through one sink and gives the "values" events and IO->
// lines each cycle produced.
struct SinkRun {
  // What has been logged and emitted is remembered in the sink, so a new SinkRun stands for a new
  // run of a session.
  host::HostSink sink;
  TestShell& shell;
  std::function<std::vector<std::string>()> io_lines;

  // Gives just what this cycle added, by counting events and lines before and after. `io_lines`
  // must therefore return the whole log every time, not the newest part.
  std::pair<std::vector<nlohmann::json>, std::vector<std::string>> cycle(std::vector<core::PollValue> values,
                                                                         bool first, bool repeated = false) {
    // Sets the flag on all values, so one `repeated` argument speaks for the whole cycle, whatever
    // the caller's values carried.
    for (auto& v : values) v.repeated = repeated;
    const auto events_before = shell.size();
    const auto lines_before = io_lines().size();
    asio::co_spawn(asio::make_strand(shell.runtime()), sink.on_values(values, first), asio::use_future).get();
    std::vector<nlohmann::json> events;
    const auto all = shell.events();
    for (std::size_t i = events_before; i < all.size(); ++i)
      if (all[i].first == "values") events.push_back(all[i].second);
    auto lines = io_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines_before));
    return {events, lines};
  }
};

// Builds an entry as it stands in a "values" payload. Compared as parsed JSON, where the order of
// keys does not matter.
nlohmann::json item(const char* name, nlohmann::json value, bool ok = true, const char* error = "") {
  return nlohmann::json{{"name", name}, {"value", value}, {"ok", ok}, {"error", error}};
}

// The last published results outlive a run; what a run logged and emitted
// does not: the next run sends everything again, even values its session
// repeats, and logs nothing in its first cycle. Connect and disconnect empty
// the results.
TEST_F(LiveSession, PublishedResultsOutliveARunAndEndWithTheSession) {
  auto io_lines = [&] {
    std::vector<std::string> io;
    for (const auto& line : app_log())
      if (line.find("IO->") != std::string::npos) io.push_back(line.substr(line.find("IO->")));
    return io;
  };
  using core::PollValue;
  {
    SinkRun run{host::HostSink(ctx), shell, io_lines};
    run.cycle({PollValue::good("a", 1), PollValue::good("b", 2)}, true);
    // The failed read of b gives no line, but its record changes: the reason is found there after
    // the run is over.
    EXPECT_EQ(run.cycle({PollValue::good("a", 4), PollValue::bad("b", "timeout")}, false).second,
              (std::vector<std::string>{"IO-> a: 1 -> 4"}));
  }
  // A reference into the shared state, so later checks through it see what the following runs and
  // the disconnect do.
  const auto& latest = ctx.state->live.values;
  EXPECT_EQ(latest.latest("a")->value, 4);
  EXPECT_EQ(latest.latest("b")->error, "timeout");

  {
    SinkRun run{host::HostSink(ctx), shell, io_lines};
    // First cycle of a new sink, with all values marked as repeated. Both are sent all the same,
    // because this run has emitted nothing yet.
    auto [events, lines] = run.cycle({PollValue::good("a", 4), PollValue::good("b", 2)}, true, true);
    EXPECT_EQ(events, std::vector<nlohmann::json>{nlohmann::json({item("a", 4), item("b", 2)})});
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(latest.latest("b")->value, 2);
    // This run logged 4 for a: the line says so, not the earlier run's value.
    EXPECT_EQ(run.cycle({PollValue::good("a", 5), PollValue::good("b", 2)}, false).second,
              (std::vector<std::string>{"IO-> a: 4 -> 5"}));
  }
  EXPECT_EQ(latest.latest_count(), 2u);
  // No session is running here; the command still has to empty the results.
  run_task("disconnect", nlohmann::json::object());
  EXPECT_EQ(latest.latest_count(), 0u);
  EXPECT_FALSE(latest.latest("a"));

  // After the table was emptied a new run starts from nothing.
  SinkRun run{host::HostSink(ctx), shell, io_lines};
  EXPECT_EQ(run.cycle({PollValue::good("a", 5)}, true).first,
            std::vector<nlohmann::json>{nlohmann::json({item("a", 5)})});
  EXPECT_EQ(latest.latest("a")->value, 5);
}

// A name given at two places publishes to one record, which then holds
// whichever place came last: neither place may skip its value as repeated, so
// both are sent every cycle, also when the second place took the name mid-run.
TEST_F(LiveSession, ANameGivenTwiceIsComparedInFullEveryCycle) {
  // This test looks at events alone, so the log is reported as empty.
  auto io_lines = [] { return std::vector<std::string>{}; };
  using core::PollValue;
  SinkRun run{host::HostSink(ctx), shell, io_lines};
  const std::vector<PollValue> twice = {PollValue::good("x", 1), PollValue::good("x", 2)};
  const auto both = std::vector<nlohmann::json>{nlohmann::json({item("x", 1), item("x", 2)})};
  // Both places appear in the payload, in order. After the cycle the record holds 2, which is why
  // the first place cannot trust its own "repeated" mark.
  EXPECT_EQ(run.cycle(twice, true).first, both);
  EXPECT_EQ(run.cycle(twice, false, true).first, both);
  EXPECT_EQ(run.cycle(twice, false, true).first, both);
  EXPECT_EQ(ctx.state->live.values.latest("x")->value, 2);

  SinkRun later{host::HostSink(ctx), shell, io_lines};
  later.cycle({PollValue::good("x", 1), PollValue::good("y", 2)}, true);
  // The usual case for comparison: with distinct names a repeated cycle sends nothing.
  EXPECT_TRUE(later.cycle({PollValue::good("x", 1), PollValue::good("y", 2)}, false, true).first.empty());
  // y's place now gives x: x's own place was synced and skips once, then both
  // are compared every cycle.
  EXPECT_EQ(later.cycle(twice, false, true).first, std::vector<nlohmann::json>{nlohmann::json({item("x", 2)})});
  EXPECT_EQ(later.cycle(twice, false, true).first, both);
  // Back to distinct names: each place is its record's own again.
  later.cycle({PollValue::good("x", 1), PollValue::good("y", 3)}, false);
  EXPECT_TRUE(later.cycle({PollValue::good("x", 1), PollValue::good("y", 3)}, false, true).first.empty());
  // The place that takes x's name comes before x's own place: x's own place
  // still publishes its value, and the record ends with it.
  SinkRun ahead{host::HostSink(ctx), shell, io_lines};
  // Here the record of x belongs to the second place. When the first place takes the name too, it
  // writes 1 into that record, so the second has to send its 2 although the value is marked as
  // repeated.
  ahead.cycle({PollValue::good("y", 1), PollValue::good("x", 2)}, true);
  EXPECT_TRUE(ahead.cycle({PollValue::good("y", 1), PollValue::good("x", 2)}, false, true).first.empty());
  EXPECT_EQ(ahead.cycle(twice, false, true).first, both);
  EXPECT_EQ(ctx.state->live.values.latest("x")->value, 2);
}

// Commands read the published results from other threads while the
// publisher adds records and writes results (a race shows under TSan).
TEST_F(LiveSession, ResultsReadWhileACycleAddsVariables) {
  host::HostSink sink(ctx);
  std::atomic<bool> done = false;
  std::thread reader([&] {
    // Chosen to appear at different times: v0 in the first round, v5 in the third, v99 in the
    // last. The reader thus meets names that are missing as well as names that exist.
    const std::vector<std::string> names = {"v0", "v5", "v99"};
    while (!done) {
      for (const auto& found : ctx.state->live.values.latest_of(names)) {
        if (found) {
          EXPECT_TRUE(found->ok);
        }
      }
      (void)ctx.state->live.values.latest_count();
    }
  });
  std::vector<core::PollValue> values;
  // Each round adds two variables and passes on all earlier ones unchanged, so records are added
  // while others are being read. After 50 rounds there are 100, and v99 carries the last round
  // number, 49.
  for (int round = 0; round < 50; ++round) {
    values.push_back(core::PollValue::good(fmt::format("v{}", round * 2), round));
    values.push_back(core::PollValue::good(fmt::format("v{}", round * 2 + 1), round));
    asio::co_spawn(asio::make_strand(shell.runtime()), sink.on_values(values, round == 0), asio::use_future).get();
  }
  // Must come before the join, as the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(ctx.state->live.values.latest_count(), 100u);
  EXPECT_EQ(ctx.state->live.values.latest("v99")->value, 49);
}

TEST_F(LiveSession, ClientsLeavingTogetherLeaveTheLastCount) {
  const int port = korvidane::testing::free_port();
  start(core::ECommType::TcpServer, {{"port", port}});
  auto idle = shell.wait_state("Idle", fmt::format("Listening on :{} (0 clients)", port));
  ASSERT_TRUE(idle);
  asio::io_context io;
  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  constexpr int kClients = 12;
  // The order in which twelve links close varies from run to run, so the same scene is played
  // eight times on one server.
  for (int round = 0; round < 8; ++round) {
    std::vector<asio::ip::tcp::socket> sockets;
    for (int i = 0; i < kClients; ++i) sockets.emplace_back(io).connect(at);
    ASSERT_TRUE(shell.wait_state("Connected", fmt::format("{} client(s) connected on :{}", kClients, port)));
    // Marks the point before the clients leave, so the Idle state from the start or from an
    // earlier round is not taken for this one.
    const auto mark = shell.size();
    sockets.clear();  // all leave at once
    ASSERT_TRUE(shell.wait_state("Idle", "", mark));
    // Gives a late notice time to arrive. A count such as "3 client(s)" sent after the Idle state
    // would then be the last event and fail the check.
    std::this_thread::sleep_for(100ms);
    nlohmann::json last;
    for (const auto& [name, payload] : shell.events())
      if (name == "connection-state") last = payload;
    // Doubled braces are how fmt writes a single one. The text serves twice: parsed against the
    // last event, and as it stands against the status command.
    const std::string listening = fmt::format(R"j({{"state":"Idle","detail":"Listening on :{} (0 clients)"}})j", port);
    ASSERT_EQ(last, nlohmann::json::parse(listening)) << "round " << round;
    ASSERT_EQ(run_task("connection_status", nlohmann::json::object()).value(), listening);
  }
}

TEST_F(LiveSession, DisconnectNeverOverlapsAConnect) {
  const int port = korvidane::testing::free_port();  // nothing listens: the task keeps retrying
  core::PollConfig config;
  config.io_name = "TestRegs";
  config.comm_type = core::ECommType::TcpClient;
  config.connection = {{"hostname", "127.0.0.1"}, {"port", port}};
  config.variables = {core::VariableDef{"a", "Int16", 16, true, "", {}}};
  for (int i = 0; i < 30; ++i) {
    // Both are started without waiting, on a pool of two threads, so either may come first. The
    // checks below accept both orders but no mixture of them.
    auto connecting = asio::co_spawn(shell.runtime(), host::start_session(ctx, config), asio::use_future);
    auto ending = asio::co_spawn(shell.runtime(), host::end_session(ctx), asio::use_future);
    ASSERT_TRUE(connecting.get());
    ending.get();
    // Either the disconnect came last and nothing runs, or the connect came
    // last and its session runs with its variables.
    const bool running = ctx.state->live.running();
    // The config has one variable, so the table must hold 1 while a session runs and 0 when none
    // does.
    EXPECT_EQ(ctx.state->variables.get().size(), running ? 1u : 0u) << "round " << i;
    if (!running) {
      EXPECT_EQ(ctx.state->status.get().state, core::ConnectionState::Disconnected);
    }
    // Ends whichever session won, so the next round starts from nothing.
    asio::co_spawn(shell.runtime(), host::end_session(ctx), asio::use_future).get();
  }
}

// A loop looks for more work for a moment after a served link read a request,
// then sleeps: a loop that kept looking would take a whole core for as long as
// it lives.
TEST(ClientLoopsTest, LoopsSleepOnceTheirWorkIsDone) {
  host::ClientLoops loops(4);
  // User and system time of the whole process, in milliseconds. All loop threads are included
  // without having to be named.
  auto cpu_ms = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  };
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ran = 0;
    // Many short tasks, each giving the hint that a served link was active, so that the loops
    // enter the state in which they look for more work.
    for (int i = 0; i < 400; ++i)
      asio::post(loops.next(), [&] {
        core::hint_client_active();
        ++ran;
      });
    while (ran < 400) std::this_thread::sleep_for(1ms);
    // Lets that short spell of looking run out before the measurement starts.
    std::this_thread::sleep_for(50ms);
    const double before = cpu_ms();
    std::this_thread::sleep_for(300ms);
    // Two loops still looking (at most half of the four) would use 300 ms of CPU each meanwhile.
    EXPECT_LT(cpu_ms() - before, 100.0) << "round " << round;
  }
  loops.stop();
}

// A loop thread takes short scheduler turns, so that a request's wake-up runs
// it before the thread that sent the request goes on, and keeps the niceness of
// the thread that made the loops: a host started under `nice` stays nice.
TEST(ClientLoopsTest, LoopThreadsTakeShortTurnsAndKeepTheirNiceness) {
  // The layout the kernel fills in for sched_getattr, so order and widths must stay as they are: 4
  // + 4 + 8 + 4 + 4 + 3 × 8 = 48 bytes with no padding.
  struct SchedAttr {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  };
  auto this_thread_attr = [] {
    // The thread id 0 means the calling thread, so this has to run on the thread in question; for
    // a loop it is posted there.
    SchedAttr attr{};
    EXPECT_EQ(syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0), 0);
    return attr;
  };
  SchedAttr maker{}, loop{};
  // Niceness is a thread's own on Linux: only this thread and the loops it makes are made nicer.
  std::thread([&] {
    // Raised by 3, which needs no privilege. It happens in a thread of its own because lowering it
    // again could be refused, and the tests that follow would stay nicer.
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), getpriority(PRIO_PROCESS, 0) + 3), 0);
    maker = this_thread_attr();
    // Made after the change, since a new thread starts with the niceness of the one that creates
    // it.
    host::ClientLoops loops(1);
    std::promise<SchedAttr> seen;
    asio::post(loops.next(), [&] { seen.set_value(this_thread_attr()); });
    // Waits for the loop's answer before the loops are stopped; the promise would otherwise be
    // gone while the task still needs it.
    loop = seen.get_future().get();
    loops.stop();
  }).join();
  EXPECT_EQ(loop.policy, static_cast<std::uint32_t>(SCHED_OTHER));
  EXPECT_EQ(loop.nice, maker.nice);
  // Without a raised value the comparison above would prove little: 0 equals 0 even if the loops
  // had set their own niceness.
  EXPECT_GT(maker.nice, 0);
  // A kernel that reports no turn length (before 6.12) has no turns of a chosen length.
  if (maker.runtime != 0) {
    // The kernel gives this in nanoseconds, so 100,000 is a turn of 0.1 ms.
    EXPECT_EQ(loop.runtime, 100'000u);
  }
}

}  // namespace
