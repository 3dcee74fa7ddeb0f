#pragma once
// The security policies and message security modes of a channel, their names
// and URIs, and the algorithms each secured policy uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvidane::io::opcua {

enum class SecurityPolicy : std::uint8_t { None, Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss };

/// The index is internal; the wire carries index + 1 (1 None, 2 Sign, 3 SignAndEncrypt).
enum class SecurityMode : std::uint8_t { None, Sign, SignAndEncrypt };

struct AlgorithmSuite {
  std::string_view asymmetric_signature_uri;
  std::string_view asymmetric_encryption_uri;
  std::size_t signing_key_length;
  std::size_t encrypting_key_length;
  std::size_t block_size;
  std::size_t nonce_length;
  std::size_t signature_length;
  bool aes256;
  bool oaep_sha256;
  bool pss;
};

/// Trims white space and accepts the names, the URIs and the underscore-less
/// spellings of the two AES policies; anything else is unknown.
std::optional<SecurityPolicy> security_policy_from_name(std::string_view text);
/// Trims white space and ignores ASCII case: none, sign, signandencrypt,
/// sign_and_encrypt, signencrypt.
std::optional<SecurityMode> security_mode_from_name(std::string_view text);

std::string_view policy_name(SecurityPolicy p);
std::string policy_uri(SecurityPolicy p);
/// The suite of a secured policy; None has none (a programming error).
const AlgorithmSuite& policy_suite(SecurityPolicy p);

inline std::uint32_t mode_number(SecurityMode m) { return static_cast<std::uint32_t>(m) + 1; }

/// Unicode white space removed from both ends.
std::string trim_unicode_ws(std::string_view s);

/// What the settings select: policy None, or a secured policy with Sign or
/// SignAndEncrypt.
struct SecuritySelection {
  SecurityPolicy policy = SecurityPolicy::None;
  SecurityMode mode = SecurityMode::None;
  bool secured() const { return policy != SecurityPolicy::None; }
};

/// Reads the `securityPolicy` and `securityMode` texts; an unknown policy is
/// the error text "unknown securityPolicy \"…\"".
std::optional<SecuritySelection> read_security(std::string_view policy_text, std::string_view mode_text,
                                               std::string* error);

}  // namespace korvidane::io::opcua
