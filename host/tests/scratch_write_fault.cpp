// Preloaded (LD_PRELOAD) into the korvidane binary by store_full_disk_bridge.py:
// a disk that fills in the middle of a write and has room again right after,
// met by the unnamed files the runtime store keeps a large array's bytes in.
//
// The first pwrite to an unnamed regular file (no link left to it) that would
// reach past KV_FAULT_SHORT_AT bytes is cut short there; the next pwrite to
// such a file fails with ENOSPC (and a line on standard error says so); every
// write after that goes through. Writes to named files (the store's own) are
// never touched.

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

enum State : int { kArmed, kCutShort, kDone };
std::atomic<int> state{kArmed};

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

// pwrite and pwrite64 are one function on the 64-bit systems this runs on.
PwriteFn next_pwrite() {
  static const auto fn = reinterpret_cast<PwriteFn>(::dlsym(RTLD_NEXT, "pwrite"));
  return fn;
}

bool unnamed_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0;
}

ssize_t faulty_pwrite(int fd, const void* buf, size_t size, off_t offset) {
  PwriteFn real = next_pwrite();
  if (state.load() == kDone || !unnamed_file(fd)) return real(fd, buf, size, offset);
  if (state.load() == kCutShort) {
    state.store(kDone);
    // Said on standard error, so that the test knows the fault was met.
    constexpr char kSaid[] = "[scratch_write_fault] a write cut short, the next one failed with ENOSPC\n";
    (void)!::write(2, kSaid, sizeof kSaid - 1);
    errno = ENOSPC;
    return -1;
  }
  const char* at_text = std::getenv("KV_FAULT_SHORT_AT");
  const off_t at = at_text != nullptr ? static_cast<off_t>(std::strtoll(at_text, nullptr, 10)) : 0;
  if (at <= offset || offset + static_cast<off_t>(size) <= at) return real(fd, buf, size, offset);
  state.store(kCutShort);
  return real(fd, buf, static_cast<size_t>(at - offset), offset);
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t size, off_t offset) {
  return faulty_pwrite(fd, buf, size, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t size, off_t offset) {
  return faulty_pwrite(fd, buf, size, offset);
}
