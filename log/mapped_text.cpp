#include "log/mapped_text.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace korvidane::log {

namespace {

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

// The ranges being read, looked at from the signal handler: plain atomics, no locks.
struct GuardedRange {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> damaged{false};
};

constexpr int kGuardedRanges = 64;
GuardedRange g_ranges[kGuardedRanges];
std::atomic<bool> g_range_taken[kGuardedRanges];
struct sigaction g_previous_sigbus {};
std::uintptr_t g_page = 4096;
std::once_flag g_installed;

void on_sigbus(int signo, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code > 0) {  // raised by a fault, not sent
    for (auto& r : g_ranges) {
      const std::uintptr_t begin = r.begin.load(std::memory_order_acquire);
      if (begin == 0 || address < begin || address >= r.end.load(std::memory_order_acquire)) continue;
      // The file lost this page: put a zero page in its place and let the read go on.
      void* page = reinterpret_cast<void*>(address & ~(g_page - 1));
      if (::mmap(page, g_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        r.damaged.store(true, std::memory_order_release);
        return;
      }
    }
  }
  // Not one of ours: what was there before handles it. A fault happens again on return
  // and reaches it; a sent signal is sent again.
  if ((g_previous_sigbus.sa_flags & SA_SIGINFO) != 0 && g_previous_sigbus.sa_sigaction != nullptr) {
    g_previous_sigbus.sa_sigaction(signo, info, context);
    return;
  }
  if (g_previous_sigbus.sa_handler != SIG_DFL && g_previous_sigbus.sa_handler != SIG_IGN) {
    g_previous_sigbus.sa_handler(signo);
    return;
  }
  ::sigaction(SIGBUS, &g_previous_sigbus, nullptr);
  if (info->si_code <= 0) ::raise(SIGBUS);
}

void install_handler() {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) g_page = static_cast<std::uintptr_t>(page);
  struct sigaction sa {};
  sa.sa_sigaction = on_sigbus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &g_previous_sigbus);
}

int take_range(std::uintptr_t begin, std::uintptr_t end) {
  for (int i = 0; i < kGuardedRanges; ++i) {
    bool expected = false;
    if (!g_range_taken[i].compare_exchange_strong(expected, true)) continue;
    g_ranges[i].damaged.store(false, std::memory_order_relaxed);
    g_ranges[i].end.store(end, std::memory_order_release);
    g_ranges[i].begin.store(begin, std::memory_order_release);
    return i;
  }
  return -1;
}

}  // namespace

std::expected<MappedText, std::string> MappedText::map(int fd, std::size_t size) {
  std::call_once(g_installed, install_handler);
  MappedText m;
  m.size_ = size;
  // Whole pages and at least one byte more than the text: the byte after it is a zero,
  // from the end of the file's last page or from the anonymous page behind it.
  m.mapped_ = (size + g_page) & ~(g_page - 1);
  void* area = ::mmap(nullptr, m.mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return std::unexpected(std::string(std::strerror(errno)));
  m.data_ = static_cast<char*>(area);
  if (size == 0) return m;
  const auto begin = reinterpret_cast<std::uintptr_t>(area);
  m.slot_ = take_range(begin, begin + m.mapped_);
  if (m.slot_ < 0) return std::unexpected(std::string("too many files mapped at once"));
  if (::mmap(area, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED)
    return std::unexpected(std::string(std::strerror(errno)));
  // The page cache's pages, entered read-only in one go (a write still copies its page).
  ::madvise(area, size, MADV_POPULATE_READ);
  return m;
}

MappedText::MappedText(MappedText&& other) noexcept
    : data_(other.data_), size_(other.size_), mapped_(other.mapped_), slot_(other.slot_) {
  other.data_ = nullptr;
  other.slot_ = -1;
}

MappedText& MappedText::operator=(MappedText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    slot_ = other.slot_;
    other.data_ = nullptr;
    other.slot_ = -1;
  }
  return *this;
}

MappedText::~MappedText() { release(); }

bool MappedText::damaged() const noexcept {
  return slot_ >= 0 && g_ranges[slot_].damaged.load(std::memory_order_acquire);
}

void MappedText::release() noexcept {
  if (slot_ >= 0) {
    g_ranges[slot_].begin.store(0, std::memory_order_release);
    g_ranges[slot_].end.store(0, std::memory_order_release);
    g_range_taken[slot_].store(false, std::memory_order_release);
    slot_ = -1;
  }
  if (data_ != nullptr) ::munmap(data_, mapped_);
  data_ = nullptr;
}

}  // namespace korvidane::log
