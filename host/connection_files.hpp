#pragma once
// A connection as a document: the store's own files (secret settings protected),
// the user's files and exported packages (secret settings blanked), and the
// importer that accepts a connection or a package.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"

namespace korvidane::host {

class SecretBox;

// A connection without identity and times.
struct PollPackage {
  std::string name;
  std::string io_name;
  core::ECommType comm_type = core::ECommType::None;
  core::JsonValue connection = core::JsonValue::object();
  std::uint64_t poll_period_ms = 0;
  core::JsonValue settings = core::JsonValue::object();
  std::vector<core::VariableDef> variables;
  std::optional<core::SignalProgram> signal_gen;
};

core::JsonResult<PollPackage> poll_package_from_json(const core::JsonValue& value, const core::ReadContext& ctx = {});
core::JsonResult<PollPackage> poll_package_from_text(std::string_view text);
PollPackage package_of(const core::Connection& connection);

// The members of `connection` and `settings` that hold secrets.
inline constexpr std::string_view kSecretKeys[] = {"password", "private_key"};

// A stored secret setting that could not be decrypted (a lost or replaced key):
// its protected form as it was read, kept until a new value replaces it.
struct KeptSecret {
  bool in_settings = false;  // a member of the driver settings, else of the transport's
  std::string key;           // one of kSecretKeys
  core::JsonValue sealed;
  std::string reason;
};

// The store file's document: secret settings in protected form. A secret member
// that is empty and has a kept secret is written as that kept protected form.
std::expected<std::string, std::string> connection_store_document(const core::Connection& connection,
                                                                  SecretBox& secrets,
                                                                  std::span<const KeptSecret> kept = {});
// Turns the protected secret settings of a connection read from the store back
// into text. One that cannot be decrypted becomes empty, with a warning on
// standard error, and is given back to be kept.
std::vector<KeptSecret> reveal_secrets(core::Connection& connection, SecretBox& secrets);

// The document for a file the user chose: secret settings as empty texts.
std::string connection_user_document(const core::Connection& connection);
// The package document of export_package: secret settings as empty texts.
std::string package_document(const PollPackage& package);

// A connection or a package read from text, with a fresh id; a package gets
// times 0. Fails with "File is not a valid Korvidane connection or package".
std::expected<core::Connection, std::string> import_connection_file(std::string_view text);

// A random (version 4) UUID as 36 lower-case hyphenated characters.
std::string new_uuid();

}  // namespace korvidane::host
