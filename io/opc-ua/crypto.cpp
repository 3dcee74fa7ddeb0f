/*
 * Wraps OpenSSL's EVP, HMAC and X509 calls in functions over byte spans that report failure as a
 * Result, a plain false or an error text. certificate_public_key yields the key whose raw pointer
 * the RSA functions take. Those functions initialise a fresh context for each signature or block
 * and only then set its padding, the order OpenSSL requires. rsa_decrypt_blocks, p_sha256_bytes
 * and aes_cbc use wipe to overwrite intermediate secrets or partial output. Error texts come from
 * OpenSSL's per-thread queue, which openssl_error and rsa_verify leave empty.
 */
#include "io/opc-ua/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace korvidane::io::opcua {

namespace {

// Owns the context for one scope, so the early returns in the RSA loops free it. ctx is null when
// allocation fails, which callers test before use. A copy would free the same context twice.
struct PkeyCtx {
  EVP_PKEY_CTX* ctx;
  explicit PkeyCtx(EVP_PKEY* key) : ctx(EVP_PKEY_CTX_new(key, nullptr)) {}
  ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
};

// The EVP_PKEY_CTX that the sign and verify initialisers hand out belongs to this digest context
// and must not be freed separately.
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Needs a context already initialised for encryption or decryption. The same hash serves OAEP and
// its mask generation, and both ends must agree on it. OpenSSL signals failure with 0 or a
// negative number, hence the > 0 tests.
bool set_oaep(EVP_PKEY_CTX* ctx, bool sha256) {
  const EVP_MD* md = sha256 ? EVP_sha256() : EVP_sha1();
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 && EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0;
}

// Shared by rsa_sign and rsa_verify so that their padding parameters cannot drift apart.
bool set_signature_padding(EVP_PKEY_CTX* ctx, bool pss) {
  if (!pss) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32) > 0;
}

}  // namespace

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  // Cuts the text to fit the buffer and still terminates it.
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

void wipe(core::Bytes& b) {
  // Unlike a plain memset, this write is not optimised away. It covers size() bytes only, so wipe
  // before shrinking, not after.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

Result<core::Bytes> random_bytes(std::size_t n) {
  core::Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    return std::unexpected(OpcUaError::other("nonce rng: " + openssl_error()));
  return out;
}

core::Bytes sha1(std::span<const std::uint8_t> data) {
  core::Bytes out(20);
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha1(), nullptr);
  return out;
}

core::Bytes sha256(std::span<const std::uint8_t> data) {
  core::Bytes out(32);
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

std::size_t rsa_size(EVP_PKEY* key) { return static_cast<std::size_t>(EVP_PKEY_get_size(key)); }

Result<core::Bytes> rsa_sign(EVP_PKEY* key, bool pss, std::span<const std::uint8_t> data) {
  MdCtx md;
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md.ctx || EVP_DigestSignInit(md.ctx, &pctx, EVP_sha256(), nullptr, key) <= 0 ||
      !set_signature_padding(pctx, pss))
    return std::unexpected(OpcUaError::other("RSA sign: " + openssl_error()));
  std::size_t len = 0;
  // With no output buffer this call only reports the largest signature length; the second call
  // signs and sets len to the actual length.
  if (EVP_DigestSign(md.ctx, nullptr, &len, data.data(), data.size()) <= 0)
    return std::unexpected(OpcUaError::other("RSA sign: " + openssl_error()));
  core::Bytes sig(len);
  if (EVP_DigestSign(md.ctx, sig.data(), &len, data.data(), data.size()) <= 0)
    return std::unexpected(OpcUaError::other("RSA sign: " + openssl_error()));
  sig.resize(len);
  // Left-padded to the modulus length, whatever the primitive gave.
  std::size_t k = rsa_size(key);
  if (sig.size() < k) sig.insert(sig.begin(), k - sig.size(), 0);
  return sig;
}

bool rsa_verify(EVP_PKEY* key, bool pss, std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) {
  MdCtx md;
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md.ctx || EVP_DigestVerifyInit(md.ctx, &pctx, EVP_sha256(), nullptr, key) <= 0 ||
      !set_signature_padding(pctx, pss)) {
    // Leftover errors are dropped here, since openssl_error would otherwise report them for a
    // later, unrelated failure.
    ERR_clear_error();
    return false;
  }
  // 0 means a mismatch and a negative value an error; both become false.
  bool ok = EVP_DigestVerify(md.ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<core::Bytes> rsa_encrypt_chunks(EVP_PKEY* key, bool oaep_sha256, std::span<const std::uint8_t> data) {
  std::size_t k = rsa_size(key);
  // OAEP takes two hash lengths plus two bytes from each block: 2 * 32 + 2 = 66 for SHA-256, 2 *
  // 20 + 2 = 42 for SHA-1. A 256-byte key thus carries 190 or 214 bytes of data per block.
  std::size_t overhead = oaep_sha256 ? 66 : 42;
  if (k <= overhead)
    return std::unexpected(OpcUaError::other(fmt::format("RSA encrypt: key of {} bytes is too small", k)));
  std::size_t block = k - overhead;
  core::Bytes out;
  // Rounds the number of pieces up before multiplying: 400 bytes in pieces of 214 give (400 + 213)
  // / 214 = 2 blocks, so 512 bytes for a 256-byte key. Empty data gives an empty result.
  out.reserve((data.size() + block - 1) / block * k);
  for (std::size_t off = 0; off < data.size(); off += block) {
    std::size_t len = std::min(block, data.size() - off);
    PkeyCtx ctx(key);
    if (!ctx.ctx || EVP_PKEY_encrypt_init(ctx.ctx) <= 0 || !set_oaep(ctx.ctx, oaep_sha256))
      return std::unexpected(OpcUaError::other("RSA encrypt: " + openssl_error()));
    std::size_t outlen = k;
    std::size_t at = out.size();
    out.resize(at + k);
    // outlen goes in as the room available and comes back as the bytes written. Each block must
    // fill exactly k bytes, because rsa_decrypt_blocks splits its input at multiples of k.
    if (EVP_PKEY_encrypt(ctx.ctx, out.data() + at, &outlen, data.data() + off, len) <= 0 || outlen != k)
      return std::unexpected(OpcUaError::other("RSA encrypt: " + openssl_error()));
  }
  return out;
}

Result<core::Bytes> rsa_decrypt_blocks(EVP_PKEY* key, bool oaep_sha256, std::span<const std::uint8_t> data) {
  std::size_t k = rsa_size(key);
  if (data.size() % k != 0)
    return std::unexpected(
        OpcUaError::other(fmt::format("ciphertext {} not a multiple of key size {}", data.size(), k)));
  core::Bytes out;
  // The plain text is always shorter than the cipher text, so the inserts below never reallocate
  // and leave a copy behind in freed memory.
  out.reserve(data.size());
  core::Bytes block(k);
  for (std::size_t off = 0; off < data.size(); off += k) {
    PkeyCtx ctx(key);
    if (!ctx.ctx || EVP_PKEY_decrypt_init(ctx.ctx) <= 0 || !set_oaep(ctx.ctx, oaep_sha256))
      return std::unexpected(OpcUaError::other("RSA decrypt: " + openssl_error()));
    std::size_t outlen = k;
    if (EVP_PKEY_decrypt(ctx.ctx, block.data(), &outlen, data.data() + off, k) <= 0) {
      // Both the scratch block and the text joined from earlier blocks may hold plain text.
      wipe(block);
      wipe(out);
      return std::unexpected(OpcUaError::other("RSA decrypt: " + openssl_error()));
    }
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(outlen));
  }
  wipe(block);
  return out;
}

core::Bytes hmac_sha256_sign(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  core::Bytes out(32);
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

bool hmac_sha256_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> signature) {
  // Must precede the comparison, which reads 32 bytes from the signature.
  if (signature.size() != 32) return false;
  core::Bytes mac = hmac_sha256_sign(key, data);
  return CRYPTO_memcmp(mac.data(), signature.data(), 32) == 0;
}

// Each round appends HMAC(secret, A(i) + seed) and then derives A(i+1) = HMAC(secret, A(i)). A
// length of 80 takes three rounds, giving 96 bytes of which the last 16 are cut.
core::Bytes p_sha256_bytes(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed, std::size_t length) {
  core::Bytes out;
  // The last round overshoots by at most 31 bytes, so the output never reallocates and strands key
  // material.
  out.reserve(length + 32);
  core::Bytes a = hmac_sha256_sign(secret, seed);  // A(1)
  core::Bytes input;
  while (out.size() < length) {
    input.assign(a.begin(), a.end());
    input.insert(input.end(), seed.begin(), seed.end());
    core::Bytes block = hmac_sha256_sign(secret, input);
    out.insert(out.end(), block.begin(), block.end());
    wipe(block);
    // Computed into a separate buffer because the old A(i) is the input and can be wiped only
    // afterwards.
    core::Bytes next = hmac_sha256_sign(secret, a);
    wipe(a);
    a = std::move(next);
  }
  wipe(a);
  wipe(input);
  // Cut without leaving the surplus in freed memory.
  OPENSSL_cleanse(out.data() + length, out.size() - length);
  out.resize(length);
  return out;
}

Result<core::Bytes> aes_cbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                      std::span<const std::uint8_t> data) {
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc() : key.size() == 16 ? EVP_aes_128_cbc() : nullptr;
  if (!cipher || iv.size() != 16) return std::unexpected(OpcUaError::other("invalid AES key/iv length"));
  std::string_view what = encrypt ? "AES encrypt: " : "AES decrypt: ";
  // Cipher padding is switched off below, so the caller must supply whole 16-byte blocks.
  if (data.size() % 16 != 0)
    return std::unexpected(
        OpcUaError::other(fmt::format("{}data length {} is not a multiple of the block size", what, data.size())));
  CipherCtx c;
  if (!c.ctx || EVP_CipherInit_ex(c.ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1)
    return std::unexpected(OpcUaError::other(std::string(what) + openssl_error()));
  core::Bytes out(data.size() + 16);
  int len = 0, fin = 0;
  if (EVP_CipherUpdate(c.ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(c.ctx, out.data() + len, &fin) != 1) {
    // A failed decryption may already have written plain text here.
    wipe(out);
    return std::unexpected(OpcUaError::other(std::string(what) + openssl_error()));
  }
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

std::expected<EvpKey, std::string> certificate_public_key(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return std::unexpected("parse certificate: " + openssl_error());
  // X509_get_pubkey returns its own reference, so the key outlives the certificate freed at the
  // end of this function.
  EvpKey key(X509_get_pubkey(cert.get()));
  if (!key) return std::unexpected("encode SPKI: " + openssl_error());
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return std::unexpected(
        fmt::format("certificate is not RSA: key type {}", OBJ_nid2sn(EVP_PKEY_get_base_id(key.get()))));
  return key;
}

Result<core::Bytes> leaf_certificate(std::span<const std::uint8_t> field) {
  const unsigned char* p = field.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(field.size())), X509_free);
  if (!cert) return std::unexpected(OpcUaError::other("parse certificate: " + openssl_error()));
  // d2i_X509 moved p just past the certificate it parsed, so this range is the first one's exact
  // DER. If that takes 900 bytes of a 1500-byte field, the other 600 are left out.
  return core::Bytes(field.data(), p);
}

}  // namespace korvidane::io::opcua
