#pragma once
// Small text helpers of the SSH transport.

#include <string>
#include <string_view>

#include <libssh2.h>

namespace korvidane::comm::ssh {

// The session's last error as "[code] message".
std::string last_error_text(LIBSSH2_SESSION* session);

// The bytes as UTF-8 text: every byte that does not start a valid sequence becomes
// U+FFFD, so text from a remote program can always be logged and shown.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace korvidane::comm::ssh
