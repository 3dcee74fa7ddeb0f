/*
 * Turns libssh2's error state and raw remote bytes into strings.
 */
#include "comm/ssh/ssh_text.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace korvidane::comm::ssh {

std::string last_error_text(LIBSSH2_SESSION* session) {
  char* message = nullptr;
  int length = 0;
  int code = libssh2_session_last_error(session, &message, &length, 0);
  // The zero want_buf argument leaves the message buffer owned by the session, so it is not freed.
  return fmt::format(
      "[{}] {}", code,
      message != nullptr ? std::string_view(message, static_cast<std::size_t>(length)) : std::string_view());
}

std::string to_valid_utf8(std::string_view bytes) { return core::lossy_utf8(bytes); }

}  // namespace korvidane::comm::ssh
