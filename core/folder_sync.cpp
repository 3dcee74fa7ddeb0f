/*
 * Opens the folder read-only just long enough to flush it, and closes it on either outcome.
 */
#include "core/folder_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvidane::core {

std::expected<void, int> sync_folder_of(const std::filesystem::path& path) {
  // A bare name such as data.json has no parent path, so the current folder is flushed.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  const bool synced = ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!synced) return std::unexpected(err);
  return {};
}

}  // namespace korvidane::core
