#pragma once
// NTLMv2 with extended session security, as a DCE/RPC client authenticates:
// NEGOTIATE, CHALLENGE and AUTHENTICATE (with MIC), the key derivation and the
// per-message signature and sealing state of an authenticated connection.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire.hpp"
#include "io/opc-da/error.hpp"

namespace korvidane::io::opcda {

using Key16 = std::array<std::uint8_t, 16>;


namespace ntlm_flag {
inline constexpr std::uint32_t KeyExch = 0x40000000;
inline constexpr std::uint32_t Negotiate = 0xE0088235;
}  // namespace ntlm_flag

// MD4, MD5 and HMAC-MD5 from OpenSSL (MD4 through the legacy provider, in a
// library context of its own so the process's default context is untouched).
Key16 md4(std::span<const std::uint8_t> data);
Key16 md5(std::span<const std::uint8_t> data);
Key16 hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// RC4 key stream that continues across calls.
class Rc4 {
 public:
  explicit Rc4(std::span<const std::uint8_t> key);
  ~Rc4();
  Rc4(Rc4&&) noexcept;
  Rc4& operator=(Rc4&&) noexcept;
  void apply(std::span<std::uint8_t> data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

core::Bytes utf16le(std::string_view utf8);
// Upper-cases one code point at a time (simple mapping: ß stays ß).
std::string upper_case_user(std::string_view utf8);
Key16 nt_hash(std::string_view password);
Key16 ntowf_v2(std::string_view user, std::string_view password, std::string_view domain);

struct NtlmCredentials {
  std::string domain;
  std::string username;
  std::string password;
};

struct NtlmChallenge {
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 8> server_challenge{};
  core::Bytes target_info;
  core::Bytes message;
};

struct NtlmAuthResult {
  core::Bytes message;
  Key16 exported_key{};
  std::uint32_t flags = 0;
  // Where the two challenge responses sit in `message` (for redacted traces).
  std::size_t lm_offset = 0, lm_length = 0, nt_offset = 0, nt_length = 0;
};

// What a test pins down; left empty, each comes from the random source or the clock.
struct NtlmFixedInputs {
  std::optional<std::array<std::uint8_t, 8>> client_challenge;
  std::optional<std::uint64_t> timestamp;  // used when the server sends none
  std::optional<Key16> exported_key;
};

struct NtlmNegotiateMessage {
  static core::Bytes build();
};

struct NtlmChallengeMessage {
  static Result<NtlmChallenge> parse(std::span<const std::uint8_t> message);
};

struct NtlmAuthenticateMessage {
  static NtlmAuthResult build(std::span<const std::uint8_t> negotiate, const NtlmChallenge& challenge,
                              const NtlmCredentials& credentials, const NtlmFixedInputs& fixed = {});
  // The server's pairs with MsvAvFlags carrying "MIC present", ended by MsvAvEOL.
  static core::Bytes response_target_info(std::span<const std::uint8_t> server_info);
};

// The hex dump of an AUTHENTICATE message with both responses masked.
std::string redacted_authenticate_hex(const NtlmAuthResult& auth);

class NtlmSecurity {
 public:
  NtlmSecurity(const Key16& exported_key, std::uint32_t flags);

  // Signature of the next request (version 1, checksum, sequence number).
  std::array<std::uint8_t, 16> sign(std::span<const std::uint8_t> data);
  // Checks the next reply's signature over each candidate range (the first is
  // the one the bind negotiated); at level 6 `stub` is decrypted in place first.
  Result<void> unseal(std::uint8_t auth_level, std::span<std::uint8_t> stub,
                      std::span<const std::span<const std::uint8_t>> candidates,
                      std::span<const std::uint8_t> signature);

  std::uint32_t send_seq() const { return send_seq_; }
  std::uint32_t recv_seq() const { return recv_seq_; }
  bool key_exchange() const { return key_exch_; }
  const Key16& client_sign_key() const { return client_sign_; }
  const Key16& server_sign_key() const { return server_sign_; }
  const Key16& client_seal_key() const { return client_seal_key_; }
  const Key16& server_seal_key() const { return server_seal_key_; }

 private:
  Key16 client_sign_{}, server_sign_{}, client_seal_key_{}, server_seal_key_{};
  Rc4 client_seal_, server_seal_;
  std::uint32_t send_seq_ = 0, recv_seq_ = 0;
  bool key_exch_ = false;
};

NtlmSecurity derive_sign_seal_keys(const Key16& exported_key, std::uint32_t flags);

}  // namespace korvidane::io::opcda
