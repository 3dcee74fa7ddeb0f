#pragma once
// Runs a shell command for a comparison program and gives what it printed.

#include <cstdio>
#include <string>

namespace korvidane::bench {

// The command's standard output, whole; empty when it cannot be started.
inline std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

}  // namespace korvidane::bench
