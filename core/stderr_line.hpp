#pragma once
// A line on standard error in one write, so that lines written from several
// threads at once never run into each other (an ostream writes each piece of
// `std::cerr << a << b` apart).

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace korvidane::core {

inline void stderr_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace korvidane::core
