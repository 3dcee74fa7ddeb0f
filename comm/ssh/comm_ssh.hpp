#pragma once
// The SSH transport: a byte stream over the standard input and output of a command
// (or a shell) that runs on one channel of an SSH session (libssh2).
//
// The server's host key is checked against the per-user known-hosts file
// "known_hosts" (OpenSSH format, mode 0600) in the data folder that the factory is
// given: the first key a host presents is recorded, a different key later is refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/comm.hpp"
#include "core/setting.hpp"

namespace korvidane::comm::ssh {

// The settings, each key and default declared once for a new connection's
// settings and the reader. The host and the user are required.
inline constexpr core::Setting<const char*> kHostname{"hostname", "127.0.0.1"};
inline constexpr core::Setting<std::uint64_t> kPort{"port", 22};
inline constexpr core::Setting<const char*> kUsername{"username", ""};
// "key" signs in with private_key (password, when set, is its passphrase);
// anything else with the password.
inline constexpr core::Setting<const char*> kAuthType{"auth_type", "password"};
inline constexpr core::Setting<const char*> kPassword{"password", ""};
inline constexpr core::Setting<const char*> kPrivateKey{"private_key", ""};
// Empty runs the user's shell.
inline constexpr core::Setting<const char*> kCommand{"command", ""};

// KORVIDANE_DATA_DIR when set and not empty, else $XDG_DATA_HOME (when absolute)
// or $HOME/.local/share joined with "Korvidane". Empty when none is usable.
std::filesystem::path default_data_dir();

// The known-hosts file inside a data folder.
std::filesystem::path known_hosts_path(const std::filesystem::path& data_dir);

class CommSshFactory final : public core::CommFactory {
 public:
  // Uses default_data_dir() for the known-hosts file.
  CommSshFactory();
  // `data_dir`: the per-user data folder that holds the known-hosts file.
  explicit CommSshFactory(std::filesystem::path data_dir);

  core::ECommType comm_type() const override { return core::ECommType::Ssh; }
  std::string_view view_id() const override { return "comm.ssh"; }
  bool is_server() const override { return false; }
  // Built and tested, but no driver of this host runs a session over it yet.
  bool runs_on_this_host() const override { return false; }
  core::JsonValue default_settings(std::string_view io_name) const override;
  std::expected<core::CommConnectorPtr, core::CommError> create_connector(const core::JsonValue& settings,
                                                                          core::MessageLog log) const override;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace korvidane::comm::ssh
