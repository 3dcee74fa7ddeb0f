#pragma once
// Per-user protection of secret settings (passwords, private keys) in the files
// the host writes to its own folders.
//
// A protected value is the JSON object {"korvidaneProtected": "<base64>"}, never a
// string, so it cannot be mistaken for a clear-text value. The base64 text holds
// a 12-byte random nonce, the AES-256-GCM cipher text and its 16-byte tag; the
// member's name is bound in as associated data. The 32-byte key lives in a file
// of mode 0600, created on first use.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvidane::host {

class SecretBox {
 public:
  explicit SecretBox(std::filesystem::path key_file);

  // The protected form of `clear`, for the member named `field`.
  std::expected<nlohmann::json, std::string> protect(std::string_view clear, std::string_view field);

  // The clear text of a protected value; an error when the key is missing or
  // the value was not made with it (or not for this member).
  std::expected<std::string, std::string> unprotect(const nlohmann::json& value, std::string_view field);

  static bool is_protected(const nlohmann::json& value);

  const std::filesystem::path& key_file() const noexcept { return key_file_; }

 private:
  std::expected<void, std::string> load_key(bool create);

  std::filesystem::path key_file_;
  std::mutex mutex_;
  std::vector<unsigned char> key_;
};

}  // namespace korvidane::host
