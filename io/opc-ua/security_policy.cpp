/*
 * Maps the texts of the settings to a policy and a mode, and a policy to its URI and algorithm
 * numbers. read_security is the entry for settings: it settles the None case first, then relies on
 * the two name readers, which both trim their text. The secured channel later uses policy_uri and
 * policy_suite with the chosen policy. The suites are constants, so the references handed out stay
 * valid for the whole run.
 */
#include "io/opc-ua/security_policy.hpp"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace korvidane::io::opcua {

namespace {

constexpr std::string_view kPolicyPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";

// The values are matched by position to the fields of AlgorithmSuite, so reordering that struct
// changes their meaning without a compile error where the types agree.
constexpr AlgorithmSuite kBasic256Sha256{"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                                         "http://www.w3.org/2001/04/xmlenc#rsa-oaep",
                                         32,
                                         32,
                                         16,
                                         32,
                                         32,
                                         true,
                                         false,
                                         false};
// Has the URIs and RSA flags of kBasic256Sha256 but a 16-byte encrypting key, so each direction
// derives 32 + 16 + 16 = 64 bytes instead of 80.
constexpr AlgorithmSuite kAes128{"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                                 "http://www.w3.org/2001/04/xmlenc#rsa-oaep",
                                 32,
                                 16,
                                 16,
                                 32,
                                 32,
                                 false,
                                 false,
                                 false};
// The symmetric lengths equal those of kBasic256Sha256; the RSA side differs, with PSS signatures
// and SHA-256 in OAEP. The two URIs must stay in step with those flags.
constexpr AlgorithmSuite kAes256{"http://opcfoundation.org/UA/security/rsa-pss-sha2-256",
                                 "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256",
                                 32,
                                 32,
                                 16,
                                 32,
                                 32,
                                 true,
                                 true,
                                 true};

}  // namespace

std::string trim_unicode_ws(std::string_view s) {
  // ASCII white space and the Unicode blanks (NEL, NBSP, ogham, the U+2000
  // range, line and paragraph separators, narrow NBSP, medium math space,
  // ideographic space).
  auto ws_len_at = [&](std::size_t i) -> std::size_t {
    // Returns the byte length of the blank that starts at i, or 0 if there is none. Blanks are
    // matched as UTF-8 sequences, so a lone continuation byte does not count.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    std::string_view rest = s.substr(i);
    if (rest.starts_with("\xC2\xA0") || rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE3\x80\x80") || rest.starts_with("\xE2\x81\x9F") || rest.starts_with("\xE1\x9A\x80"))
      return 3;
    if (rest.starts_with("\xE2\x80") && rest.size() >= 3) {
      unsigned char d = static_cast<unsigned char>(rest[2]);
      if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    return 0;
  };
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = ws_len_at(b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    bool found = false;
    // Going backwards the blank's length is unknown, so each length is tried and must end exactly
    // at e. For "a" followed by E2 80 83, lengths 1 and 2 fail, 3 matches and e drops from 4 to 1.
    // The bound e - b keeps the search out of the part already trimmed.
    for (std::size_t k = 1; k <= 3 && k <= e - b; ++k) {
      if (ws_len_at(e - k) == k) {
        e -= k;
        found = true;
        break;
      }
    }
    if (!found) break;
  }
  return std::string(s.substr(b, e - b));
}

std::optional<SecurityPolicy> security_policy_from_name(std::string_view text) {
  std::string t = trim_unicode_ws(text);
  // Case counts here, unlike for modes. The spellings without underscores below are accepted only
  // bare, not behind the URI prefix.
  auto is = [&](std::string_view name) { return t == name || t == std::string(kPolicyPrefix) + std::string(name); };
  if (is("None")) return SecurityPolicy::None;
  if (is("Basic256Sha256")) return SecurityPolicy::Basic256Sha256;
  if (is("Aes128_Sha256_RsaOaep") || t == "Aes128Sha256RsaOaep") return SecurityPolicy::Aes128_Sha256_RsaOaep;
  if (is("Aes256_Sha256_RsaPss") || t == "Aes256Sha256RsaPss") return SecurityPolicy::Aes256_Sha256_RsaPss;
  return std::nullopt;
}

std::optional<SecurityMode> security_mode_from_name(std::string_view text) {
  std::string t = trim_unicode_ws(text);
  // Only ASCII letters are folded, so the result does not depend on the locale.
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "none") return SecurityMode::None;
  if (t == "sign") return SecurityMode::Sign;
  if (t == "signandencrypt" || t == "sign_and_encrypt" || t == "signencrypt") return SecurityMode::SignAndEncrypt;
  return std::nullopt;
}

// These names also end the policy URI, which goes into the OPN header and is compared with the
// server's answer. Changing one breaks that exchange as well as the display.
std::string_view policy_name(SecurityPolicy p) {
  switch (p) {
    case SecurityPolicy::None: return "None";
    case SecurityPolicy::Basic256Sha256: return "Basic256Sha256";
    case SecurityPolicy::Aes128_Sha256_RsaOaep: return "Aes128_Sha256_RsaOaep";
    case SecurityPolicy::Aes256_Sha256_RsaPss: return "Aes256_Sha256_RsaPss";
  }
  return "None";
}

std::string policy_uri(SecurityPolicy p) { return std::string(kPolicyPrefix) + std::string(policy_name(p)); }

const AlgorithmSuite& policy_suite(SecurityPolicy p) {
  switch (p) {
    case SecurityPolicy::Basic256Sha256: return kBasic256Sha256;
    case SecurityPolicy::Aes128_Sha256_RsaOaep: return kAes128;
    case SecurityPolicy::Aes256_Sha256_RsaPss: return kAes256;
    case SecurityPolicy::None: break;
  }
  // Callers must rule out None first; the exception marks a mistake in the program, not a bad
  // setting.
  throw std::logic_error("SecurityPolicy::None has no algorithm suite");
}

std::optional<SecuritySelection> read_security(std::string_view policy_text, std::string_view mode_text,
                                               std::string* error) {
  SecuritySelection s;
  // This shortcut takes "none" in any ASCII case but does not trim. A padded "None" is caught
  // further down, after the name reader has trimmed it.
  bool none_text = policy_text == std::string(kPolicyPrefix) + "None";
  if (policy_text.size() == 4) {
    std::string l(policy_text);
    for (auto& c : l)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    none_text = none_text || l == "none";
  }
  if (none_text) return s;
  auto policy = security_policy_from_name(policy_text);
  if (!policy) {
    if (error) *error = fmt::format("unknown securityPolicy \"{}\"", policy_text);
    return std::nullopt;
  }
  s.policy = *policy;
  if (s.policy == SecurityPolicy::None) return s;
  auto mode = security_mode_from_name(mode_text);
  // Only a text that reads as Sign selects Sign. Any other, unknown ones and "none" included,
  // gives SignAndEncrypt and no error, so a secured policy cannot end up with mode None, which
  // protect_msg refuses.
  s.mode = mode == SecurityMode::Sign ? SecurityMode::Sign : SecurityMode::SignAndEncrypt;
  return s;
}

}  // namespace korvidane::io::opcua
