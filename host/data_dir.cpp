#include "host/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "host/log_line.hpp"
#include "host/store_files.hpp"
#include "log/text_util.hpp"

namespace korvidane::host {

void tidy_data_dirs(const DataDirs& dirs) {
  namespace fs = std::filesystem;
  const fs::path key = dirs.data / "secret.key";
  // Opened without following a link: only the file itself is ever changed; and
  // without blocking, so that a FIFO in its place cannot hold the start.
  const int fd = ::open(key.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0177) != 0) {
      if (::fchmod(fd, 0600) == 0) {
        log_line(fmt::format("secret key file {} had mode {:04o}; set to 0600", key.string(), st.st_mode & 07777));
      } else {
        log_line(fmt::format("secret key file {} has mode {:04o} and could not be set to 0600: {}", key.string(),
                             st.st_mode & 07777, os_error_text(errno)));
      }
    }
    ::close(fd);
  }

  std::set<fs::path> seen;
  for (const fs::path& dir : {dirs.data, dirs.connections, dirs.runtime}) {
    if (dir.empty() || !seen.insert(dir).second) continue;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (path.extension() != ".tmp" || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::error_code rec;
      if (fs::remove(path, rec)) log_line(fmt::format("removed {}, left by an interrupted save", path.string()));
    }
  }
}

bool is_valid_utf8(std::string_view text) noexcept { return log::is_valid_utf8(text); }

namespace {

// An environment value that is set, non-empty and valid UTF-8.
const char* usable_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !is_valid_utf8(v)) return nullptr;
  return v;
}

}  // namespace

std::expected<DataDirs, std::string> choose_data_dirs() {
  if (const char* dir = usable_env("KORVIDANE_DATA_DIR")) {
    std::filesystem::path base(dir);
    return DataDirs{base, base, base / "runtime"};
  }
  std::filesystem::path user_data;
  // Relative XDG paths are invalid by the XDG rules and are ignored.
  if (const char* xdg = usable_env("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    user_data = xdg;
  } else if (const char* home = usable_env("HOME")) {
    user_data = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::unexpected(std::string("no platform data_dir"));
  }
  auto base = user_data / "Korvidane";
  return DataDirs{base, base / "connections", base / "runtime"};
}

}  // namespace korvidane::host
