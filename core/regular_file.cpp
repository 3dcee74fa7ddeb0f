/*
 * Opens a path only if it leads to a regular file within a size bound, then reads it into one
 * string. open() checks the path with stat, opens it and checks the descriptor again with fstat;
 * read_all() then fills a buffer of the recorded size, asking the kernel for its pages first. One
 * RegularFile owns the descriptor until it is moved, released or closed.
 */
#include "core/regular_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace korvidane::core {

namespace {

FileReadError os_error(int err) { return FileReadError{FileReadError::Kind::Os, err, 0}; }

// Refuses what a stat shows to be no regular file, or one above the bound.
std::expected<void, FileReadError> check_stat(const struct stat& st, std::uint64_t max_bytes) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{FileReadError::Kind::NotRegular, 0, 0});
  // A file of exactly `max_bytes` bytes passes; the bound travels in the error so that text() can
  // name it.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(FileReadError{FileReadError::Kind::TooLarge, 0, max_bytes});
  return {};
}

}  // namespace

std::string FileReadError::text() const {
  switch (kind) {
    case Kind::Os: return std::strerror(os_error);
    case Kind::NotRegular: return "not a regular file";
    case Kind::TooLarge: return fmt::format("file is larger than {} bytes", limit);
  }
  return {};
}

// The source is left with -1, so its destructor closes nothing and the descriptor is closed once.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

int RegularFile::release() noexcept { return std::exchange(fd_, -1); }

std::expected<RegularFile, FileReadError> RegularFile::open(const std::string& path, std::uint64_t max_bytes) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return std::unexpected(os_error(errno));
  if (auto ok = check_stat(before, max_bytes); !ok) return std::unexpected(ok.error());
  // From here on, an early return closes the descriptor through this object's destructor; errno is
  // copied into the error before that close can change it.
  RegularFile file;
  file.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file.fd_ < 0) return std::unexpected(os_error(errno));
  // The path may name something else by now: what counts is what was opened.
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) return std::unexpected(os_error(errno));
  if (auto ok = check_stat(st, max_bytes); !ok) return std::unexpected(ok.error());
  // Only the open had to be non-blocking; the other status flags are kept as they are.
  const int flags = ::fcntl(file.fd_, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  // The size when the read was asked for: what a writer appends from then on is left out.
  const bool same = st.st_dev == before.st_dev && st.st_ino == before.st_ino;
  // With 100 bytes at the first look and 150 after the open, the size is 100; if the path now
  // names another file, that file's own size counts.
  file.size_ = static_cast<std::uint64_t>(same ? std::min(before.st_size, st.st_size) : st.st_size);
  return file;
}

std::expected<std::string, FileReadError> RegularFile::read_all() {
  std::string data;
  int read_errno = 0;
  // Filled by read() straight away, never cleared first.
  data.resize_and_overwrite(static_cast<std::size_t>(size_), [&](char* p, std::size_t n) {
    provide_pages(p, n);
    std::size_t got = 0;
    // One read may return less than asked: for n = 10 and a first read of 4, the next asks for 6
    // bytes at p + 4.
    while (got < n) {
      const ssize_t r = ::read(fd_, p + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        // The callback can return only a length, so the errno value leaves through the captured
        // variable.
        read_errno = errno;
        return std::size_t{0};
      }
      if (r == 0) break;  // the file shrank since it was opened
      got += static_cast<std::size_t>(r);
    }
    return got;
  });
  if (read_errno != 0) return std::unexpected(os_error(read_errno));
  return data;
}

void provide_pages(char* p, std::size_t n) {
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
  constexpr std::uintptr_t kPage = 4096;
  if (n < (1U << 20)) return;
  // madvise needs a page-aligned start, and only whole pages inside the buffer are named: p =
  // 0x1100 with n = 0x100000 gives 0x2000 to 0x101000.
  const auto first = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kPage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

void advise_huge_pages(void* p, std::size_t n) {
  constexpr std::uintptr_t kHuge = 2U << 20;
  const auto first = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
  // A buffer holding no whole 2 MB stretch makes no call: 2 MB starting at address 1 MB rounds to
  // an empty range.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::expected<std::string, FileReadError> read_regular_file(const std::string& path, std::uint64_t max_bytes) {
  auto file = RegularFile::open(path, max_bytes);
  if (!file) return std::unexpected(file.error());
  return file->read_all();
}

}  // namespace korvidane::core
