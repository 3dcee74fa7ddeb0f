#pragma once
// The protection of a secured channel: the RSA-protected OpenSecureChannel
// chunks, the symmetric keys they lead to, and signed or signed-and-encrypted
// MSG chunks. After a token renewal the keys of the previous token still open
// what the server sent before it switched, until a chunk arrives under the new
// token.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "io/opc-ua/channel.hpp"
#include "io/opc-ua/client_certificate.hpp"
#include "io/opc-ua/security_policy.hpp"

namespace korvidane::io::opcua {

struct SymmetricKeys {
  core::Bytes signing_key;
  core::Bytes encrypting_key;
  core::Bytes iv;
  SymmetricKeys() = default;
  SymmetricKeys(SymmetricKeys&&) = default;
  SymmetricKeys& operator=(SymmetricKeys&&) = default;
  ~SymmetricKeys();
};

/// P_SHA256 output cut into signing key, encrypting key and vector.
SymmetricKeys p_sha256(std::size_t signing_length, std::size_t encrypting_length, std::size_t block_size,
                       std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed);

/// The body between the 8-byte sequence header and the padding of a decrypted
/// text; every padding byte must hold the padding size.
Result<std::span<const std::uint8_t>> check_padding(std::span<const std::uint8_t> plain);

class SecureChannel {
 public:
  static Result<std::unique_ptr<SecureChannel>> build(SecurityPolicy policy, SecurityMode mode,
                                                      std::shared_ptr<const ClientCertificate> client,
                                                      std::span<const std::uint8_t> server_certificate);

  /// A fresh client nonce for the next OpenSecureChannel (issue or renew).
  Result<void> new_client_nonce();
  /// The whole OPN chunk around an encoded OpenSecureChannelRequest.
  Result<core::Bytes> protect_opn(std::uint32_t channel_id, std::uint32_t sequence_number, std::uint32_t request_id,
                            std::span<const std::uint8_t> body) const;
  /// Opens a received OPN chunk (the frame body after the 8-byte header).
  Result<Chunk> unprotect_opn(char chunk_type, std::span<const std::uint8_t> frame_body) const;
  /// Keys of a new token from the current client nonce and the server's.
  void derive_keys(std::uint32_t token_id, std::span<const std::uint8_t> server_nonce);
  bool keyed() const { return current_.has_value(); }

  /// "MSG" or "CLO" chunk under the current token.
  Result<core::Bytes> protect_msg(std::string_view type, std::uint32_t channel_id, std::uint32_t token_id,
                            std::uint32_t sequence_number, std::uint32_t request_id,
                            std::span<const std::uint8_t> body) const;
  Result<Chunk> unprotect_msg(char chunk_type, std::span<const std::uint8_t> frame_body);
  /// The size of the chunk protect_msg makes of a body of `body` bytes.
  std::size_t msg_frame_size(std::size_t body) const;
  /// The largest body whose chunk is at most `frame_limit` bytes.
  std::size_t max_msg_body(std::size_t frame_limit) const;

  /// Signature of the session: (algorithm URI, RSA signature of `data`).
  Result<std::pair<std::string, core::Bytes>> asym_sign(std::span<const std::uint8_t> data) const;
  bool verify_server(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const;
  /// (cipher text, algorithm URI) for the server's key.
  Result<std::pair<core::Bytes, std::string>> encrypt_for_server(std::span<const std::uint8_t> data) const;

  const core::Bytes& client_nonce() const { return client_nonce_; }
  const core::Bytes& client_certificate() const { return client_->der; }
  const core::Bytes& server_certificate() const { return server_certificate_; }
  SecurityPolicy policy() const { return policy_; }
  SecurityMode mode() const { return mode_; }
  const AlgorithmSuite& suite() const { return *suite_; }

 private:
  struct TokenKeys {
    std::uint32_t token_id = 0;
    SymmetricKeys client;
    SymmetricKeys server;
  };
  SecureChannel() = default;

  SecurityPolicy policy_ = SecurityPolicy::None;
  SecurityMode mode_ = SecurityMode::None;
  const AlgorithmSuite* suite_ = nullptr;
  std::shared_ptr<const ClientCertificate> client_;
  core::Bytes server_certificate_;
  core::Bytes thumbprint_;
  EvpKey server_key_;
  core::Bytes client_nonce_;
  std::optional<TokenKeys> current_;
  std::optional<TokenKeys> previous_;
};

}  // namespace korvidane::io::opcua
