/*
 * Carries a byte stream over one SSH channel, either a shell or a single command. The factory
 * turns settings into a Target, and the connector runs the blocking connect, host key check and
 * authentication through run_blocking. A detached worker thread then owns the session and does all
 * further libssh2 calls, while the returned stream talks to it only through a shared StreamLink.
 * The worker polls in non-blocking mode, moving data both ways until either side ends, then tears
 * the channel down before it signals that it is done.
 */
#include "comm/ssh/comm_ssh.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libssh2.h>
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "comm/ether/worker_link.hpp"
#include "comm/ssh/known_hosts.hpp"
#include "comm/ssh/ssh_text.hpp"
#include "core/session_config.hpp"

namespace korvidane::comm::ssh {

namespace {

using core::CommError;
using ether::Bytes;
using ether::StreamLink;

constexpr std::size_t kRxCapacity = 64;
constexpr std::size_t kTxCapacity = 16;
// The window is 2 MiB, which is 512 full reads of 4096 bytes.
constexpr unsigned kWindowSize = 2 * 1024 * 1024;
constexpr unsigned kPacketSize = 32768;
constexpr std::size_t kReadChunk = 4096;
// The worker sleeps this long after each pass, even when data moved. With at most one 4096-byte
// read of standard output per pass, that bounds input at about 8 MB/s (4096 bytes, 2000 times a
// second).
constexpr auto kPassPause = std::chrono::microseconds(500);

// `key` decides which of the other fields count: without it only the password is used, with it
// only the key text and the optional passphrase.
struct Auth {
  bool key = false;
  std::string password;                   // password authentication
  std::string private_key;                // key authentication: the key text
  std::optional<std::string> passphrase;  // key authentication
};

struct Target {
  std::string host;
  std::string user;
  std::string command;
  Auth auth;
  core::MessageLog log;
  std::uint16_t port = 22;
  std::filesystem::path known_hosts;
};

// A session with the socket it runs on; freeing the session closes the socket.
class Session {
 public:
  Session() = default;
  Session(LIBSSH2_SESSION* session, int fd) : session_(session), fd_(fd) {}
  // The source is left with a null session and descriptor -1, so its destructor neither frees nor
  // closes what has moved on.
  Session(Session&& other) noexcept
      : session_(std::exchange(other.session_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}
  Session& operator=(Session&& other) noexcept {
    if (this != &other) {
      reset();
      session_ = std::exchange(other.session_, nullptr);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Session() { reset(); }

  void reset() {
    // A free that times out (a peer that no longer answers the channel's close)
    // leaves the session and every packet it still holds allocated; once the
    // socket is shut down libssh2 stops waiting for the peer and frees it all.
    if (session_ != nullptr && libssh2_session_free(session_) != 0) {
      shut_down();
      libssh2_session_free(session_);
    }
    if (fd_ >= 0) ::close(fd_);
    session_ = nullptr;
    fd_ = -1;
  }
  LIBSSH2_SESSION* get() const { return session_; }
  // Ends traffic but keeps the descriptor open; reset still has to close it.
  void shut_down() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  LIBSSH2_SESSION* session_ = nullptr;
  int fd_ = -1;
};

// Initialises libssh2 once per process, however many connects run at the same time: call_once
// makes the others wait for the first. A failure is remembered too, so later calls return false
// without trying again.
bool library_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = libssh2_init(0) == 0;
    if (ready) std::atexit(libssh2_exit);
  });
  return ready;
}

// Tries the resolved addresses, IPv4 and IPv6 alike, in the order given and returns the first
// socket that connects, which the caller then owns. If none does, the error is that of the last
// address tried.
std::expected<int, CommError> connect_tcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    // EAI_SYSTEM means that the real cause is in errno; other codes have their own texts.
    return std::unexpected(CommError::connection_failed(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  std::string last_error = "could not resolve to any addresses";
  int connected = -1;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      connected = fd;
      break;
    }
    // Copied before the close, which may change errno.
    last_error = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(list);
  if (connected < 0) return std::unexpected(CommError::connection_failed(last_error));
  return connected;
}

std::expected<void, CommError> authenticate(LIBSSH2_SESSION* s, const std::string& user, const Auth& auth) {
  auto has_zero = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (!auth.key) {
    if (has_zero(user) || has_zero(auth.password)) {
      return std::unexpected(CommError::connection_failed("auth failed: user name or password holds a zero character"));
    }
    int rc = libssh2_userauth_password_ex(s, user.c_str(), static_cast<unsigned>(user.size()), auth.password.c_str(),
                                          static_cast<unsigned>(auth.password.size()), nullptr);
    if (rc != 0) return std::unexpected(CommError::connection_failed("auth failed: " + last_error_text(s)));
    return {};
  }
  // The passphrase goes to libssh2 as a plain C string without a length, so a zero inside would
  // silently cut it short.
  if (has_zero(user) || (auth.passphrase && has_zero(*auth.passphrase))) {
    return std::unexpected(
        CommError::connection_failed("key auth failed: user name or passphrase holds a zero character"));
  }
  // No public key is passed; libssh2 derives it from the private key text. A null passphrase
  // stands for a key that has none.
  int rc = libssh2_userauth_publickey_frommemory(s, user.c_str(), user.size(), nullptr, 0, auth.private_key.c_str(),
                                                 auth.private_key.size(),
                                                 auth.passphrase ? auth.passphrase->c_str() : nullptr);
  if (rc != 0) return std::unexpected(CommError::connection_failed("key auth failed: " + last_error_text(s)));
  return {};
}

void wipe(std::string& secret) {
  // A plain memset before the clear could be optimised away; OPENSSL_cleanse is not.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

struct WorkerParams {
  std::string host;
  std::uint16_t port;
  std::string command;
  core::MessageLog log;
};

// Logs one read of standard error as one warning: "warn\r\n" becomes "SSH stderr: warn", and a
// chunk of nothing but line ends is dropped. Line breaks inside the chunk stay, and output longer
// than one read is spread over several entries.
void log_stderr(core::MessageLog& log, std::string_view chunk) {
  while (!chunk.empty() && (chunk.back() == '\n' || chunk.back() == '\r')) chunk.remove_suffix(1);
  if (!chunk.empty()) log.add(core::ConnectionLogLevel::Warning, "SSH stderr: " + to_valid_utf8(chunk));
}

// Owns the session from here on. Opening and starting the channel still block; only the transfer
// loop is non-blocking. On both ways out worker_finished comes before the teardown, and
// signal_done comes last, once the session is freed and the socket closed.
void ssh_channel_worker(Session session, WorkerParams p, std::shared_ptr<StreamLink> link) {
  LIBSSH2_SESSION* s = session.get();
  LIBSSH2_CHANNEL* channel =
      libssh2_channel_open_ex(s, "session", sizeof("session") - 1, kWindowSize, kPacketSize, nullptr, 0);
  // Stays -1 when the channel could not be opened, so that case shares the error path of a failed
  // start.
  int rc = -1;
  if (channel != nullptr) {
    rc = p.command.empty() ? libssh2_channel_process_startup(channel, "shell", sizeof("shell") - 1, nullptr, 0)
                           : libssh2_channel_process_startup(channel, "exec", sizeof("exec") - 1, p.command.c_str(),
                                                             static_cast<unsigned>(p.command.size()));
  }
  if (rc != 0) {
    // The text is read from the session, so it has to be fetched before anything is freed.
    p.log.add_error(last_error_text(s));
    link->worker_finished();
    if (channel != nullptr) libssh2_channel_free(channel);
    session.reset();
    link->signal_done();
    return;
  }
  libssh2_session_set_blocking(s, 0);
  p.log.add_info(fmt::format("SSH connected to {}:{}", p.host, p.port));

  std::array<char, kReadChunk> buffer;
  // `outgoing` holds the one payload being sent, `written` counts how much of it libssh2 has
  // accepted, and `writing` stays true across passes until the two match.
  Bytes outgoing;
  std::size_t written = 0;
  bool writing = false;
  // A would-block can leave a packet half on the socket (a read's window
  // adjustment, a write's data). libssh2 refuses to send any other packet until
  // the same call has been repeated and has finished it, so in the meantime the
  // pass makes no other call that may send.
  auto half_sent = [s] { return (libssh2_session_block_directions(s) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0; };
  bool write_half_sent = false;
  while (link->connected.load()) {
    // With a write half sent, the pass skips both reads and goes straight to repeating that write.
    if (!write_half_sent) {
      // Standard error goes to the log: left unread it would fill the channel's
      // window and stall standard output too.
      ssize_t e = libssh2_channel_read_ex(channel, SSH_EXTENDED_DATA_STDERR, buffer.data(), buffer.size());
      if (e > 0) log_stderr(p.log, std::string_view(buffer.data(), static_cast<std::size_t>(e)));
      bool read_half_sent = e == LIBSSH2_ERROR_EAGAIN && half_sent();

      if (!read_half_sent) {
        if (libssh2_channel_eof(channel)) {
          link->peer_finished.store(true);
          break;
        }
        ssize_t n = libssh2_channel_read_ex(channel, 0, buffer.data(), buffer.size());
        if (n == 0) {
          link->peer_finished.store(true);
          break;
        }
        if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
          p.log.add_error(last_error_text(s));
          break;
        }
        // Any answer but Queued means that the chunk was not taken, and the loop ends.
        if (n > 0 && link->offer(Bytes(buffer.data(), buffer.data() + n)) != StreamLink::Offer::Queued) break;
        read_half_sent = n == LIBSSH2_ERROR_EAGAIN && half_sent();
      }
      if (read_half_sent) {
        // This branch skips the take and the write below along with their checks, so a dropped
        // link has to be noticed here.
        if (link->link_dropped.load()) break;
        std::this_thread::sleep_for(kPassPause);
        continue;
      }
    }

    // The next payload is taken only when the previous one is fully written, which keeps the bytes
    // in order.
    if (!writing) {
      auto taken = link->take(outgoing);
      if (taken == StreamLink::Take::Gone) break;
      if (taken == StreamLink::Take::Item) {
        writing = true;
        written = 0;
      }
    }
    if (writing) {
      bool failed = false;
      // Cleared before each attempt, so reads resume on the next pass unless this attempt again
      // leaves a packet half sent.
      write_half_sent = false;
      while (written < outgoing.size()) {
        // Continues after what was accepted: if 32000 bytes of a 50000-byte payload went out, the
        // next call offers the remaining 18000.
        ssize_t w = libssh2_channel_write_ex(channel, 0, reinterpret_cast<const char*>(outgoing.data()) + written,
                                             outgoing.size() - written);
        // The channel cannot take more now (window or socket full): the rest
        // waits for the next pass; reads go on meanwhile unless a packet of this
        // write is half sent.
        if (w == LIBSSH2_ERROR_EAGAIN) {
          write_half_sent = half_sent();
          // Nobody will read or write this link again: a payload that the
          // server does not take must not hold the worker for ever.
          failed = link->link_dropped.load();
          break;
        }
        if (w < 0) {
          p.log.add_error(last_error_text(s));
          failed = true;
          break;
        }
        written += static_cast<std::size_t>(w);
      }
      if (failed) break;
      if (written >= outgoing.size()) {
        writing = false;
        outgoing.clear();
      }
    }
    std::this_thread::sleep_for(kPassPause);
  }
  link->worker_finished();
  // In non-blocking mode both calls may return before the peer has answered; their results are
  // ignored because the blocking free below completes the close.
  libssh2_channel_close(channel);
  libssh2_channel_wait_closed(channel);
  p.log.add_info(fmt::format("SSH disconnected from {}:{}", p.host, p.port));
  // Freeing in non-blocking mode can stop half-way; a bounded blocking free
  // releases the channel and the session for sure.
  libssh2_session_set_timeout(s, 2000);
  libssh2_session_set_blocking(s, 1);
  // Not freed within the time: the peer is not answering, and waiting for it
  // again while the session is freed would only double the wait.
  if (libssh2_channel_free(channel) != 0) session.shut_down();
  session.reset();
  link->signal_done();
}

// Runs the whole blocking connect and, on success, hands the session to the worker. Until the
// Session object exists the socket has to be closed by hand on each failure; after that, returning
// is enough.
std::expected<core::CommPtr, CommError> ssh_connect_task(Target t) {
  auto fd = connect_tcp(t.host, t.port);
  if (!fd) return std::unexpected(fd.error());
  if (!library_ready()) {
    ::close(*fd);
    return std::unexpected(CommError::connection_failed("libssh2 could not be initialised"));
  }
  LIBSSH2_SESSION* raw = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (raw == nullptr) {
    ::close(*fd);
    return std::unexpected(CommError::connection_failed("libssh2 could not create a session"));
  }
  Session session(raw, *fd);
  if (libssh2_session_handshake(raw, *fd) != 0) {
    return std::unexpected(CommError::connection_failed(last_error_text(raw)));
  }
  // The host key is checked before authentication, so a refused host never gets the password.
  if (auto checked = check_host_key(raw, t.known_hosts, t.host, t.port, t.log); !checked) {
    return std::unexpected(CommError::connection_failed(checked.error()));
  }
  auto authed = authenticate(raw, t.user, t.auth);
  // Wiped whether or not authentication succeeded. This is the task's own copy; the connector
  // keeps its own for another open.
  wipe(t.auth.password);
  wipe(t.auth.private_key);
  if (t.auth.passphrase) wipe(*t.auth.passphrase);
  if (!authed) return std::unexpected(authed.error());

  auto link = std::make_shared<StreamLink>(kRxCapacity, kTxCapacity);
  WorkerParams params{t.host, t.port, t.command, t.log};
  // `raw` must not be used past this point: the session now belongs to the thread, which may free
  // it at any time. The link is shared, so it lives until both the worker and the stream have let
  // go of it.
  std::thread(ssh_channel_worker, std::move(session), std::move(params), link).detach();
  t.log.add_info(fmt::format("SSH channel open on {}:{}", t.host, t.port));
  return std::make_unique<ether::WorkerStream>(link, "SSH channel closed", "SSH write channel closed");
}

class CommSshConnector final : public core::CommConnector {
 public:
  explicit CommSshConnector(Target target) : target_(std::move(target)) {}
  ~CommSshConnector() override {
    wipe(target_.auth.password);
    wipe(target_.auth.private_key);
    if (target_.auth.passphrase) wipe(*target_.auth.passphrase);
  }

  boost::asio::awaitable<std::expected<core::CommPtr, CommError>> open() override {
    using Result = std::expected<core::CommPtr, CommError>;
    // Named lambdas: g++ 12 mishandles temporaries inside a co_await expression.
    auto work = [target = target_]() mutable { return ssh_connect_task(std::move(target)); };
    auto fail = [](std::string text) -> Result {
      return std::unexpected(CommError::connection_failed(std::move(text)));
    };
    Result result = co_await ether::run_blocking<Result>(std::move(work), std::move(fail));
    co_return result;
  }

 private:
  Target target_;
};

}  // namespace

// Picks the first usable source. KORVIDANE_DATA_DIR is taken as it stands; the others get
// "Korvidane" appended, so a HOME of /home/u gives /home/u/.local/share/Korvidane. A relative
// XDG_DATA_HOME is passed over in favour of HOME. With none of them set the path is empty.
std::filesystem::path default_data_dir() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
  };
  if (std::string dir = env("KORVIDANE_DATA_DIR"); !dir.empty()) return dir;
  std::filesystem::path base;
  if (std::string xdg = env("XDG_DATA_HOME"); !xdg.empty() && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (std::string home = env("HOME"); !home.empty()) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return {};
  }
  return base / "Korvidane";
}

std::filesystem::path known_hosts_path(const std::filesystem::path& data_dir) {
  // Without this an empty directory would give the relative path "known_hosts", in whatever the
  // working directory is.
  if (data_dir.empty()) return {};
  return data_dir / "known_hosts";
}

// The environment is read once, at construction; later changes do not affect this factory.
CommSshFactory::CommSshFactory() : data_dir_(default_data_dir()) {}
CommSshFactory::CommSshFactory(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

core::JsonValue CommSshFactory::default_settings(std::string_view) const {
  return core::defaults_object(kHostname, kPort, kUsername, kAuthType, kPassword, kPrivateKey, kCommand);
}

// Only reads settings, with no network access. Host, port, user and key are checked in that order,
// and the first bad one is reported.
std::expected<core::CommConnectorPtr, core::CommError> CommSshFactory::create_connector(const core::JsonValue& settings,
                                                                                        core::MessageLog log) const {
  core::CommSettings s(settings);
  Target t;
  auto host = s.require_str(kHostname.key);
  if (!host) return std::unexpected(host.error());
  t.host = std::move(*host);
  // A port that cannot be read as an integer falls back to the default; one that can must lie in
  // 0..65535. The check comes before the narrowing, which would turn 65536 into 0.
  std::int64_t port = s.get_i64(kPort.key).value_or(static_cast<std::int64_t>(kPort.default_value));
  if (port < 0 || port > 65535) {
    return std::unexpected(CommError::invalid_setting(fmt::format("'{}' out of range: {}", kPort.key, port)));
  }
  t.port = static_cast<std::uint16_t>(port);
  auto user = s.require_str(kUsername.key);
  if (!user) return std::unexpected(user.error());
  t.user = std::move(*user);
  // Only the exact text "key" selects key authentication; any other value, or none, means a
  // password.
  if (s.get_str(kAuthType.key) == "key") {
    t.auth.key = true;
    t.auth.private_key = s.get_str(kPrivateKey.key).value_or(kPrivateKey.default_value);
    if (t.auth.private_key.empty()) {
      return std::unexpected(CommError::invalid_setting(fmt::format("'{}' required for key auth", kPrivateKey.key)));
    }
    // For key authentication the password setting serves as the passphrase, and an empty one
    // counts as no passphrase.
    if (auto pass = s.get_str(kPassword.key); pass && !pass->empty()) t.auth.passphrase = std::move(*pass);
  } else {
    t.auth.password = s.get_str(kPassword.key).value_or(kPassword.default_value);
  }
  t.command = s.get_str(kCommand.key).value_or(kCommand.default_value);
  t.log = std::move(log);
  t.known_hosts = known_hosts_path(data_dir_);
  return std::make_unique<CommSshConnector>(std::move(t));
}

}  // namespace korvidane::comm::ssh
