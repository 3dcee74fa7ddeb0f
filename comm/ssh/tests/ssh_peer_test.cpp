// The SSH transport against a real OpenSSH server that the test starts on
// 127.0.0.1 with its own host key, config and user (tests/peers/ssh/sshd_peer.sh).
// Needs root (a test user, sshd's privilege separation).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "comm/ssh/comm_ssh.hpp"
#include "tests/support/peers_required.hpp"
#include "tests/support/run.hpp"

namespace korvidane::comm::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using korvidane::testing::drain;

// Returns what the command prints on standard output, trailing newline included, so a caller that
// compares the text has to trim it. A failed popen gives an empty string.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The result is the raw wait status from system(), not an exit code. Compare it with 0 and nothing
// else.
int run(const std::string& command) { return std::system(command.c_str()); }

// Binding to port 0 lets the kernel pick a port, which getsockname reads back. The socket is
// closed before returning because the server has to bind that port itself.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool log_has(const core::MessageLog& log, const std::string& text) {
  for (const auto& m : log.messages()) {
    if (m.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// Polls every 10 ms on the calling thread without running the fixture's io_context, so it suits
// changes made by other threads. A condition that waits for a coroutine on that context would not
// come true here.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the deadline, so that a change during the last sleep still counts.
  return condition();
}

// Without KV_SOURCE_DIR the path is relative, so the tests then have to be started from the top of
// the source tree.
std::string script() {
  return std::string(std::getenv("KV_SOURCE_DIR") ? std::getenv("KV_SOURCE_DIR") : ".") +
         "/tests/peers/ssh/sshd_peer.sh";
}

// A TCP relay on 127.0.0.1 to a local port that forwards towards the server
// slowly (a few KiB per millisecond through a small receive buffer), so that the
// client's socket fills and its writes are left half-sent; answers flow back at
// full speed.
class SlowRelay {
 public:
  // The socket is bound and listening before the thread starts, so port() is valid and a client
  // can connect as soon as the constructor returns.
  explicit SlowRelay(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen(), because accepted sockets inherit the buffer size from the listener and
    // the window is agreed during the handshake.
    int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A real network's segment size keeps the client's send buffer small.
    int segment = 1400;
    ::setsockopt(listener_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 1);
    thread_ = std::thread([this] { run(); });
  }
  // The flag goes first, then the join, then the close: the thread polls the listener until it
  // ends, so the descriptor must stay open that long. Its polls time out after 100 ms, which
  // bounds the wait for it to notice the flag.
  ~SlowRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Serves a single connection on the relay thread, then returns. The end of either side, or an
  // error on it, closes both.
  void run() {
    pollfd lp{listener_, POLLIN, 0};
    int waited = 0;
    while (!stop_ && ::poll(&lp, 1, 100) == 0) {
      // Each timeout is 100 ms and the 101st one gives up, so a relay that no client reaches ends
      // after about ten seconds.
      if (++waited > 100) return;
    }
    if (stop_) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(target_);
    if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (client >= 0) ::close(client);
      ::close(server);
      return;
    }
    char buf[65536];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0) break;
      if (fds[0].revents != 0) {
        // At most 2048 bytes pass per turn, followed by a pause of at least 1 ms. The 4 MiB of the
        // slow-link test need 2048 or more turns, so they take over two seconds.
        ssize_t n = ::read(client, buf, 2048);
        if (n <= 0 || ::send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
      }
      if (fds[1].revents != 0) {
        ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        // send() may take just part of the buffer, so the rest is sent from where it stopped.
        for (ssize_t at = 0; at < n;) {
          ssize_t w = ::send(client, buf + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
          if (w <= 0) break;
          at += w;
        }
      }
    }
    ::close(client);
    ::close(server);
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  // Atomic because the destroying thread sets it while the relay thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One sshd per test suite; each test gets its own data folder (known hosts).
class SshPeer : public ::testing::Test {
 protected:
  // Static, so that the one server started in SetUpTestSuite is shared by the tests. An empty dir
  // means that no server was set up.
  static inline fs::path dir;
  static inline std::uint16_t port = 0;
  static inline std::string user;
  static inline std::string password = "kv-Test-pw-7";
  // Why the server cannot be started, or empty when the prerequisites are there. SetUpTestSuite
  // fills it and each test's SetUp checks it.
  static inline std::string missing_peer;

  // Order matters here: the user, the client keys and authorized_keys have to exist before the
  // server starts. The two early returns leave dir empty, which tells TearDownTestSuite that there
  // is nothing to undo.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      missing_peer = "sshd and its test user need root: run the tests as root";
      return;
    }
    if (!fs::exists("/usr/sbin/sshd") || run("command -v ssh-keygen >/dev/null") != 0) {
      missing_peer = "openssh-server is not installed: run scripts/setup";
      return;
    }
    char tmpl[] = "/tmp/kv-sshd-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The process id keeps two test runs on one machine from using the same account name.
    user = "kvssh" + std::to_string(::getpid());
    port = free_port();
    ASSERT_EQ(run(script() + " adduser " + user + " " + password), 0);
    // Client keys: OpenSSH-format ed25519, PEM ECDSA, and ECDSA with a passphrase.
    ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "id_ed25519").string()), 0);
    ASSERT_EQ(run("ssh-keygen -q -t ecdsa -m PEM -N '' -f " + (dir / "id_ecdsa_pem").string()), 0);
    ASSERT_EQ(run("ssh-keygen -q -t ecdsa -N 'key-pass' -f " + (dir / "id_ecdsa").string()), 0);
    // Deliberately left out of authorized_keys below: a valid key that the server does not accept.
    ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "id_stranger").string()), 0);
    ASSERT_EQ(run("cat " + (dir / "id_ed25519.pub").string() + " " + (dir / "id_ecdsa_pem.pub").string() + " " +
                  (dir / "id_ecdsa.pub").string() + " > " + (dir / "authorized_keys").string()),
              0);
    ASSERT_EQ(run(script() + " start " + dir.string() + " " + std::to_string(port) + " " + user + " ed25519"), 0);
  }

  static void TearDownTestSuite() {
    // Without this check a skipped suite would call the script with an empty folder and user name.
    if (dir.empty()) return;
    run(script() + " stop " + dir.string());
    std::this_thread::sleep_for(200ms);
    run(script() + " deluser " + user);
    fs::remove_all(dir);
  }

  // Names a separate data folder for the test but does not create it. The transport makes the
  // folder when it records the first host key, so each test starts with an unknown host.
  void SetUp() override {
    KV_REQUIRE_PEER(missing_peer.empty(), missing_peer);
    data_dir = dir / ("data-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }

  // Leaves auth_type out, so its default "password" applies. Key tests set auth_type and
  // private_key on top of this.
  core::JsonValue settings(const std::string& command) const {
    return {
        {"hostname", "127.0.0.1"}, {"port", port}, {"username", user}, {"password", password}, {"command", command}};
  }

  // Errors from reading the settings and from connecting come back the same way. The factory takes
  // the log by value while the tests read their own object, so this relies on copies of a
  // MessageLog sharing their messages. Factory and connector are gone on return; the link has to
  // work without them.
  std::expected<core::CommPtr, core::CommError> open(const core::JsonValue& s, core::MessageLog& log,
                                                     const fs::path& data) {
    CommSshFactory factory(data);
    auto connector = factory.create_connector(s, log);
    if (!connector) return std::unexpected(connector.error());
    return drain(ctx, (*connector)->open());
  }

  std::expected<core::CommPtr, core::CommError> open(const core::JsonValue& s, core::MessageLog& log) {
    return open(s, log, data_dir);
  }

  // Does one read of at most `size` bytes. An empty result means the end of the stream, and "ERR:"
  // plus the text means a failed read.
  std::string read_some(core::Comm& comm, std::size_t size) {
    // The coroutine uses the lambda's captures, so the lambda must outlive it. It does as a
    // temporary, because drain returns its result within the same full expression.
    return drain(ctx, [&]() -> awaitable<std::string> {
      std::vector<std::uint8_t> buf(size);
      auto n = co_await comm.read(buf);
      if (!n) co_return "ERR:" + n.error().text();
      co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }());
  }

  // Reads until `want` bytes arrived or the stream ended.
  std::string read_until(core::Comm& comm, std::size_t want) {
    std::string all;
    while (all.size() < want) {
      // Asks for just the missing bytes, so later output stays in the stream: with `want` 6 and
      // "hel" already read, the next read takes at most 3.
      std::string got = read_some(comm, want - all.size());
      if (got.empty() || got.starts_with("ERR:")) break;
      all += got;
    }
    return all;
  }

  // Returns void because ASSERT_TRUE requires it. A failed assertion leaves this helper only; the
  // calling test carries on.
  void write(core::Comm& comm, const std::string& text) {
    auto r = drain(ctx, [&]() -> awaitable<std::expected<void, core::CommError>> {
      co_return co_await comm.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }());
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  // Sends `total` bytes through `cat` on the link of `s` while reading the echo,
  // and checks that every byte comes back in order on a link that stays up.
  void echo_large_transfer(const core::JsonValue& s, std::size_t total) {
    core::MessageLog log;
    auto comm = open(s, log);
    ASSERT_TRUE(comm.has_value()) << comm.error().text();
    std::vector<std::uint8_t> sent(total);
    // The pattern alone repeats every 256 bytes, so the block number is added to expose lost or
    // swapped 4096-byte blocks: byte 0 is 0, byte 1 is 131, and byte 4096 is 1 instead of 0 again.
    for (std::size_t i = 0; i < total; ++i) sent[i] = static_cast<std::uint8_t>((i * 131 + i / 4096) & 0xff);
    std::vector<std::uint8_t> got;
    got.reserve(total);
    std::string write_error;
    // Writer and reader must run side by side. If the echo were left unread until all was written,
    // `cat` would block on its output and stop taking input. Neither coroutine starts before
    // ctx.run() below.
    boost::asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          for (std::size_t at = 0; at < total; at += 65536) {
            auto r = co_await (*comm)->write(std::span(sent).subspan(at, std::min<std::size_t>(65536, total - at)));
            if (!r) {
              write_error = r.error().text();
              co_return;
            }
          }
        },
        boost::asio::detached);
    // A future rather than detached, so that the guard thread can wait for the reader while this
    // thread runs the context.
    auto reader = boost::asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          std::vector<std::uint8_t> buf(16384);
          while (got.size() < total) {
            auto n = co_await (*comm)->read(buf);
            // An early end just stops the reader; the size check after the run then reports the
            // missing bytes.
            if (!n || *n == 0) co_return;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          }
        },
        boost::asio::use_future);
    // Keeps a stalled transfer from hanging the test: after 120 seconds it closes the link, which
    // ends the pending operations and lets ctx.run() return. When the reader finishes in time, the
    // guard ends at once.
    std::thread guard([&] {
      if (reader.wait_for(120s) != std::future_status::ready) (*comm)->close();
    });
    // The context already ran while the link was opened. Once it has run out of work, run()
    // returns immediately unless restart() is called first.
    ctx.restart();
    ctx.run();
    guard.join();
    EXPECT_EQ(write_error, "");
    for (const auto& m : log.messages()) EXPECT_NE(m.level, core::ConnectionLogLevel::Error) << m.text;
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE((*comm)->is_ok());
  }

  // No thread runs this in the background; it advances inside drain() or ctx.run() alone. As a
  // fixture member it outlives the links, which are locals of the test bodies.
  boost::asio::io_context ctx;
  fs::path data_dir;
};

TEST_F(SshPeer, PasswordLoginRecordsHostKeyAndEchoesThroughCat) {
  core::MessageLog log;
  auto comm = open(settings("cat"), log);
  ASSERT_TRUE(comm.has_value()) << comm.error().text();
  std::string name = "[127.0.0.1]:" + std::to_string(port);

  // The recorded line is what OpenSSH itself would read, the file is private,
  // and the logged fingerprint is the one ssh-keygen computes for the host key.
  fs::path kh = data_dir / "known_hosts";
  ASSERT_TRUE(fs::exists(kh));
  struct stat st {};
  ASSERT_EQ(::stat(kh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run("ssh-keygen -F '" + name + "' -f " + kh.string() + " >/dev/null"), 0);
  // ssh-keygen prints the key size, the fingerprint and more, separated by spaces; the second
  // field is the fingerprint.
  std::string fp = shell("ssh-keygen -lf " + (dir / "host_key.pub").string() + " | cut -d' ' -f2");
  while (!fp.empty() && fp.back() == '\n') fp.pop_back();
  ASSERT_TRUE(fp.starts_with("SHA256:")) << fp;
  EXPECT_TRUE(log_has(log, "SSH host key of " + name + " recorded: ssh-ed25519 " + fp));
  EXPECT_TRUE(log_has(log, "SSH channel open on 127.0.0.1:" + std::to_string(port)));

  write(**comm, "hello\n");
  EXPECT_EQ(read_until(**comm, 6), "hello\n");
  EXPECT_TRUE(eventually([&] { return log_has(log, "SSH connected to 127.0.0.1:"); }));

  // A second link to the same host passes the check without recording again.
  core::MessageLog log2;
  auto again = open(settings("cat"), log2);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_FALSE(log_has(log2, "recorded"));

  (*comm)->close();
  // After a local close the link is down at once and a read reports the end of the stream, not an
  // error. The log message may come later, so it is polled for.
  EXPECT_FALSE((*comm)->is_ok());
  EXPECT_EQ(read_some(**comm, 10), "");
  EXPECT_TRUE(eventually([&] { return log_has(log, "SSH disconnected from 127.0.0.1:" + std::to_string(port)); }));
}

TEST_F(SshPeer, LoginFailuresAreConnectionFailures) {
  struct Case {
    const char* name;
    core::JsonValue patch;
    const char* prefix;
  };
  // The "[" in a prefix is the start of an error code in brackets. The zero-byte case expects a
  // plain text without one, and its string needs the explicit length 3 because the literal would
  // otherwise end at the zero.
  const Case cases[] = {
      {"wrong password", {{"password", "nope"}}, "auth failed: ["},
      {"zero in password", {{"password", std::string("a\0b", 3)}}, "auth failed: user name or password holds a zero"},
      {"unknown key", {{"auth_type", "key"}, {"private_key", read_file(dir / "id_stranger")}}, "key auth failed: ["},
      {"not a key", {{"auth_type", "key"}, {"private_key", "garbage"}}, "key auth failed: ["},
      {"wrong passphrase",
       {{"auth_type", "key"}, {"private_key", read_file(dir / "id_ecdsa")}, {"password", "wrong"}},
       "key auth failed: ["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::JsonValue s = settings("cat");
    // Replaces just the keys named in the patch; the host, port and user stay valid, so the login
    // is what fails.
    s.update(c.patch);
    core::MessageLog log;
    auto comm = open(s, log);
    ASSERT_FALSE(comm.has_value());
    EXPECT_EQ(comm.error().kind(), core::CommError::Kind::ConnectionFailed);
    EXPECT_TRUE(comm.error().text().starts_with(c.prefix)) << comm.error().text();
    EXPECT_FALSE(log_has(log, "SSH channel open"));
  }
}

TEST_F(SshPeer, KeyLoginFromMemory) {
  struct Case {
    const char* file;
    const char* passphrase;
  };
  for (const Case& c : {Case{"id_ed25519", ""}, Case{"id_ecdsa_pem", ""}, Case{"id_ecdsa", "key-pass"}}) {
    SCOPED_TRACE(c.file);
    core::JsonValue s = settings("cat");
    s["auth_type"] = "key";
    s["private_key"] = read_file(dir / c.file);
    // With key login this field is the passphrase, so the account password from settings() has to
    // be replaced, also by an empty one.
    s["password"] = c.passphrase;
    core::MessageLog log;
    auto comm = open(s, log);
    ASSERT_TRUE(comm.has_value()) << comm.error().text();
    write(**comm, "key\n");
    EXPECT_EQ(read_until(**comm, 4), "key\n");
  }
}

TEST_F(SshPeer, CommandOutputIsDeliveredBeforeTheStreamEnds) {
  core::MessageLog log;
  // The 25 letters are read in tens below, which gives 10, 10 and 5 bytes and then the end of the
  // stream.
  auto comm = open(settings("printf abcdefghijklmnopqrstuvwxy; echo oops >&2"), log);
  ASSERT_TRUE(comm.has_value()) << comm.error().text();
  // No read is made until the link is down, so the output must have been kept on the client side.
  ASSERT_TRUE(eventually([&] { return !(*comm)->is_ok(); }));
  // The command has exited and the link is down, yet nothing it printed is lost.
  EXPECT_EQ(read_some(**comm, 10), "abcdefghij");
  EXPECT_EQ(read_some(**comm, 10), "klmnopqrst");
  EXPECT_EQ(read_some(**comm, 10), "uvwxy");
  EXPECT_EQ(read_some(**comm, 10), "");
  EXPECT_TRUE(eventually([&] { return log_has(log, "SSH disconnected from 127.0.0.1:"); }));
  // Standard error does not mix with the stream: it arrives in the log as a warning, with the
  // line's newline removed.
  bool warned = false;
  for (const auto& m : log.messages()) {
    if (m.text == "SSH stderr: oops") warned = m.level == core::ConnectionLogLevel::Warning;
  }
  EXPECT_TRUE(warned);
}

TEST_F(SshPeer, ShellWhenNoCommand) {
  core::MessageLog log;
  auto comm = open(settings(""), log);
  ASSERT_TRUE(comm.has_value()) << comm.error().text();
  // The shell has to work out the 42, so an echo of the typed text could not pass. The nine bytes
  // expected first also show that no prompt comes before the answer.
  write(**comm, "echo shell-$((6*7))\n");
  EXPECT_EQ(read_until(**comm, 9), "shell-42\n");
  write(**comm, "exit\n");
  EXPECT_TRUE(eventually([&] { return !(*comm)->is_ok(); }));
  EXPECT_EQ(read_some(**comm, 10), "");
}

TEST_F(SshPeer, UnreadBurstEndsTheLink) {
  core::MessageLog log;
  // Nothing reads the two million bytes, and the link is expected to go down by itself. Unlike the
  // output of a command that ended normally, the unread data is dropped: the first read already
  // reports the end.
  auto comm = open(settings("head -c 2000000 /dev/zero; sleep 5"), log);
  ASSERT_TRUE(comm.has_value()) << comm.error().text();
  EXPECT_TRUE(eventually([&] { return !(*comm)->is_ok(); }));
  EXPECT_TRUE(eventually([&] { return log_has(log, "SSH disconnected from 127.0.0.1:"); }));
  EXPECT_EQ(read_some(**comm, 10), "");
  // A write on the dead link has to fail with a clear text instead of waiting for room.
  auto r = drain(ctx, [&]() -> awaitable<std::expected<void, core::CommError>> {
    std::uint8_t b = 1;
    co_return co_await (*comm)->write(std::span(&b, 1));
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "SSH write channel closed");
}

TEST_F(SshPeer, LargeTransferSurvivesBackPressure) { echo_large_transfer(settings("cat"), 4 << 20); }

// Through a slow link the client's socket fills: a write is left half-sent while
// the reads go on and have to give the server more window.
TEST_F(SshPeer, LargeTransferSurvivesASlowLink) {
  // Declared before the transfer, so the relay outlives the link that runs through it.
  SlowRelay relay(port);
  core::JsonValue s = settings("cat");
  s["port"] = relay.port();
  echo_large_transfer(s, 4 << 20);
}

TEST_F(SshPeer, DroppedLinkWithAPayloadTheServerWontTakeEndsItsWorker) {
  using namespace boost::asio::experimental::awaitable_operators;
  core::MessageLog log;
  // The command never reads its input: once the server's window is used up, the
  // worker holds a payload that the channel cannot take. Its output lets it die
  // of a broken pipe once the session is gone.
  auto comm = open(settings("while sleep 0.2; do printf .; done"), log);
  ASSERT_TRUE(comm.has_value()) << comm.error().text();
  std::vector<std::uint8_t> chunk(65536, 'z');
  bool stuck = false;
  // At most 200 chunks of 64 KiB, about 13 MB, are offered. A server that takes them all makes the
  // test fail rather than loop forever.
  for (int i = 0; i < 200 && !stuck; ++i) {
    stuck = drain(ctx, [&]() -> awaitable<bool> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1s);
      // Whichever finishes first cancels the other. Index 1 means the timer won: the write was
      // still waiting after a second.
      auto r = co_await ((*comm)->write(chunk) || timer.async_wait(boost::asio::use_awaitable));
      co_return r.index() == 1;
    }());
  }
  ASSERT_TRUE(stuck) << "the server took every write";
  // A peer that takes no more data is back pressure, not a broken link.
  EXPECT_TRUE((*comm)->is_ok());
  // Destroys the link while the payload is still pending. The disconnect message shows that the
  // worker got out of its wait; `log` is a separate object and can still be read.
  comm->reset();
  EXPECT_TRUE(eventually([&] { return log_has(log, "SSH disconnected from 127.0.0.1:"); }));
}

TEST_F(SshPeer, ChangedHostKeyIsRefused) {
  // A server of its own on another port, restarted with other host keys.
  char tmpl[] = "/tmp/kv-sshd2-XXXXXX";
  fs::path dir2 = ::mkdtemp(tmpl);
  std::uint16_t port2 = free_port();
  fs::copy_file(dir / "authorized_keys", dir2 / "authorized_keys");
  auto start = [&](const char* type) {
    return run(script() + " start " + dir2.string() + " " + std::to_string(port2) + " " + user + " " + type);
  };
  auto stop = [&] { run(script() + " stop " + dir2.string()); };
  // Runs on a failed ASSERT as well, which returns from the test early. After a normal pass it
  // stops the server again, so the script is called for one that may already be down.
  struct Cleanup {
    std::function<void()> stop;
    fs::path dir;
    ~Cleanup() {
      stop();
      fs::remove_all(dir);
    }
  } cleanup{stop, dir2};
  core::JsonValue s = settings("cat");
  s["port"] = port2;

  ASSERT_EQ(start("ed25519"), 0);
  core::MessageLog first;
  EXPECT_TRUE(open(s, first).has_value());
  // Snapshot of the file after the first contact; each refusal below must leave it unchanged.
  std::string recorded = read_file(data_dir / "known_hosts");
  stop();

  // Covers both ways to be refused: a new key of the recorded type fails the lookup by type, while
  // an ECDSA key finds no entry of its type and is caught by the second lookup, which ignores the
  // type.
  for (const char* type : {"ed25519", "ecdsa"}) {
    SCOPED_TRACE(type);
    // With the old key files gone, the server has to come up with a new key.
    fs::remove(dir2 / "host_key");
    fs::remove(dir2 / "host_key.pub");
    ASSERT_EQ(start(type), 0);
    core::MessageLog log;
    auto refused = open(s, log);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), core::CommError::Kind::ConnectionFailed);
    EXPECT_NE(refused.error().text().find("[127.0.0.1]:" + std::to_string(port2)), std::string::npos);
    EXPECT_NE(refused.error().text().find("does not match the recorded one"), std::string::npos);
    EXPECT_EQ(read_file(data_dir / "known_hosts"), recorded);  // the trusted key stays
    stop();
  }
  // Another user's store has never seen the host: it is recorded there.
  ASSERT_EQ(start("ecdsa"), 0);
  core::MessageLog fresh;
  EXPECT_TRUE(open(s, fresh, data_dir / "other").has_value());
  EXPECT_TRUE(log_has(fresh, "recorded: ecdsa-sha2-nistp256 SHA256:"));
}

}  // namespace
}  // namespace korvidane::comm::ssh
