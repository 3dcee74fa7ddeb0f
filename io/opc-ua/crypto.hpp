#pragma once
// The cryptographic primitives of secured channels, on OpenSSL 3: RSA
// signatures and block encryption, HMAC-SHA256, P_SHA256, AES-CBC without
// padding, digests and the system's random source.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "io/opc-ua/encoding.hpp"

namespace korvidane::io::opcua {

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

/// The text of OpenSSL's oldest queued error, or a generic text; clears the queue.
std::string openssl_error();

/// Overwrites the bytes before they are released.
void wipe(core::Bytes& b);

/// `n` bytes of the operating system's random source.
Result<core::Bytes> random_bytes(std::size_t n);

core::Bytes sha1(std::span<const std::uint8_t> data);
core::Bytes sha256(std::span<const std::uint8_t> data);

/// The modulus length in bytes.
std::size_t rsa_size(EVP_PKEY* key);

/// RSASSA-PSS (SHA-256, MGF1-SHA-256, 32-byte salt) when `pss`, else
/// RSASSA-PKCS1-v1_5 with SHA-256.
Result<core::Bytes> rsa_sign(EVP_PKEY* key, bool pss, std::span<const std::uint8_t> data);
bool rsa_verify(EVP_PKEY* key, bool pss, std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature);

/// RSAES-OAEP (SHA-256 when `oaep_sha256`, else SHA-1; empty label) over
/// pieces of the largest size one block holds.
Result<core::Bytes> rsa_encrypt_chunks(EVP_PKEY* key, bool oaep_sha256, std::span<const std::uint8_t> data);
/// Decrypts modulus-sized blocks and joins their plain texts.
Result<core::Bytes> rsa_decrypt_blocks(EVP_PKEY* key, bool oaep_sha256, std::span<const std::uint8_t> data);

core::Bytes hmac_sha256_sign(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
/// Constant-time comparison; false for a signature that is not 32 bytes long.
bool hmac_sha256_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> signature);

/// `length` bytes of P_SHA256(secret, seed).
core::Bytes p_sha256_bytes(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed, std::size_t length);

/// AES-128-CBC or AES-256-CBC by key length, without cipher padding.
Result<core::Bytes> aes_cbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                      std::span<const std::uint8_t> data);

/// The public key of a DER certificate, or an error text.
std::expected<EvpKey, std::string> certificate_public_key(std::span<const std::uint8_t> der);

/// The first certificate of a field that may hold a chain of DER certificates.
Result<core::Bytes> leaf_certificate(std::span<const std::uint8_t> field);

}  // namespace korvidane::io::opcua
