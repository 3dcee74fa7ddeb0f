#include "comm/ssh/known_hosts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/std.h>
#include <openssl/evp.h>

#include "core/regular_file.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "comm/ssh/ssh_text.hpp"

namespace korvidane::comm::ssh {

namespace {

// Far more host lines than any user keeps.
constexpr std::uint64_t kMaxKnownHostsBytes = 16ull << 20;

// Read, check and append happen under one lock, so that two links that meet a new
// host at the same time do not both append it.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

int known_host_key_bits(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return 0;
  }
}

const char* key_type_name(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return "ssh-rsa";
    case LIBSSH2_HOSTKEY_TYPE_DSS: return "ssh-dss";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return "ecdsa-sha2-nistp256";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return "ecdsa-sha2-nistp384";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return "ecdsa-sha2-nistp521";
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return "ssh-ed25519";
    default: return "unknown";
  }
}

// "SHA256:" and the unpadded base64 of the key's SHA-256, as OpenSSH shows it.
std::string fingerprint(LIBSSH2_SESSION* session) {
  const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (hash == nullptr) return "SHA256:(unavailable)";
  unsigned char encoded[64] = {};
  int n = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(hash), 32);
  std::string text(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

struct KnownHostsDeleter {
  void operator()(LIBSSH2_KNOWNHOSTS* hosts) const { libssh2_knownhost_free(hosts); }
};

std::expected<void, std::string> append_line(const std::filesystem::path& file, std::string_view line) {
  std::error_code ec;
  auto dir = file.parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create the folder {}: {}", dir, ec.message()));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot open the known hosts file {}: {}", file, std::strerror(errno)));
  // A file made by another program may be wider open than a trust store should be.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string text = std::strerror(errno);
      ::close(fd);
      return std::unexpected(fmt::format("cannot write the known hosts file {}: {}", file, text));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return std::unexpected(fmt::format("cannot write the known hosts file {}: {}", file, std::strerror(errno)));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_host_key(LIBSSH2_SESSION* session, const std::filesystem::path& file,
                                                const std::string& host, std::uint16_t port, core::MessageLog& log) {
  std::size_t key_length = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(session, &key_length, &key_type);
  if (key == nullptr) return std::unexpected(fmt::format("no host key from {}: {}", host, last_error_text(session)));
  int key_bits = known_host_key_bits(key_type);
  if (key_bits == 0) return std::unexpected(fmt::format("host key of {} has an unsupported type", host));
  if (file.empty()) return std::unexpected(std::string("no data folder for the known hosts file"));

  // OpenSSH's naming: the bare name for port 22, "[name]:port" otherwise. Only that
  // exact entry counts, so a key recorded for one port never vouches for another.
  std::string name = port == 22 ? host : fmt::format("[{}]:{}", host, port);

  std::lock_guard lock(file_mutex());
  std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsDeleter> hosts(libssh2_knownhost_init(session));
  if (!hosts) return std::unexpected(fmt::format("cannot check the host key: {}", last_error_text(session)));
  // Read here rather than by libssh2, which would open a FIFO in the file's place
  // and wait for it, and read a file of any size.
  auto text = core::read_regular_file(file.string(), kMaxKnownHostsBytes);
  if (!text && !(text.error().kind == core::FileReadError::Kind::Os && text.error().os_error == ENOENT))
    return std::unexpected(fmt::format("cannot read the known hosts file {}: {}", file, text.error().text()));
  for (std::string_view rest = text ? std::string_view(*text) : std::string_view(); !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string line(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1));
    rest.remove_prefix(line.size());
    if (libssh2_knownhost_readline(hosts.get(), line.c_str(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0)
      return std::unexpected(fmt::format("cannot read the known hosts file {}: {}", file, last_error_text(session)));
  }
  const int plain = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW;
  struct libssh2_knownhost* entry = nullptr;
  int rc = libssh2_knownhost_checkp(hosts.get(), name.c_str(), -1, key, key_length, plain | key_bits, &entry);
  if (rc == LIBSSH2_KNOWNHOST_CHECK_MATCH) return {};
  if (rc == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) {
    // A host recorded with a key of another type has not become a new host: a
    // server that suddenly shows another kind of key is refused like a changed key.
    rc = libssh2_knownhost_checkp(hosts.get(), name.c_str(), -1, key, key_length, plain, &entry);
  }
  if (rc == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
    return std::unexpected(
        fmt::format("host key of {} does not match the recorded one in {}; the host may have been replaced or the "
                    "connection intercepted",
                    name, file));
  }
  if (rc != LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) {
    return std::unexpected(fmt::format("cannot check the host key of {}: {}", name, last_error_text(session)));
  }

  struct libssh2_knownhost* added = nullptr;
  if (libssh2_knownhost_addc(hosts.get(), name.c_str(), nullptr, key, key_length, nullptr, 0, plain | key_bits,
                             &added) != 0) {
    return std::unexpected(fmt::format("cannot record the host key of {}: {}", name, last_error_text(session)));
  }
  char line[16384];
  std::size_t line_length = 0;
  if (libssh2_knownhost_writeline(hosts.get(), added, line, sizeof line, &line_length,
                                  LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
    return std::unexpected(fmt::format("cannot record the host key of {}: {}", name, last_error_text(session)));
  }
  if (auto written = append_line(file, std::string_view(line, line_length)); !written) return written;
  log.add_info(fmt::format("SSH host key of {} recorded: {} {}", name, key_type_name(key_type), fingerprint(session)));
  return {};
}

}  // namespace korvidane::comm::ssh
