#pragma once
// The host-key check of an SSH session against an OpenSSH-format known-hosts file.

#include <expected>
#include <filesystem>
#include <string>

#include <libssh2.h>

#include "core/message_log.hpp"

namespace korvidane::comm::ssh {

// Accepts the key that `session` presented when the file records it for
// host:port; records a host that has no key yet (and logs the key's SHA-256
// fingerprint); refuses a host whose recorded key differs, also when the
// recorded key is of another type. The error is the text to show.
std::expected<void, std::string> check_host_key(LIBSSH2_SESSION* session, const std::filesystem::path& file,
                                                const std::string& host, std::uint16_t port, core::MessageLog& log);

}  // namespace korvidane::comm::ssh
