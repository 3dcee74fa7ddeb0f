// The client session against mosquitto, and the broker against mosquitto_pub,
// mosquitto_sub and MQTT.js, all on loopback ports of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "comm/ws/comm_ws.hpp"
#include "io/mqtt/broker.hpp"
#include "io/mqtt/session.hpp"
#include "io/mqtt/tests/fixture.hpp"
#include "io/mqtt/tests/peer_support.hpp"

namespace korvidane::io::mqtt {
namespace {

namespace asio = boost::asio;
using core::JsonValue;
using std::chrono::milliseconds;
using test::Child;
using test::TempDir;

// One event loop for everything a test runs, so that a session keeps the loop it
// was connected on.
class Loop {
 public:
  // Calls `f` once to make the coroutine, spawns it on `io_` and drives the loop until the
  // completion handler sets `done` or `limit` passes. The closure behind `f` belongs to the caller
  // and lives until this call returns, so a coroutine that finishes in time may use its captures
  // throughout.
  template <class F>
  void run(F&& f, std::chrono::seconds limit = std::chrono::seconds(30)) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io_, std::forward<F>(f)(), [&](std::exception_ptr e) {
      done = true;
      error = e;
    });
    // A context that has run out of work stays stopped, and run_one_for would then return at once
    // without running anything. Because one Loop serves many calls, the stopped state is cleared
    // before each drive; the spawn queued above is kept.
    io_.restart();
    // The slices of 50 ms below let the deadline be checked even while no handler is ready.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_for(milliseconds(50));
    // A fatal assertion in a helper only returns from the helper. After a timeout the calling test
    // goes on, so callers must still check the result that the coroutine was meant to fill in.
    ASSERT_TRUE(done) << "timed out";
    // An exception that left the coroutine is thrown again on the test's own stack, where gtest
    // reports it as a failure of that test.
    if (error) std::rethrow_exception(error);
  }

 private:
  // Kept across calls to run(), since the sockets and timers of a session opened in one call are
  // used again in the next. Between calls nothing advances: a session reads and answers only while
  // run() is driving.
  asio::io_context io_;
};

// A blocking connect on a context of its own, so it doesn't disturb a Loop. The probe connection
// is closed again as the socket goes out of scope.
bool port_open(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Tries up to 1500 times with 20 ms between attempts, so about 30 s when connections are refused
// at once, and returns false after that.
bool wait_port(std::uint16_t port) {
  for (int i = 0; i < 1500; ++i) {
    if (port_open(port)) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// Waits until `child`'s output holds `text`.
bool wait_output(const Child& child, const std::string& text, milliseconds limit = milliseconds(5000)) {
  // The search covers the whole output on each pass, so text printed before this call counts too.
  // Callers that need a fresh line must wait for a text that can't have appeared earlier.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// A mosquitto broker with a configuration of our own: a TCP and a WebSocket
// listener on loopback, anonymous or with one user.
class Mosquitto {
 public:
  // Writes the configuration, creates the password file if one is needed, and only then starts the
  // process. The directory and both ports come from member initialisers, so they are set before
  // this body uses them.
  explicit Mosquitto(bool with_user) : with_user_(with_user) {
    // mosquitto drops to its own user when started as root.
    std::filesystem::permissions(dir_.path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
    std::ofstream conf(dir_.path + "/mosquitto.conf");
    // With per-listener settings off, the access rules written below hold for both listeners. With
    // persistence off, nothing such as a retained message survives a stop and start.
    conf << "per_listener_settings false\npersistence false\n";
    conf << "listener " << port << " 127.0.0.1\n";
    // The protocol line applies to the listener named just before it, so it has to follow the
    // WebSocket listener and not the TCP one.
    conf << "listener " << ws_port << " 127.0.0.1\nprotocol websockets\n";
    if (with_user) {
      conf << "allow_anonymous false\npassword_file " << dir_.path << "/passwd\n";
      // The tool creates the file (-c) and takes the password from the command line (-b), so it
      // asks nothing. It has to finish before start(), because mosquitto reads the file as it
      // comes up.
      Child passwd({"mosquitto_passwd", "-b", "-c", dir_.path + "/passwd", "op", "pw"}, {}, dir_.path + "/passwd.log");
      passwd.wait(milliseconds(5000));
    } else {
      conf << "allow_anonymous true\n";
    }
    // Closing flushes the stream; without it mosquitto could open an empty or partial
    // configuration, as the stream would otherwise live until the constructor ends.
    conf.close();
    start();
  }
  // Also used by a test after stop(). The same file and ports are used again, so a client
  // configuration made before the stop still leads to the new process.
  void start() {
    child_.emplace(std::vector<std::string>{"mosquitto", "-c", dir_.path + "/mosquitto.conf"},
                   std::vector<std::string>{}, dir_.path + "/mosquitto.log");
    // Both listeners must accept a connection before `up` turns true. If the TCP port never opens,
    // the WebSocket port isn't probed. Tests assert on `up` and print the log when it is false.
    up = wait_port(port) && wait_port(ws_port);
  }
  // Destroying the Child is what takes the broker away. The configuration, the password file and
  // the ports remain, which lets start() bring it back at the same address.
  void stop() { child_.reset(); }
  std::string log() const { return test::read_file(dir_.path + "/mosquitto.log"); }

  TempDir dir_;
  bool with_user_;
  // Picked once per object and not per start, so that the address stays the same over a restart.
  std::uint16_t port = test::free_tcp_port();
  std::uint16_t ws_port = test::free_tcp_port();
  bool up = false;

 private:
  // Declared after `dir_`, and so destroyed before it: the process handle goes first, while the
  // directory with its configuration and log is still there.
  std::optional<Child> child_;
};

// Runs a tool to its end, for at most 10 s, and returns what it printed. When wait() yields no
// exit code the status becomes -1, so a check against 0 fails for a tool that didn't finish as
// well as for one that reported an error.
std::string run_tool(const std::vector<std::string>& argv, const std::string& log, int* status = nullptr) {
  Child tool(argv, {}, log);
  auto done = tool.wait(milliseconds(10000));
  if (status != nullptr) *status = done.value_or(-1);
  return tool.output();
}

core::Variable topic_var(std::string name, std::string topic_name) {
  return test::topic_var(std::move(name), std::move(topic_name));
}

// Opens our client session over TCP or WebSocket.
asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> open_session(
    std::uint16_t port, bool websocket, const core::SessionConfig& config) {
  core::MessageLog log;
  // Starts out as a null link in the success state; one of the two branches replaces it before it
  // is looked at.
  std::expected<core::CommPtr, core::CommError> link;
  if (websocket) {
    auto connector = comm::ws::CommWsClientFactory{}.create_connector_for(
        JsonValue{{"endpoint", "ws://127.0.0.1:" + std::to_string(port) + "/mqtt"}}, log, "mqtt");
    link = co_await (*connector)->open();
  } else {
    comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, log);
    link = co_await connector.open();
  }
  // A failure to open the link is turned into the error type that the MQTT connect also returns,
  // so callers handle one kind of error for both stages.
  if (!link) co_return std::unexpected(core::IoError(link.error()));
  // The link is moved into the session, which carries the connection from here on.
  co_return co_await MqttSession::connect(std::move(*link), config);
}

// Polls up to ten times, each in its own run of the loop, and stops at the wanted value. It looks
// at the first variable alone, so a test has to list the variable it waits for first. The last
// value is returned even on a mismatch, so that the caller's EXPECT_EQ prints it.
JsonValue poll_until(Loop& loop, core::ProtocolSession& session, const JsonValue& wanted) {
  // Starts as null, so waiting for null would return without a single poll.
  JsonValue last;
  for (int i = 0; i < 10 && last != wanted; ++i) {
    loop.run([&]() -> asio::awaitable<void> {
      auto values = co_await session.poll();
      last = values.at(0).value;
    });
  }
  return last;
}

// For each protocol version, a value goes from mosquitto_pub to our session and another from our
// session to mosquitto_sub. The tools stay on the TCP listener even when the session uses
// WebSocket, so that case also crosses the broker's two listeners.
TEST(MqttPeer, ClientAgainstMosquitto) {
  KV_REQUIRE_PEER(test::have_program("mosquitto"), "mosquitto is not installed: run scripts/setup");
  KV_REQUIRE_PEER(test::have_program("mosquitto_pub") && test::have_program("mosquitto_sub"),
                  "mosquitto-clients is not installed: run scripts/setup");
  Mosquitto broker(false);
  ASSERT_TRUE(broker.up) << broker.log();
  Loop loop;
  struct Case {
    const char* version;
    const char* tool_version;
    bool websocket;
  };
  // The version is spelled one way for our settings and another for the tools' -V option. The
  // tool's spelling also goes into the topics and the client id, so a message retained in one case
  // can't satisfy the next.
  for (const Case c : {Case{"3.1.1", "mqttv311", false}, Case{"5.0", "5", true}, Case{"3.1", "mqttv31", false}}) {
    SCOPED_TRACE(c.version);
    core::SessionConfig config;
    // The retain flag is needed by the last step: mosquitto_sub starts after the write has
    // finished and would otherwise wait its 5 s for nothing.
    config.settings = JsonValue{{"protocolVersion", c.version},
                                {"qos", 1},
                                {"retain", true},
                                {"clientId", std::string("kv-") + c.tool_version}};
    // `in` has to stay first, as poll_until reads the value at index 0.
    config.variables = {topic_var("in", "kv/in/" + std::string(c.tool_version)),
                        topic_var("out", "kv/out/" + std::string(c.tool_version))};
    // Starts as an error, so that if the loop times out before the assignment the check below
    // fails instead of going on with a null session.
    std::expected<core::ProtocolSessionPtr, core::IoError> session = std::unexpected(core::IoError::other("not run"));
    loop.run([&]() -> asio::awaitable<void> {
      session = co_await open_session(c.websocket ? broker.ws_port : broker.port, c.websocket, config);
    });
    ASSERT_TRUE(session.has_value()) << session.error().display() << broker.log();
    EXPECT_EQ((*session)->poll_stats().event.subscriptions, 2u);

    const auto port = std::to_string(broker.port);
    int status = -1;
    run_tool({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-V", c.tool_version, "-q", "1", "-t",
              "kv/in/" + std::string(c.tool_version), "-m", "42"},
             broker.dir_.path + "/pub.log", &status);
    EXPECT_EQ(status, 0);
    // The payload arrives as the text 42 and has to come out of the session as a number, since it
    // is compared with an integer.
    EXPECT_EQ(poll_until(loop, **session, 42), 42);

    std::expected<void, core::IoError> written;
    loop.run([&]() -> asio::awaitable<void> {
      // Built by count and value, with no initializer list in the coroutine body; session_test.cpp
      // notes that g++ 12 can't keep one alive across a co_await.
      const std::vector<core::WriteItem> items(1, core::WriteItem{"out", 7});
      written = co_await (*session)->write_pending(items);
    });
    EXPECT_TRUE(written.has_value()) << written.error().display();
    // Exits after one message (-C 1) or after 5 s (-W 5), so a lost write shows as empty output
    // and not as a test that hangs.
    const auto seen = run_tool({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-V", c.tool_version, "-t",
                                "kv/out/" + std::string(c.tool_version), "-C", "1", "-W", "5"},
                               broker.dir_.path + "/sub.log");
    // The number 7 was sent as plain text; the newline is added by mosquitto_sub.
    EXPECT_EQ(seen, "7\n");
  }
}

// A broker that never pauses between messages for as long as the wait for the
// next one (60 ms) still gets a poll answered every cycle, with a newer value
// each time. The publisher's pipeline ends with it, whatever it started.
TEST(MqttPeer, ABrokerPublishingWithoutPauseStillGivesValuesEveryCycle) {
  KV_REQUIRE_PEER(test::have_program("mosquitto"), "mosquitto is not installed: run scripts/setup");
  KV_REQUIRE_PEER(test::have_program("mosquitto_pub"), "mosquitto-clients is not installed: run scripts/setup");
  Mosquitto broker(false);
  ASSERT_TRUE(broker.up) << broker.log();
  Loop loop;
  const auto port = std::to_string(broker.port);
  struct Case {
    const char* what;
    const char* numbers;  // a shell pipeline writing one rising number a line
  };
  // One process writes the numbers 20 ms apart, so that the gaps stay well under
  // the 60 ms wait even on a busy machine: a cycle that only ended on a pause
  // would not end for as long as the publisher runs.
  for (const Case c :
       {Case{"every 20 ms",
             "/usr/bin/python3 -u -c 'import itertools, time\nfor i in itertools.count(1):\n"
             "    print(i, flush=True)\n    time.sleep(0.02)'"},
        Case{"full speed", "seq 1 1000000000"}}) {
    SCOPED_TRACE(c.what);
    // Lives outside the block, because the publisher must already be destroyed when its process
    // group is checked.
    int group = 0;
    {
      // The -l option publishes each input line as a message of its own, so the rising numbers
      // become rising payloads on one topic.
      Child publisher({"sh", "-c", std::string(c.numbers) + " | mosquitto_pub -h 127.0.0.1 -p " + port +
                                       " -t kv/fast -q 0 -l"},
                      {}, broker.dir_.path + "/fast_pub.log");
      // The shell's pid is used below as the id of the process group that holds the whole
      // pipeline: the shell, the number source and mosquitto_pub.
      group = publisher.pid();
      core::SessionConfig config;
      config.settings = JsonValue{{"protocolVersion", "3.1.1"}, {"qos", 0}, {"clientId", "kv-fast"}};
      config.variables = {topic_var("fast", "kv/fast")};
      std::expected<core::ProtocolSessionPtr, core::IoError> session =
          std::unexpected(core::IoError::other("not run"));
      loop.run([&]() -> asio::awaitable<void> { session = co_await open_session(broker.port, false, config); });
      ASSERT_TRUE(session.has_value()) << session.error().display() << broker.log();
      std::vector<std::int64_t> seen;
      for (int cycle = 0; cycle < 6; ++cycle) {
        JsonValue value;
        // The bound is the first wait (1 s) and the follow-up's, with a wide margin.
        loop.run(
            [&]() -> asio::awaitable<void> {
              auto values = co_await (*session)->poll();
              value = values.at(0).value;
            },
            std::chrono::seconds(5));
        // A cycle that read null is left out. Six cycles therefore give six numbers, or five when
        // the first came too early, which is why five is the least accepted.
        if (value.is_number_integer()) seen.push_back(value.get<std::int64_t>());
      }
      // The first cycle may come before the first message; every later one has a
      // newer value than the one before.
      ASSERT_GE(seen.size(), 5u) << publisher.output();
      // Strictly greater, so a cycle that merely repeated the cached value fails: 40, 40 is an
      // error although a value was there.
      for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << "cycle " << i;
    }
    EXPECT_FALSE(korvidane::testing::peers::group_running(group)) << "the publisher's pipeline outlived it";
  }
}

// The oversized message is retained before the client exists, so the broker delivers it as soon as
// the session subscribes. The small one is published later, so it can only be read if the link
// survived.
TEST(MqttPeer, ARetainedMessageOverTheClientLimitKeepsTheLinkUp) {
  KV_REQUIRE_PEER(test::have_program("mosquitto"), "mosquitto is not installed: run scripts/setup");
  KV_REQUIRE_PEER(test::have_program("mosquitto_pub") && test::have_program("mosquitto_sub"),
                  "mosquitto-clients is not installed: run scripts/setup");
  Mosquitto broker(false);
  ASSERT_TRUE(broker.up) << broker.log();
  const auto port = std::to_string(broker.port);
  const std::string big = broker.dir_.path + "/big.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // mosquitto_pub reads it. The payload alone is twice the client's limit.
  std::ofstream(big, std::ios::binary) << std::string(2 * MqttIo::kMaxPacketBody, 'x');
  int status = -1;
  run_tool({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-r", "-q", "1", "-t", "kv/big", "-f", big},
           broker.dir_.path + "/pub-big.log", &status);
  // Without the stored message the rest would pass without testing anything, so the test stops
  // here.
  ASSERT_EQ(status, 0);

  Loop loop;
  core::SessionConfig config;
  config.settings = JsonValue{{"clientId", "kv-big"}};
  // `small` comes first because poll_until looks at the first variable.
  config.variables = {topic_var("small", "kv/small"), topic_var("big", "kv/big")};
  std::expected<core::ProtocolSessionPtr, core::IoError> session = std::unexpected(core::IoError::other("not run"));
  loop.run([&]() -> asio::awaitable<void> { session = co_await open_session(broker.port, false, config); });
  ASSERT_TRUE(session.has_value()) << session.error().display() << broker.log();
  run_tool({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-q", "1", "-t", "kv/small", "-m", "42"},
           broker.dir_.path + "/pub-small.log", &status);
  EXPECT_EQ(status, 0);
  // The retained message comes first and is dropped; the link stays up and the
  // next message arrives on it.
  EXPECT_EQ(poll_until(loop, **session, 42), 42);
  EXPECT_TRUE((*session)->is_ok());
}

TEST(MqttPeer, ClientLoginAndALostBroker) {
  KV_REQUIRE_PEER(test::have_program("mosquitto"), "mosquitto is not installed: run scripts/setup");
  KV_REQUIRE_PEER(test::have_program("mosquitto_pub") && test::have_program("mosquitto_sub"),
                  "mosquitto-clients is not installed: run scripts/setup");
  Mosquitto broker(true);
  ASSERT_TRUE(broker.up) << broker.log();
  Loop loop;
  core::SessionConfig config;
  config.variables = {topic_var("in", "kv/in")};
  // The broker knows user op with password pw. The refused logins differ in their code by version:
  // 0x05 in 3.1.1 and 0x87 in 5.0. The last case has blanks around the password and must still log
  // in, which shows that the session trims them; an empty error text means success.
  for (const auto& [version, password, error] :
       {std::tuple{"3.1.1", "bad", "CONNECT refused, reason code 0x05"},
        std::tuple{"5.0", "bad", "CONNECT refused, reason code 0x87"}, std::tuple{"3.1.1", " pw ", ""}}) {
    SCOPED_TRACE(std::string(version) + " " + password);
    // The good login has to stay the last case: `config` keeps these settings after the loop, and
    // both later connects use them.
    config.settings = JsonValue{{"protocolVersion", version}, {"username", "op"}, {"password", password}};
    std::expected<core::ProtocolSessionPtr, core::IoError> session = std::unexpected(core::IoError::other("not run"));
    loop.run([&]() -> asio::awaitable<void> { session = co_await open_session(broker.port, false, config); });
    if (std::string(error).empty()) {
      ASSERT_TRUE(session.has_value()) << session.error().display();
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().display(), error);
    }
  }

  // The broker goes away mid-session: the session notices; a new connect succeeds
  // once the broker is back.
  std::expected<core::ProtocolSessionPtr, core::IoError> session = std::unexpected(core::IoError::other("not run"));
  loop.run([&]() -> asio::awaitable<void> { session = co_await open_session(broker.port, false, config); });
  ASSERT_TRUE(session.has_value());
  broker.stop();
  // The session can notice the loss only while the loop runs, so it is polled, at most five times,
  // until it reports the link as down.
  for (int i = 0; i < 5 && (*session)->is_ok(); ++i) {
    loop.run([&]() -> asio::awaitable<void> { co_await (*session)->poll(); });
  }
  EXPECT_FALSE((*session)->is_ok());
  EXPECT_GE((*session)->poll_stats().read.bad, 1u);
  broker.start();
  ASSERT_TRUE(broker.up);
  // The new session is opened on the same Loop and port, and it replaces the dead one only after
  // the connect has returned.
  loop.run([&]() -> asio::awaitable<void> { session = co_await open_session(broker.port, false, config); });
  EXPECT_TRUE(session.has_value()) << session.error().display();
}

// Our broker on a TCP and a WebSocket listener, served on a thread of its own.
class OurBroker {
 public:
  // Binds both listeners while this thread drives the loop, queues an accept loop for each, and
  // starts the serving thread last. Until then nothing else touches the members, so they need no
  // lock.
  explicit OurBroker(JsonValue settings) {
    core::SessionConfig config;
    config.settings = std::move(settings);
    broker_ = std::make_shared<MqttBroker>(config, state_);
    bool bound = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          core::MessageLog log;
          auto tcp = co_await comm::tcp::CommTcpServerConnector::bind("127.0.0.1", 0, log);
          auto ws = co_await comm::ws::CommWsServerFactory{}.bind_for("127.0.0.1", 0, log, "mqtt", 0);
          // Both or neither: if one bind fails the ports stay 0 and no listener is kept. A test
          // can tell by checking `port` against 0.
          if (tcp && ws) {
            port = (*tcp)->local_port();
            ws_port = static_cast<comm::ws::CommWsServerConnector&>(**ws).local_port();
            tcp_ = std::move(*tcp);
            ws_ = std::move(*ws);
          }
          // Set after a failed bind too, so the wait below ends early in either case.
          bound = true;
        },
        asio::detached);
    for (int i = 0; i < 100 && !bound; ++i) io_.run_one_for(milliseconds(50));
    io_.restart();
    if (tcp_) accept(*tcp_);
    if (ws_) accept(*ws_);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OurBroker() {
    // Needed because the work guard and the accept loops would keep run() going for ever. The join
    // comes before the listeners are released, so no coroutine is still running on them.
    io_.stop();
    thread_.join();
    // The listeners' sockets belong to io_, which goes first of the members.
    tcp_.reset();
    ws_.reset();
  }

  std::uint16_t port = 0;
  std::uint16_t ws_port = 0;

 private:
  // Starts an endless accept loop. Each client is served by a coroutine of its own, so one that
  // stays connected doesn't hold up the next, and a failed accept is simply tried again. The loop
  // holds `this` and `listener` by reference, so both must live until the thread has been joined.
  void accept(core::CommServerConnector& listener) {
    asio::co_spawn(
        io_,
        [this, &listener]() -> asio::awaitable<void> {
          while (true) {
            auto client = co_await listener.accept();
            if (!client) continue;
            asio::co_spawn(io_, broker_->serve_client(std::move(*client), false), asio::detached);
          }
        },
        asio::detached);
  }

  std::shared_ptr<core::ServerState> state_ = std::make_shared<core::ServerState>();
  std::shared_ptr<MqttBroker> broker_;
  std::unique_ptr<core::CommServerConnector> tcp_;
  std::unique_ptr<core::CommServerConnector> ws_;
  asio::io_context io_;
  // Keeps run() from returning when nothing is pending. It is built from `io_` and so must be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// Each version uses topics and client ids with its own name in them, since both run against the
// same broker object and a retained message of the first would still be there.
TEST(MqttPeer, BrokerWithMosquittoClients) {
  KV_REQUIRE_PEER(test::have_program("mosquitto_pub") && test::have_program("mosquitto_sub"),
                  "mosquitto-clients is not installed: run scripts/setup");
  OurBroker broker(JsonValue::object());
  ASSERT_NE(broker.port, 0);
  TempDir dir;
  const auto port = std::to_string(broker.port);
  for (const std::string v : {"mqttv311", "5"}) {
    SCOPED_TRACE(v);
    const std::vector<std::string> base{"-h", "127.0.0.1", "-p", port, "-V", v};
    // Line-buffered, so that the debug lines show while the tool still runs.
    auto tool = [&](std::string name, std::vector<std::string> args) {
      std::vector<std::string> argv{"stdbuf", "-oL", std::move(name)};
      argv.insert(argv.end(), base.begin(), base.end());
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    };
    int status = -1;
    // Retained, then read by a later subscriber.
    run_tool(tool("mosquitto_pub", {"-r", "-q", "1", "-t", "r/" + v + "/x", "-m", "kept"}),
             dir.path + "/p-" + v + ".log", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run_tool(tool("mosquitto_sub", {"-t", "r/" + v + "/#", "-v", "-C", "1", "-W", "5", "-q", "2"}),
                       dir.path + "/s-" + v + ".log"),
              "r/" + v + "/x kept\n");

    // QoS 2 end to end, to a subscriber that is already there.
    {
      Child sub(tool("mosquitto_sub", {"-d", "-t", "live/" + v, "-C", "1", "-W", "8", "-q", "2"}), {},
                dir.path + "/live-" + v + ".log");
      // The message below isn't retained, so it must not be published before the broker has
      // confirmed the subscription; the tool's debug output (-d) shows when that is.
      ASSERT_TRUE(wait_output(sub, "SUBACK")) << sub.output();
      run_tool(tool("mosquitto_pub", {"-q", "2", "-t", "live/" + v, "-m", "two"}), dir.path + "/p2-" + v + ".log",
               &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(sub.wait(milliseconds(5000)), 0);
      // The debug lines share this output, so the payload is looked for as a line of its own.
      EXPECT_NE(sub.output().find("\ntwo\n"), std::string::npos) << sub.output();
    }

    // Clean session off: a QoS 1 message published while the subscriber is away.
    std::vector<std::string> keep{"-c", "-i", "keep-" + v, "-q", "1", "-t", "s/" + v};
    // In 5.0 a session ends with its connection unless an expiry is asked for, so 300 s is
    // requested here.
    if (v == "5") keep.insert(keep.end(), {"-x", "300"});
    auto first = keep;
    // -E makes the tool leave once its subscription is acknowledged, without waiting for a
    // message. That creates the stored session and leaves the subscriber away.
    first.push_back("-E");
    run_tool(tool("mosquitto_sub", first), dir.path + "/k1-" + v + ".log", &status);
    EXPECT_EQ(status, 0);
    run_tool(tool("mosquitto_pub", {"-q", "1", "-t", "s/" + v, "-m", "missed"}), dir.path + "/p3-" + v + ".log",
             &status);
    auto again = keep;
    again.insert(again.end(), {"-C", "1", "-W", "5"});
    EXPECT_EQ(run_tool(tool("mosquitto_sub", again), dir.path + "/k2-" + v + ".log"), "missed\n");

    // A client that vanishes leaves its will.
    {
      Child watcher(tool("mosquitto_sub", {"-d", "-t", "will/" + v, "-C", "1", "-W", "8"}), {},
                    dir.path + "/w-" + v + ".log");
      ASSERT_TRUE(wait_output(watcher, "SUBACK")) << watcher.output();
      // The topic `nothing` gets no message; subscribing to it keeps the tool connected and yields
      // a SUBACK line that proves the connection, and with it the will, was accepted.
      Child dying(tool("mosquitto_sub", {"-d", "-i", "dying-" + v, "--will-topic", "will/" + v, "--will-payload",
                                         "gone", "-t", "nothing"}),
                  {}, dir.path + "/d-" + v + ".log");
      ASSERT_TRUE(wait_output(dying, "SUBACK")) << dying.output();
      // An orderly exit would send DISCONNECT, on which a broker discards the will. SIGKILL leaves
      // the tool no chance to send it.
      kill(dying.pid(), SIGKILL);
      EXPECT_EQ(watcher.wait(milliseconds(5000)), 0);
      EXPECT_NE(watcher.output().find("\ngone\n"), std::string::npos) << watcher.output();
    }
  }
}

TEST(MqttPeer, BrokerRefusesWrongCredentials) {
  KV_REQUIRE_PEER(test::have_program("mosquitto_pub") && test::have_program("mosquitto_sub"),
                  "mosquitto-clients is not installed: run scripts/setup");
  OurBroker broker(JsonValue{{"username", "op"}, {"password", "pw"}});
  TempDir dir;
  const auto port = std::to_string(broker.port);
  int status = -1;
  const auto refused =
      run_tool({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-u", "op", "-P", "bad", "-t", "x", "-m", "1"},
               dir.path + "/bad.log", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(refused.find("not authorised"), std::string::npos) << refused;
  // The same command with the right password has to pass, so the failure above is due to the
  // password and not to the connection or the topic.
  run_tool({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-u", "op", "-P", "pw", "-t", "x", "-m", "1"},
           dir.path + "/ok.log", &status);
  EXPECT_EQ(status, 0);

  const std::string script = test::source_path("tests/peers/mqtt/mqttjs_peer.js");
  // These are protocol levels: 4 stands for 3.1.1 and 5 for 5.0. The script gets the wrong
  // password and the word `refused`, and its exit status 0 counts as having seen the refusal.
  for (const char* protocol : {"4", "5"}) {
    const auto out =
        run_tool({"node", script, "ws://127.0.0.1:" + std::to_string(broker.ws_port), protocol, "refused", "op", "bad"},
                 dir.path + "/js.log", &status);
    EXPECT_EQ(status, 0) << out;
  }
}

TEST(MqttPeer, BrokerWithMqttJs) {
  KV_REQUIRE_PEER(test::have_program("node"), "node is not installed: run scripts/setup");
  KV_REQUIRE_PEER(!test::node_modules_with("mqtt").empty(), test::npm_missing("mqtt"));
  OurBroker broker(JsonValue::object());
  TempDir dir;
  const std::string script = test::source_path("tests/peers/mqtt/mqttjs_peer.js");
  // Two transports, two protocol levels and two scenarios make eight runs of the script, one after
  // another against the same broker.
  for (const auto& url :
       {"ws://127.0.0.1:" + std::to_string(broker.ws_port), "mqtt://127.0.0.1:" + std::to_string(broker.port)}) {
    for (const char* protocol : {"4", "5"}) {
      for (const char* scenario : {"roundtrip", "session"}) {
        SCOPED_TRACE(url + " " + protocol + " " + scenario);
        int status = -1;
        const auto out = run_tool({"node", script, url, protocol, scenario}, dir.path + "/js.log", &status);
        EXPECT_EQ(status, 0) << out;
      }
    }
  }
}

}  // namespace
}  // namespace korvidane::io::mqtt
