// One "[korvidane] " line at a time on standard error.

#include "host/log_line.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace korvidane::host {

void log_line(std::string_view text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string line = fmt::format("[korvidane] {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korvidane::host
