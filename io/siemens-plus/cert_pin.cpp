/*
 * Keeps the pin file that ties a host and port to the certificate seen there first.
 * check_certificate_pin holds one lock while it reads the file, looks for the entry and, if there
 * is none, appends it and hands the whole text to replace_file. That writes a temporary file,
 * flushes it, renames it over the old one and flushes the folder, in this order, so an
 * interruption does not leave a half-written pin file. Failures come back as text for the user.
 */
#include "io/siemens-plus/cert_pin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/std.h>
#include <openssl/evp.h>

#include "core/folder_sync.hpp"
#include "core/regular_file.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

namespace korvidane::io::siemens_plus {

namespace {

// Read, check and rewrite happen under one lock, so that two sessions that meet
// new controllers at the same time do not lose one of the entries.
std::mutex& file_mutex() {
  // Guards against other threads of this process only.
  static std::mutex m;
  return m;
}

// Far more pins than any user keeps.
constexpr std::uint64_t kMaxPinFileBytes = 16ull << 20;

std::string errno_text() { return std::strerror(errno); }

std::expected<void, std::string> write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again; a short write moves
      // `done` on and the loop sends the rest.
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Replaces `file` with `content` so that a reader sees either the old file or
// the new one, never a part.
std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::string_view content) {
  std::error_code ec;
  const auto dir = file.parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create the folder {}: {}", dir, ec.message()));
    // Only a folder created here is narrowed to its owner; an existing one keeps its permissions.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  auto tmp = file;
  tmp += ".tmp";
  // The temporary file lies beside the target, because a rename is atomic only within one file
  // system. O_TRUNC empties a leftover from an interrupted run, and O_NOFOLLOW refuses a symbolic
  // link under that name. The mode given here counts only for a newly created file, so fchmod sets
  // it for a leftover too.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot write the pin file {}: {}", tmp, errno_text()));
  ::fchmod(fd, 0600);
  auto written = write_all(fd, content);
  // The data has to be on disk before the rename; otherwise a crash could leave the final name on
  // an incomplete file. The first error is kept, and the descriptor is closed in either case.
  if (written && ::fsync(fd) != 0) written = std::unexpected(errno_text());
  if (::close(fd) != 0 && written) written = std::unexpected(errno_text());
  if (!written) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(fmt::format("cannot write the pin file {}: {}", tmp, written.error()));
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(fmt::format("cannot replace the pin file {}: {}", file, ec.message()));
  }
  // The rename is a change to the folder, so the folder is flushed as well.
  if (auto synced = core::sync_folder_of(file); !synced)
    return std::unexpected(fmt::format("cannot replace the pin file {}: {}", file, std::strerror(synced.error())));
  return {};
}

}  // namespace

// The brackets keep the colons of an IPv6 address apart from the port: "::1" and 102 give
// "[::1]:102".
std::string pin_entry(std::string_view host, std::uint16_t port) { return fmt::format("[{}]:{}", host, port); }

std::string certificate_fingerprint(std::span<const std::uint8_t> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  std::string out;
  // The 32 bytes of SHA-256 become 64 digits and 31 colons, 95 characters.
  for (unsigned int i = 0; i < length; ++i) {
    if (i != 0) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

std::expected<void, std::string> check_certificate_pin(const std::filesystem::path& file, const std::string& entry,
                                                       const std::string& fingerprint,
                                                       const std::function<void(const std::string&)>& note) {
  if (file.empty()) return std::unexpected(std::string("no data folder for the certificate pin file"));
  std::lock_guard lock(file_mutex());
  std::string content;
  auto read = core::read_regular_file(file.string(), kMaxPinFileBytes);
  // Only a file that does not exist counts as empty. Going on after another read error would let
  // the rewrite below replace the existing pins with this one entry.
  if (!read && !(read.error().kind == core::FileReadError::Kind::Os && read.error().os_error == ENOENT))
    return std::unexpected(fmt::format("cannot read the pin file {}: {}", file, read.error().text()));
  if (read) {
    content = std::move(*read);
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto space = line.find(' ');
      // The text before the first space must equal the entry in full, so "[h]:10" does not match a
      // line for "[h]:102". The first matching line decides; later ones for the same entry are not
      // looked at.
      if (space == std::string::npos || line.compare(0, space, entry) != 0 || space != entry.size()) continue;
      std::string pinned = line.substr(space + 1);
      while (!pinned.empty() && (pinned.back() == ' ' || pinned.back() == '\t')) pinned.pop_back();
      if (pinned == fingerprint) return {};
      return std::unexpected(
          fmt::format("the certificate of {} has changed: it now has the SHA-256 fingerprint {}, not the one pinned "
                      "in {}; the controller may have been replaced or the connection intercepted (remove its line "
                      "from that file once the new certificate is known to be right)",
                      entry, fingerprint, file));
    }
  }
  // A last line without a line feed would otherwise run together with the new entry.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += entry + ' ' + fingerprint + '\n';
  if (auto replaced = replace_file(file, content); !replaced) return replaced;
  // Called only once the pin is stored, and with the lock still held, so `note` must not call this
  // function again.
  if (note) note(fmt::format("certificate of {} pinned in {}: SHA-256 {}", entry, file, fingerprint));
  return {};
}

}  // namespace korvidane::io::siemens_plus
