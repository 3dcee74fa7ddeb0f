#pragma once
// Telling a failed system call that ran out of file descriptors.

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace korvidane::core {

// True for EMFILE (this process) and ENFILE (the whole system). A server can make
// room by closing a client it holds; an accept fails so before it looks for a
// waiting client.
inline bool is_out_of_descriptors(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

}  // namespace korvidane::core
