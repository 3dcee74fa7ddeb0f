// The S7 Plus client against a small controller written in Python (its ssl
// module speaks the TLS 1.3 side): the opening sequence, the certificate pin,
// reads, writes, the controller's limits, and the ways a controller can
// misbehave.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "io/siemens-plus/cert_pin.hpp"
#include "io/siemens-plus/factory.hpp"
#include "io/siemens-plus/session.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"
#include "core/coroutine_frames.hpp"

// Runs the S7 Plus client over loopback TCP against a peer process and checks both ends: the
// values and errors the client returns, and the request lines the peer prints. A test calls
// start() first, because it learns the port that config(), build() and open() use. build() goes
// through the factory and yields a session, while open() makes the bare connection, so that a test
// can set its time-out, catch its notes or pass its own variables. requests() is read once the
// coroutine has finished. The certificates are shared by the suite, but the pin file belongs to
// one test.
KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::siemens_plus {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace test = korvidane::testing;
using Json = core::JsonValue;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The SHA-256 fingerprint openssl shows for a certificate file.
std::string openssl_fingerprint(const fs::path& cert, const fs::path& dir) {
  const fs::path out = dir / "fingerprint.txt";
  const std::string cmd =
      "openssl x509 -in '" + cert.string() + "' -noout -fingerprint -sha256 > '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::string text = read_text(out);
  auto eq = text.find('=');
  if (eq == std::string::npos) return {};
  // openssl prints a label, '=' and the digest. The label and the line end are dropped because the
  // result is compared with the pin file character by character.
  text = text.substr(eq + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

core::Variable var(std::string name, std::string access) {
  core::Variable v;
  v.name = std::move(name);
  v.parameters.emplace("SimPlusAccessString", std::move(access));
  return v;
}

// Looks a value up by name, so a test need not know the poll's order. The reference points into
// `values` and ends when that vector is reassigned. An unknown name throws instead of returning a
// default that could pass a check.
const core::PollValue& value_of(const std::vector<core::PollValue>& values, const std::string& name) {
  for (const auto& v : values)
    if (v.name_text() == name) return v;
  throw std::runtime_error("no value for " + name);
}

// Holds one test's controller process, pin directory and current port. start() may be called
// several times in a test: each call replaces the controller and updates the port, while the pin
// directory stays until TearDown().
class S7PlusSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = fs::temp_directory_path() / ("kv-s7plus-certs-" + std::to_string(::getpid()));
    fs::create_directories(certs);
    // Two self-signed certificates with different keys: the controller presents "a" unless told
    // otherwise, and "b" plays the certificate that does not match the pin. They are made once
    // because running openssl for each test would be slow.
    for (const char* name : {"a", "b"}) {
      const std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
          "-subj /CN=plc-" +
          std::string(name) + " -keyout '" + (certs / name).string() + ".key' -out '" + (certs / name).string() +
          ".crt' 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() { fs::remove_all(certs); }

  void SetUp() override {
    // One directory per test, so a certificate pinned by one test is unknown to the next. SetUp()
    // only removes it, so a test that writes into it before the client does has to create it
    // first.
    data = fs::temp_directory_path() / ("kv-s7plus-data-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data);
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(data);
  }

  // Starts the test controller; false when it did not come up.
  bool start(const std::string& mode = "normal", const char* cert = "a", int max_read = 20, int max_write = 20) {
    server = std::make_unique<test::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", test::source_path("tests/peers/s7plus/server.py"), "--cert",
        (certs / cert).string() + ".crt", "--key", (certs / cert).string() + ".key", "--mode", mode, "--max-read",
        std::to_string(max_read), "--max-write", std::to_string(max_write)});
    // The port line is also the sign that the controller is up; until it is read, `port` keeps its
    // previous value. "PORT 4711" gives 4711.
    auto line = server->read_line(std::chrono::seconds(10));
    if (!line || line->rfind("PORT ", 0) != 0) return false;
    port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
    return true;
  }

  // The next `n` request lines of the controller.
  std::vector<std::string> requests(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    // Lines without the "REQ " prefix are skipped and do not count towards n. `wait` applies to
    // each line, not to the whole call. When no line comes the result is shorter than n, so
    // callers compare the whole vector or check its size before indexing.
    std::vector<std::string> out;
    while (out.size() < n) {
      auto line = server->read_line(wait);
      if (!line) break;
      if (line->rfind("REQ ", 0) == 0) out.push_back(line->substr(4));
    }
    return out;
  }

  core::SessionConfig config(std::vector<core::Variable> variables) const {
    core::SessionConfig c;
    c.variables = std::move(variables);
    c.connection = Json{{"hostname", "127.0.0.1"}, {"port", port}};
    c.comm_type = core::ECommType::TcpClient;
    return c;
  }

  // The link is opened here and handed over to the factory. `c` is held by reference across the
  // awaits, so it has to outlive them.
  asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build(const core::SessionConfig& c) {
    comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, core::MessageLog());
    auto link = co_await connector.open();
    if (!link) co_return std::unexpected(core::IoError(link.error()));
    co_return co_await SystemSiemensPlusFactory(data).build_session(std::move(*link), c);
  }

  // Opens the connection itself, with a short reply time-out.
  asio::awaitable<std::expected<std::unique_ptr<PlusConnection>, S7pError>> open(
      std::chrono::milliseconds timeout, std::vector<std::string>* notes = nullptr) {
    comm::tcp::CommTcpClientConnector connector("127.0.0.1", port, core::MessageLog());
    auto link = co_await connector.open();
    if (!link) co_return std::unexpected(S7pError::comm(link.error()));
    PlusOptions options;
    options.reply_timeout = timeout;
    options.pin_file = data / kPinFileName;
    // The entry names host and port, so a controller restarted on another port gets its own entry
    // in the same pin file.
    options.pin_entry = pin_entry("127.0.0.1", port);
    // The callback keeps the bare pointer, so the vector has to outlive the connection.
    if (notes) options.note = [notes](const std::string& t) { notes->push_back(t); };
    co_return co_await PlusConnection::open(std::move(*link), std::move(options));
  }

  fs::path pin_file() const { return data / std::string(kPinFileName); }

  static inline fs::path certs;
  fs::path data;
  std::unique_ptr<test::PeerProcess> server;
  std::uint16_t port = 0;
};

TEST_F(S7PlusSession, ReadsAndWritesThroughTls) {
  ASSERT_TRUE(start("normal", "a", 2, 2));
  // Nine variables, eight with a usable address. Besides plain values there is a struct (s), an
  // item the controller refuses to read (x), one it refuses to write (e) and one it leaves out of
  // its answer (gap).
  auto c = config({var("a", "8A0E0001.A"), var("b", "8A0E0001.B"), var("c", "8A0E0001.C"), var("d", "52.1F.3"),
                   var("bad", "zz"), var("x", "8A0E0001.99"), var("s", "8A0E0001.D"), var("e", "8A0E0001.E"),
                   var("gap", "8A0E0001.77")});
  test::run([&]() -> asio::awaitable<void> {
    auto built = co_await build(c);
    CO_ASSERT(built.has_value());
    auto& session = **built;
    auto values = co_await session.poll();
    // "bad" has no usable address: it stays, read as not polled, and says why.
    EXPECT_EQ(values.size(), 9u);
    EXPECT_EQ(value_of(values, "bad").error, "not polled");
    EXPECT_EQ(session.left_out(), (std::vector<core::LeftOutVariable>{
                                      {"bad", "SimPlusAccessString 'zz' is not hexadecimal numbers joined by dots"}}));
    EXPECT_EQ(value_of(values, "a").value, Json(640));
    EXPECT_EQ(value_of(values, "b").value, Json(1.5));
    EXPECT_EQ(value_of(values, "c").value, Json("abc"));
    EXPECT_EQ(value_of(values, "d").value, Json(7));
    EXPECT_TRUE(value_of(values, "s").ok);
    EXPECT_TRUE(value_of(values, "s").value.is_null());
    // The refused item fails alone.
    EXPECT_FALSE(value_of(values, "x").ok);
    EXPECT_EQ(value_of(values, "x").error, "the controller refused the item: error code 0x8a");
    // An item the answer leaves out has no value, and the others keep theirs.
    EXPECT_FALSE(value_of(values, "gap").ok);
    EXPECT_EQ(value_of(values, "gap").error, "no value returned");
    EXPECT_EQ(session.poll_stats().read.bad, 1u);

    // Three items against a write limit of two make two requests. Each value is converted to the
    // type seen in the earlier poll: the text "300" is capped at 255, and true becomes the text
    // "true".
    std::vector<core::WriteItem> batch1{{"a", -5}, {"d", "300"}, {"c", true}};

    auto w = co_await session.write_pending(std::move(batch1));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().display());
    values = co_await session.poll();
    EXPECT_EQ(value_of(values, "a").value, Json(-5));
    EXPECT_EQ(value_of(values, "d").value, Json(255));  // saturated to USInt
    EXPECT_EQ(value_of(values, "c").value, Json("true"));

    struct Refused {
      core::WriteItem item;
      std::string error;
    };
    // Only the write of e reaches the controller; the client turns down the other five itself. The
    // type of x is unknown because its read was refused, although its address is usable.
    const std::vector<Refused> refused = {
        {{"e", 1}, "the controller refused the write of e: error code 0x8a"},
        {{"x", 1}, "variable x has not been read yet, so the type to write is not known"},
        {{"nope", 1}, "unknown variable nope"},
        {{"bad", 1}, "cannot write 'bad': SimPlusAccessString 'zz' is not hexadecimal numbers joined by dots"},
        {{"s", 1}, "protocol error: cannot build write value of type Struct from JSON"},
        {{"a", Json::object()}, "protocol error: cannot build write value of type DInt from JSON"},
    };
    for (const auto& r : refused) {
      std::vector<core::WriteItem> batch2{r.item};

      auto result = co_await session.write_pending(std::move(batch2));
      EXPECT_FALSE(result.has_value()) << r.item.name;
      if (!result) {
        EXPECT_EQ(result.error().display(), r.error);
      }
    }
    // A batch with one value that cannot be built sends nothing.
    std::vector<core::WriteItem> batch3{{"a", 1}, {"s", 2}};

    auto mixed = co_await session.write_pending(std::move(batch3));
    EXPECT_FALSE(mixed.has_value());
    values = co_await session.poll();
    EXPECT_EQ(value_of(values, "a").value, Json(-5));
    EXPECT_TRUE(session.is_ok());
  });

  // Sequence numbers count on from the opening; integrity ids from the limits read.
  const auto lines = requests(14);
  // Fourteen lines: four for the opening, four reads (eight usable variables, two each), two
  // writes (2 + 1 items) and four reads again. From seq 4 on, the integrity id is the sequence
  // number minus 3. Requests sent after these are left unread.
  const std::vector<std::string> expected = {
      "InitSsl seq=1 items=0 integrity=0",
      "CreateObject seq=2 items=0 integrity=0",
      "SessionVersion seq=3 items=1 integrity=0 ok",
      "GetMultiVariables seq=4 items=2 integrity=1",
      "GetMultiVariables seq=5 items=2 integrity=2",
      "GetMultiVariables seq=6 items=2 integrity=3",
      "GetMultiVariables seq=7 items=2 integrity=4",
      "GetMultiVariables seq=8 items=2 integrity=5",
      "SetMultiVariables seq=9 items=2 integrity=6",
      "SetMultiVariables seq=10 items=1 integrity=7",
      "GetMultiVariables seq=11 items=2 integrity=8",
      "GetMultiVariables seq=12 items=2 integrity=9",
      "GetMultiVariables seq=13 items=2 integrity=10",
      "GetMultiVariables seq=14 items=2 integrity=11",
  };
  EXPECT_EQ(lines, expected);

  // The certificate is pinned under its host and port, in openssl's form.
  const std::string fingerprint = openssl_fingerprint(certs / "a.crt", data);
  ASSERT_FALSE(fingerprint.empty());
  EXPECT_EQ(read_text(pin_file()), pin_entry("127.0.0.1", port) + " " + fingerprint + "\n");
}

// Pins certificate a by hand, then lets the controller present b under the same host and port. The
// error must carry the new fingerprint and the path of the pin file, and the file must stay as it
// was.
TEST_F(S7PlusSession, ChangedCertificateIsRefused) {
  ASSERT_TRUE(start("normal", "b"));
  fs::create_directories(data);
  const std::string pinned = openssl_fingerprint(certs / "a.crt", data);
  const std::string presented = openssl_fingerprint(certs / "b.crt", data);
  {
    std::ofstream out(pin_file());
    out << pin_entry("127.0.0.1", port) << ' ' << pinned << '\n';
  }
  const std::string before = read_text(pin_file());
  const auto c = config({var("a", "8A0E0001.A")});
  test::run([&]() -> asio::awaitable<void> {
    auto built = co_await build(c);
    CO_ASSERT(!built.has_value());
    const std::string text = built.error().display();
    EXPECT_NE(text.find("has changed"), std::string::npos) << text;
    EXPECT_NE(text.find(presented), std::string::npos) << text;
    EXPECT_NE(text.find(pin_file().string()), std::string::npos) << text;
  });
  EXPECT_EQ(read_text(pin_file()), before);
  // Nothing was asked of the controller inside TLS.
  auto lines = requests(2, std::chrono::milliseconds(500));
  // Two lines are asked for but one is expected, so a further request within the 500 ms would show
  // up. InitSsl is seen because it goes out before TLS starts.
  EXPECT_EQ(lines, std::vector<std::string>{"InitSsl seq=1 items=0 integrity=0"});
}

TEST_F(S7PlusSession, FirstUseIsToldAndLaterUseMatches) {
  ASSERT_TRUE(start());
  std::vector<std::string> notes;
  test::run([&]() -> asio::awaitable<void> {
    auto first = co_await open(std::chrono::seconds(5), &notes);
    CO_ASSERT(first.has_value());
    // The arrow reaches the unique_ptr inside the expected, so reset() destroys the connection.
    // Otherwise `first` would live on and keep the controller busy.
    first->reset();  // the controller serves one client at a time
    auto second = co_await open(std::chrono::seconds(5), &notes);
    EXPECT_TRUE(second.has_value());
  });
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(openssl_fingerprint(certs / "a.crt", data)), std::string::npos) << notes[0];
}

TEST_F(S7PlusSession, OpeningFailures) {
  struct Case {
    const char* mode;
    const char* error;  // a part of the error text
  };
  // The last two fail after TLS, once the certificate is pinned.
  for (const Case& c : {Case{"disconnect", "protocol error: expected COTP ConnectionConfirm, got DisconnectRequest"},
                        Case{"silent-cotp", "protocol error: no reply within 300 ms"}, Case{"tls12", "tls error: "},
                        Case{"no-ids", "protocol error: CreateObject response had no object ids"},
                        Case{"version-in-child", "protocol error: missing ServerSessionVersion attribute"}}) {
    // Checked before this mode's controller starts, so it proves that the three modes before it
    // failed without pinning anything. The order of the cases matters here.
    if (std::string_view(c.mode) == "no-ids") {
      EXPECT_FALSE(fs::exists(pin_file()));
    }
    ASSERT_TRUE(start(c.mode)) << c.mode;
    test::run([&]() -> asio::awaitable<void> {
      auto conn = co_await open(std::chrono::milliseconds(300));
      CO_ASSERT(!conn.has_value());
      EXPECT_NE(conn.error().display().find(c.error), std::string::npos) << c.mode << ": " << conn.error().display();
    });
  }

  // A connection confirm that arrives a byte at a time is still read whole.
  ASSERT_TRUE(start("trickle"));
  test::run([&]() -> asio::awaitable<void> {
    auto conn = co_await open(std::chrono::seconds(5));
    EXPECT_TRUE(conn.has_value()) << conn.error().display();
  });
}

// Each mode breaks the answer to a read after a good opening. Both values then carry the same
// error, but the link's fate differs. After a wrong sequence number or no reply, requests and
// answers can no longer be matched, so the link goes. A refusal or a stray item comes in an answer
// that matches its request, so the session can carry on.
TEST_F(S7PlusSession, MisbehavingAnswersFailTheRead) {
  struct Case {
    const char* mode;
    const char* error;
    bool link_kept;
  };
  // The opening uses sequence numbers 1 to 4, so the first read is request 5 and an answer
  // numbered 6 does not belong to it. Two variables go into one request, which puts item 3 out of
  // range.
  for (const Case& c : {
           Case{"wrong-seq", "protocol error: response sequence number 6 does not answer request 5", false},
           Case{"silent-read", "protocol error: no reply within 300 ms", false},
           Case{"negative-return",
                "protocol error: GetMultiVariables refused by the controller: return value -1 (0xffff)", true},
           Case{"stray-item", "protocol error: the answer names item 3, outside the 2 items of the request", true},
       }) {
    ASSERT_TRUE(start(c.mode)) << c.mode;
    const std::vector<PlusVariable> vars = {{"a", {0, 0x8A0E0001, 0x09F6, {0xA}}},
                                            {"d", {0, 0x52, 0x0E98, {0x1F, 0x3}}}};
    test::run([&]() -> asio::awaitable<void> {
      auto conn = co_await open(std::chrono::milliseconds(300));
      CO_ASSERT(conn.has_value());
      SiemensPlusSession session(std::move(*conn), vars);
      auto values = co_await session.poll();
      CO_ASSERT(values.size() == 2u);
      for (const auto& v : values) {
        EXPECT_FALSE(v.ok) << c.mode;
        EXPECT_EQ(v.error, c.error) << c.mode;
      }
      EXPECT_EQ(session.is_ok(), c.link_kept) << c.mode;
    });
  }
}

// A TCP proxy in front of the test controller that passes everything until it
// is told to spoil what the controller sends next.
class FaultProxy {
 public:
  enum class Fault { None, FlipByte, HugeLength, Duplicate };

  // The serving coroutine is detached and holds its own share of the state, so the state stays
  // valid even if the proxy object goes first.
  FaultProxy(asio::any_io_executor ex, std::uint16_t upstream)
      : state_(std::make_shared<State>(ex, upstream)) {
    asio::co_spawn(ex, serve(state_), asio::detached);
  }
  ~FaultProxy() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
  }
  std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  void spoil_next(Fault f) { state_->fault = f; }

 private:
  using tcp = asio::ip::tcp;
  struct State {
    State(asio::any_io_executor ex, std::uint16_t upstream_port)
        : acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), upstream(upstream_port) {}
    tcp::acceptor acceptor;
    std::uint16_t upstream;
    Fault fault = Fault::None;
  };

  // Copies one direction until a read or write fails. The sockets are references into serve()'s
  // frame, which waits here and so outlives them.
  static asio::awaitable<void> pass(std::shared_ptr<State> state, tcp::socket& from, tcp::socket& to, bool spoil) {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
      // The exchange takes the fault and clears it in one step, so it hits one chunk and later
      // data passes unchanged.
      const Fault fault = spoil ? std::exchange(state->fault, Fault::None) : Fault::None;
      // The end of a TLS 1.3 record is its authentication tag, so one changed bit there makes the
      // whole record fail to decrypt.
      if (fault == Fault::FlipByte) buffer[n - 1] ^= 0x01;
      // Both length bytes become 0xFF: 65535 is far above the 16640 bytes TLS 1.3 allows, so the
      // header alone is enough to reject the record.
      if (fault == Fault::HugeLength && n >= 5) buffer[3] = buffer[4] = 0xFF;  // a TLS record header's length
      for (int copy = 0; copy < (fault == Fault::Duplicate ? 2 : 1); ++copy) {
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
        if (wec) co_return;
      }
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> state) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    auto [ec, client] = co_await state->acceptor.async_accept(kTuple);
    if (ec) co_return;
    tcp::socket server(client.get_executor());
    auto [connect_ec] =
        co_await server.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), state->upstream), kTuple);
    if (connect_ec) co_return;
    // The || operator finishes with the first direction that ends and cancels the other, so a
    // close on one side closes both. Only the controller's data may be spoiled.
    co_await (pass(state, client, server, false) || pass(state, server, client, true));
  }

  std::shared_ptr<State> state_;
};

// A damaged, oversized or replayed TLS record ends the TLS session for good:
// the link is closed, so that the connection task builds a new one instead of
// failing every later poll on a link that still looks connected.
TEST_F(S7PlusSession, BrokenTlsRecordClosesTheLink) {
  struct Case {
    const char* name;
    FaultProxy::Fault fault;
  };
  for (const Case& c : {Case{"one byte flipped", FaultProxy::Fault::FlipByte},
                        Case{"record length 0xFFFF", FaultProxy::Fault::HugeLength},
                        Case{"record sent twice", FaultProxy::Fault::Duplicate}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start());
    // Saved because `port` is about to be pointed at the proxy, which reroutes open(); the next
    // start() sets it again.
    const std::uint16_t controller = port;
    const std::vector<PlusVariable> vars = {{"a", {0, 0x8A0E0001, 0x09F6, {0xA}}}};
    test::run([&]() -> asio::awaitable<void> {
      FaultProxy proxy(co_await asio::this_coro::executor, controller);
      port = proxy.port();
      auto conn = co_await open(std::chrono::seconds(3));
      CO_ASSERT(conn.has_value());
      SiemensPlusSession session(std::move(*conn), vars);
      auto values = co_await session.poll();
      CO_ASSERT(values.size() == 1u);
      EXPECT_TRUE(values[0].ok) << values[0].error;
      proxy.spoil_next(c.fault);
      // A replayed record comes after the good one: the poll after it fails.
      for (int poll = 0; poll < 2 && values[0].ok; ++poll) values = co_await session.poll();
      EXPECT_FALSE(values[0].ok);
      EXPECT_TRUE(values[0].error.starts_with("tls error: ")) << values[0].error;
      EXPECT_FALSE(session.is_ok());
    });
  }
}

TEST_F(S7PlusSession, ChunksFollowTheControllersLimits) {
  // A read limit of 5 and no write limit (the default 20 stays).
  ASSERT_TRUE(start("normal", "a", 5, 0));
  std::vector<core::Variable> vars;
  // 45 variables, v16 to v60, at items 0x10 to 0x3C. Before any write, value 8 reads as its own
  // item number, 0x18.
  for (int i = 0x10; i < 0x10 + 45; ++i) vars.push_back(var(fmt::format("v{}", i), fmt::format("8A0E0002.{:X}", i)));
  const auto c = config(vars);
  test::run([&]() -> asio::awaitable<void> {
    auto built = co_await build(c);
    CO_ASSERT(built.has_value());
    auto& session = **built;
    auto values = co_await session.poll();
    CO_ASSERT(values.size() == 45u);
    EXPECT_EQ(values[8].value, Json(0x18));
    std::vector<core::WriteItem> writes;
    // Each value is its item number plus 1000, so the last variable, number 60, must read back as
    // 1060.
    for (int i = 0x10; i < 0x10 + 45; ++i) writes.push_back({fmt::format("v{}", i), i + 1000});
    auto w = co_await session.write_pending(writes);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().display());
    values = co_await session.poll();
    EXPECT_EQ(values[44].value, Json(0x10 + 44 + 1000));
  });
  // Four opening requests, nine reads (45 / 5), three writes (20 + 20 + 5) and nine reads. So
  // lines[4] and lines[12] are the first and last read of the first poll, and lines[13] to
  // lines[15] are the writes.
  auto lines = requests(4 + 9 + 3 + 9);
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[4], "GetMultiVariables seq=5 items=5 integrity=2");
  EXPECT_EQ(lines[12], "GetMultiVariables seq=13 items=5 integrity=10");
  EXPECT_EQ(lines[13], "SetMultiVariables seq=14 items=20 integrity=11");
  EXPECT_EQ(lines[14], "SetMultiVariables seq=15 items=20 integrity=12");
  EXPECT_EQ(lines[15], "SetMultiVariables seq=16 items=5 integrity=13");
}

// Requests are split by size as well as by item count: 20 items per write are allowed here, yet
// two long texts go out separately.
TEST_F(S7PlusSession, RequestsStayWithinOneFrame) {
  ASSERT_TRUE(start("normal", "a", 1, 20));
  const auto c = config({var("c", "8A0E0001.C"), var("c2", "8A0E0001.F")});
  test::run([&]() -> asio::awaitable<void> {
    auto built = co_await build(c);
    CO_ASSERT(built.has_value());
    auto& session = **built;
    // This poll is needed before the writes, since a write takes its type from an earlier read.
    co_await session.poll();
    // Two texts that fit one frame each but not together go out in two requests.
    std::vector<core::WriteItem> batch4{{"c", std::string(40000, 'x')}, {"c2", std::string(40000, 'y')}};

    auto w = co_await session.write_pending(std::move(batch4));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().display());
    auto values = co_await session.poll();
    EXPECT_EQ(values[0].value, Json(std::string(40000, 'x')));
    EXPECT_EQ(values[1].value, Json(std::string(40000, 'y')));
    // One text that no frame can hold is refused unsent.
    std::vector<core::WriteItem> batch5{{"c", std::string(70000, 'z')}};

    auto big = co_await session.write_pending(std::move(batch5));
    CO_ASSERT(!big.has_value());
    EXPECT_NE(big.error().display().find("does not fit one frame"), std::string::npos) << big.error().display();
    EXPECT_TRUE(session.is_ok());
  });
  // Four opening requests, then two reads of one item each, two writes and two reads, which makes
  // lines[6] and lines[7] the writes.
  auto lines = requests(4 + 2 + 2 + 2);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[6], "SetMultiVariables seq=7 items=1 integrity=4");
  EXPECT_EQ(lines[7], "SetMultiVariables seq=8 items=1 integrity=5");
}

}  // namespace
}  // namespace korvidane::io::siemens_plus

KV_COROUTINE_FRAMES_END
