#pragma once
// Reading a file named by a user or found in one of the host's folders: only a
// regular file is read, and never more than a bound. A FIFO, a device or a
// directory is refused at once: the path is looked at before it is opened (so a
// device is never opened at all: opening a serial port raises its control lines),
// and the open itself does not block, so a FIFO swapped in between the look and
// the open cannot hold the caller. A file is read up to the size it had when it
// was asked for, so one that grows while it is read cannot push past the bound.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace korvidane::core {

struct FileReadError {
  enum class Kind : std::uint8_t { Os, NotRegular, TooLarge };
  Kind kind = Kind::Os;
  int os_error = 0;         // Os: the errno value
  std::uint64_t limit = 0;  // TooLarge: the bound in bytes

  // The reason alone: the system's text for the errno value, "not a regular file"
  // or "file is larger than <limit> bytes".
  std::string text() const;
};

// An open regular file, closed when dropped.
class RegularFile {
 public:
  RegularFile() = default;
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  // Opens `path` for reading (a symbolic link is followed to what it names); fails
  // for what is not a regular file and for a file larger than `max_bytes`. The
  // descriptor is blocking again once the file is known to be regular.
  static std::expected<RegularFile, FileReadError> open(const std::string& path, std::uint64_t max_bytes);

  int fd() const noexcept { return fd_; }
  // The size the file had when it was asked for (looked at before the open).
  std::uint64_t size() const noexcept { return size_; }

  // The bytes from the current position up to size() (fewer when the file shrank
  // since); what was appended after the file was asked for is not read.
  std::expected<std::string, FileReadError> read_all();

  // Hands the descriptor over to the caller, who closes it.
  int release() noexcept;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Hints for a large fresh buffer about to be filled; failure changes nothing.
// provide_pages: the kernel provides the pages of [p, p+n) in one go, far cheaper than
// one fault for each page as the buffer is written (skipped under 1 MB).
// advise_huge_pages: the 2 MB stretches inside [p, p+n) may take huge pages, where the
// kernel gives them only when asked: a fault, or a page provided, then covers 512 pages.
void provide_pages(char* p, std::size_t n);
void advise_huge_pages(void* p, std::size_t n);

// The whole of a regular file of at most `max_bytes` bytes, as RegularFile reads it.
std::expected<std::string, FileReadError> read_regular_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace korvidane::core
