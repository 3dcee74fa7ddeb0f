/*
 * Writes and reads whole files for the stores and puts their failures into words. replace_file
 * runs as a chain of write, flush, close, rename and folder flush, and a failure at one step ends
 * the call there. System errors go through os_error_text into a StoreError, so callers see them in
 * one form. No lock is taken, so two calls must not use the same temporary path at once.
 */
#include "host/store_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/folder_sync.hpp"
#include "host/data_dir.hpp"

namespace korvidane::host {

std::string StoreError::to_string() const {
  return kind == Kind::Io ? fmt::format("io: {}", message) : fmt::format("json: {}", message);
}

StoreError file_too_large(std::uint64_t max_bytes) {
  return StoreError::io(
      fmt::format("the file would pass {} bytes, the most the store reads back; not stored", max_bytes));
}

StoreError nested_too_deep(std::size_t nesting) {
  return StoreError::json(
      fmt::format("nested {} levels deep in its file, more than the {} the store reads back; not stored", nesting,
                  kMaxStoredNesting));
}

// The test for ".." looks anywhere in the key, so "a..b" is refused too, while "a.b" becomes
// "a.b.json". Refused keys all share one file name.
std::string store_file_name(std::string_view key) {
  // A NUL byte would cut the path short and name another file of the folder.
  if (key.find('/') != std::string_view::npos || key.find('\\') != std::string_view::npos ||
      key.find("..") != std::string_view::npos || key.find('\0') != std::string_view::npos) {
    return "__invalid__.json";
  }
  return fmt::format("{}.json", key);
}

// For ENOENT this reads like "No such file or directory (os error 2)".
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string file_error_text(const core::FileReadError& error) {
  return error.kind == core::FileReadError::Kind::Os ? os_error_text(error.os_error) : error.text();
}

std::expected<void, StoreError> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                             std::string_view bytes) {
  return replace_file(target, tmp, std::span<const std::string_view>(&bytes, 1));
}

std::expected<void, StoreError> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                             std::span<const std::string_view> pieces) {
  // O_TRUNC empties a temporary file left by an earlier failure, so none of its bytes end up in
  // the target.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(StoreError::io(os_error_text(errno)));
  // Up to IOV_MAX pieces a call; a short write resumes inside its piece.
  std::vector<iovec> batch;
  std::size_t next = 0;  // the first piece not yet in a batch
  std::size_t skip = 0;  // bytes of that piece already written
  while (next < pieces.size()) {
    batch.clear();
    for (std::size_t i = next; i < pieces.size() && batch.size() < IOV_MAX; ++i) {
      const std::size_t from = i == next ? skip : 0;
      // Empty pieces are left out: a batch of nothing else would write 0 bytes, which is treated
      // as an error below.
      if (pieces[i].size() == from) continue;
      batch.push_back(iovec{const_cast<char*>(pieces[i].data() + from), pieces[i].size() - from});
    }
    // Only empty pieces remain, so everything is written.
    if (batch.empty()) break;
    ssize_t w = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int err = w < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(StoreError::io(os_error_text(err)));
    }
    auto done = static_cast<std::size_t>(w);
    // Steps over the pieces written in full. With pieces of 5, 0 and 10 bytes and 7 written, the
    // first two are passed and 2 bytes remain, so the next batch starts at byte 2 of the third.
    while (next < pieces.size() && done >= pieces[next].size() - skip) {
      done -= pieces[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += done;
  }
  // The data must be on the disk before the rename; otherwise a power cut could leave the target's
  // name on a file with missing contents.
  if (::fsync(fd) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(StoreError::io(os_error_text(err)));
  }
  if (::close(fd) != 0) return std::unexpected(StoreError::io(os_error_text(errno)));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(StoreError::io(os_error_text(errno)));
  // An error from here comes after the rename, so the target already has the new contents even
  // though the call fails.
  return sync_folder_of(target);
}

std::expected<void, StoreError> sync_folder_of(const std::filesystem::path& path) {
  auto synced = core::sync_folder_of(path);
  if (!synced) return std::unexpected(StoreError::io(os_error_text(synced.error())));
  return {};
}

std::expected<std::string, StoreError> read_text_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto text = core::read_regular_file(path.string(), max_bytes);
  if (!text) return std::unexpected(StoreError::io(file_error_text(text.error())));
  if (!is_valid_utf8(*text)) return std::unexpected(StoreError::io("stream did not contain valid UTF-8"));
  return std::move(*text);
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Must come before the cast: a negative count would turn into a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace korvidane::host
