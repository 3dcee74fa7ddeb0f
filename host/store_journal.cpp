/*
 * Protects a change to the end of a file by first writing it to a journal beside that file.
 * StoreJournal::record saves and flushes the new tail with its offset, put_file_tail makes the
 * change, and clear empties the journal. After an interruption recover_journal checks the record
 * and writes the tail again. This holds only if the caller waits for record to succeed before
 * touching the file, and flushes the file before calling clear.
 */
#include "host/store_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/wire.hpp"
#include "host/log_line.hpp"

namespace korvidane::host {

namespace {

// These 8 characters are the first 8 of kHeaderBytes, which comes to 48 with the five numbers.
constexpr std::string_view kMagic = "KVTAIL01";
// The record's numbers after the magic: device, inode, offset, the length
// of the bytes, the window checksum.
constexpr std::size_t kHeaderBytes = 8 + 5 * 8;
// The bytes before the offset that a record checks the file by.
constexpr std::uint64_t kWindowBytes = 4096;
// A record larger than this is not one of ours.
constexpr std::uint64_t kMaxRecordBytes = 256ull << 20;

// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended, so the sum is the
// same whether char is signed or not. The multiplication wraps at 64 bits by design.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 0xcbf29ce484222325ull) {
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

std::expected<void, int> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t w = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes becomes EIO, since trying again could loop forever.
    if (w <= 0) return std::unexpected(w < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(w));
    offset += static_cast<std::uint64_t>(w);
  }
  return {};
}

std::expected<std::string, int> pread_exact(int fd, std::size_t size, std::uint64_t offset) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t r = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    // Reaching the end of the file early is an error too, so a returned string has exactly the
    // requested size.
    if (r <= 0) return std::unexpected(r < 0 ? errno : EIO);
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// The checksum of the file's bytes just before `offset`.
std::expected<std::uint64_t, int> window_sum(int fd, std::uint64_t offset) {
  // Offset 10000 sums bytes 5904 to 9999; offset 100 sums just the first 100, and offset 0 sums
  // none.
  const std::uint64_t from = offset > kWindowBytes ? offset - kWindowBytes : 0;
  auto bytes = pread_exact(fd, static_cast<std::size_t>(offset - from), from);
  if (!bytes) return std::unexpected(bytes.error());
  return fnv1a(*bytes);
}

}  // namespace

// Appends to the file name rather than adding a path part: "d/a.json" gives "d/a.json.journal", in
// the same folder, which is the one open flushes.
std::filesystem::path journal_path(const std::filesystem::path& target) {
  auto path = target;
  path += ".journal";
  return path;
}

StoreJournal::~StoreJournal() {
  if (fd_ >= 0) ::close(fd_);
}

// Does nothing once the journal is open, so record can call it each time.
std::expected<void, StoreError> StoreJournal::open() {
  if (fd_ >= 0) return {};
  const auto path = journal_path(target_);
  bool created = true;
  // O_EXCL tells a new journal from an existing one, and O_NOFOLLOW refuses a symbolic link in its
  // place.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0 && errno == EEXIST) {
    created = false;
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd_ < 0) return std::unexpected(StoreError::io(os_error_text(errno)));
  // The journal's name must be on the disk before any record in it counts.
  if (created) {
    const int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && ::fsync(dir) == 0;
    const int err = errno;
    if (dir >= 0) ::close(dir);
    if (!synced) {
      ::close(fd_);
      // Keeps the destructor from closing the same descriptor a second time.
      fd_ = -1;
      return std::unexpected(StoreError::io(os_error_text(err)));
    }
  }
  return {};
}

// Must run before the file is changed, with a readable descriptor and a file of at least `offset`
// bytes, or the window cannot be read. Each record overwrites the one before it, so only the
// latest can be recovered.
std::expected<void, StoreError> StoreJournal::record(int file_fd, std::uint64_t offset, std::string_view bytes) {
  if (auto opened = open(); !opened) return opened;
  struct stat st {};
  if (::fstat(file_fd, &st) != 0) return std::unexpected(StoreError::io(os_error_text(errno)));
  auto window = window_sum(file_fd, offset);
  if (!window) return std::unexpected(StoreError::io(os_error_text(window.error())));
  std::string rec;
  rec.reserve(kHeaderBytes + bytes.size() + 8);
  core::TextWireWriter out(rec);
  out.chars(kMagic);
  out.u64le(static_cast<std::uint64_t>(st.st_dev));
  out.u64le(static_cast<std::uint64_t>(st.st_ino));
  out.u64le(offset);
  out.u64le(bytes.size());
  out.u64le(*window);
  out.chars(bytes);
  // The sum is taken before it is appended, so it covers the magic, the numbers and the bytes. For
  // 100 bytes that is 148, and the record is 156 long.
  out.u64le(fnv1a(rec));
  // A shorter record may leave an older one's bytes after it; its length
  // and checksum say where it ends.
  if (auto w = pwrite_all(fd_, rec, 0); !w) return std::unexpected(StoreError::io(os_error_text(w.error())));
  if (::fdatasync(fd_) != 0) return std::unexpected(StoreError::io(os_error_text(errno)));
  return {};
}

// Does nothing while this object has not opened the journal, so a record left by an earlier run
// stays for recover_journal.
void StoreJournal::clear() {
  // Not flushed: a record left on the disk is written again at the next
  // open, where it changes nothing.
  if (fd_ >= 0) (void)::ftruncate(fd_, 0);
}

// The file ends up exactly offset + bytes.size() long: 25 bytes at offset 60 of a 100-byte file
// leave 85. Running it again gives the same file, which is why a record can be replayed over a
// partly made change. It does not flush; that is up to the caller.
std::expected<void, StoreError> put_file_tail(int fd, std::uint64_t offset, std::string_view bytes) {
  if (auto w = pwrite_all(fd, bytes, offset); !w) return std::unexpected(StoreError::io(os_error_text(w.error())));
  if (::ftruncate(fd, static_cast<off_t>(offset + bytes.size())) != 0)
    return std::unexpected(StoreError::io(os_error_text(errno)));
  return {};
}

std::expected<void, std::string> recover_journal(const std::filesystem::path& target) {
  const auto path = journal_path(target);
  // O_NONBLOCK keeps the open from waiting on a special file, which the S_ISREG test then turns
  // away.
  const int jfd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (jfd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{jfd};
  struct stat jst {};
  if (::fstat(jfd, &jst) != 0 || !S_ISREG(jst.st_mode)) return {};
  const auto size = static_cast<std::uint64_t>(jst.st_size);
  if (size == 0) return {};
  // Empties the journal and reports success, so an unusable record is logged but does not fail the
  // recovery.
  const auto drop = [&](std::string_view why) -> std::expected<void, std::string> {
    log_line(fmt::format("{}: {}; dropped", path.string(), why));
    (void)::ftruncate(jfd, 0);
    return {};
  };
  // The lower bound also keeps remaining() - 8 below from wrapping, since at least 8 bytes follow
  // the header.
  if (size < kHeaderBytes + 8 || size > kMaxRecordBytes) return drop("an incomplete record");
  auto rec = pread_exact(jfd, static_cast<std::size_t>(size), 0);
  if (!rec) return std::unexpected(os_error_text(rec.error()));
  const std::string_view r = *rec;
  core::WireReader in(r);
  if (in.chars(kMagic.size()) != kMagic) return drop("an incomplete record");
  const std::uint64_t dev = in.u64le(), ino = in.u64le(), offset = in.u64le(), length = in.u64le(),
                      window = in.u64le();
  // A smaller length is accepted, because the end of an older, longer record may follow. In a
  // 156-byte journal with length 40, the checksum is read at byte 88 and the rest is ignored.
  if (length > in.remaining() - 8) return drop("an incomplete record");
  const auto end = static_cast<std::size_t>(kHeaderBytes + length);
  in.skip(static_cast<std::size_t>(length));
  if (in.u64le() != fnv1a(r.substr(0, end)) || !in.ok()) return drop("an incomplete record");

  const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return drop("its file is gone");
  Closer file_closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  // Device and inode tie the record to one file: after replace_file has moved a new file over the
  // target, the inode differs and the record is dropped.
  const auto now = static_cast<std::uint64_t>(st.st_size);
  // The file as the record found it, or with the change already (partly) in.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != dev ||
      static_cast<std::uint64_t>(st.st_ino) != ino || now < offset)
    return drop("a record of another file");
  auto sum = window_sum(fd, offset);
  if (!sum) return std::unexpected(os_error_text(sum.error()));
  // The tail write never touches the bytes before the offset, so the window matches whether the
  // change was made fully, partly or not at all.
  if (*sum != window) return drop("a record of another file");
  if (auto w = put_file_tail(fd, offset, r.substr(kHeaderBytes, static_cast<std::size_t>(length))); !w)
    return std::unexpected(w.error().message);
  // The file is flushed before the journal is emptied; in the other order a power cut could lose
  // both the change and its record.
  if (::fdatasync(fd) != 0) return std::unexpected(os_error_text(errno));
  (void)::ftruncate(jfd, 0);
  return {};
}

}  // namespace korvidane::host
