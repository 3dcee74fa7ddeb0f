#pragma once
// How many clients a server may hold within the process' file descriptor limit.
//
// Every server of the process draws on one descriptor table. A server that let
// its clients take descriptors up to the limit would leave none for the MCP
// server, the bridge's file commands or the live session, and making room when
// accepting fails only helps the server that accepts.

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>

namespace korvidane::core {

// Descriptors that no server's clients take: the MCP server's 64 connections and
// its listener, what the process holds at rest (standard streams, the event loops'
// epoll and eventfd, listeners: about 30), and room for the files that the
// bridge's commands and the live session open meanwhile.
inline constexpr std::size_t kDescriptorReserve = 128;
// However low the limit, a server may hold this many: below the reserve the
// limit is already too tight to keep every descriptor apart, and making room
// when accepting fails for want of one takes over.
inline constexpr std::size_t kMinDescriptorClients = 16;

// The smaller of `own_limit` and what the current soft RLIMIT_NOFILE leaves
// after kDescriptorReserve (at least kMinDescriptorClients). Read anew at each
// call, so a limit changed while the process runs counts from the next accept.
inline std::size_t clients_within_descriptors(std::size_t own_limit) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return own_limit;
  const rlim_t room = limit.rlim_cur > kDescriptorReserve + kMinDescriptorClients ? limit.rlim_cur - kDescriptorReserve
                                                                                  : kMinDescriptorClients;
  return room < own_limit ? static_cast<std::size_t>(room) : own_limit;
}

}  // namespace korvidane::core
