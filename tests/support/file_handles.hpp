#pragma once
// Runs the process out of file handles for a while: the open-file limit is lowered
// to the lowest free descriptor, so that the next accept (or any open) fails with
// "Too many open files" until `restore`, or the end of the scope, lifts it again.

#include <sys/resource.h>
#include <unistd.h>

namespace korvidane::testing {

class NoFreeFileHandles {
 public:
  NoFreeFileHandles() {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    const int lowest_free = ::dup(0);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    rlimit tight = old_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    tightened_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoFreeFileHandles() { restore(); }
  NoFreeFileHandles(const NoFreeFileHandles&) = delete;
  NoFreeFileHandles& operator=(const NoFreeFileHandles&) = delete;

  // False when the limit could not be lowered.
  bool tightened() const { return tightened_; }
  void restore() {
    if (tightened_) ::setrlimit(RLIMIT_NOFILE, &old_);
    tightened_ = false;
  }

 private:
  rlimit old_{};
  bool tightened_ = false;
};

}  // namespace korvidane::testing
