/*
 * Encrypts strings with AES-256-GCM under a key kept in a file, and wraps each result in a
 * one-member JSON object that can be decrypted later. Encryption and decryption both take the
 * mutex and then have load_key fill the cached key_; only encryption lets it create the key file.
 * The object holds base64 of nonce, ciphertext and tag in that order, a layout both directions
 * must share. The field name is authenticated with the data, so a value decrypts only under the
 * field it was made for.
 */
#include "host/secret_box.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include "core/regular_file.hpp"
#include "host/store_files.hpp"

namespace korvidane::host {

namespace {

// Part of the stored format: with another name here, values already stored would no longer be
// recognized as protected.
constexpr const char* kMember = "korvidaneProtected";
constexpr std::size_t kKeySize = 32;
// This is GCM's default nonce length in OpenSSL, so neither direction sets a length on the
// context.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Must yield the same bytes for encryption and decryption; changing the prefix makes existing
// values fail their tag check.
std::string aad_for(std::string_view field) { return fmt::format("korvidane-secret:{}", field); }

// Every started group of 3 bytes gives 4 characters, so 32 bytes become 44. EVP_EncodeBlock also
// writes a NUL, which lands on the string's own terminator.
std::string base64_encode(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Sizes the buffer for unpadded text, then drops one byte per trailing '='. For 44 characters
// ending in one '=', 33 bytes are decoded and 32 kept.
std::expected<std::vector<unsigned char>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("malformed protected value"));
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::unexpected(std::string("malformed protected value"));
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding bytes as data.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Frees the context on every return path. The allocation can fail, so users test ctx for null
// first.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Continues after short writes and interrupted calls, since write may take only part of the data.
bool write_all(int fd, const unsigned char* data, std::size_t len) {
  while (len > 0) {
    ssize_t w = ::write(fd, data, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    len -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

SecretBox::SecretBox(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

bool SecretBox::is_protected(const nlohmann::json& value) {
  return value.is_object() && value.size() == 1 && value.contains(kMember) && value[kMember].is_string();
}

// Runs with mutex_ held, because it fills key_. A key already loaded is reused without looking at
// the file again.
std::expected<void, std::string> SecretBox::load_key(bool create) {
  if (key_.size() == kKeySize) return {};
  const std::string path = key_file_.string();
  auto file = core::RegularFile::open(path, kKeySize);
  // Captures file by reference, so it judges the result of the open above.
  const auto missing = [&] {
    return !file && file.error().kind == core::FileReadError::Kind::Os && file.error().os_error == ENOENT;
  };
  if (missing() && create) {
    std::vector<unsigned char> key(kKeySize);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      return std::unexpected(std::string("no random bytes for the secret key"));
    }
    std::error_code ec;
    std::filesystem::create_directories(key_file_.parent_path(), ec);
    // Written under a private name and linked into place, so a second process
    // never reads a half-written key and an existing key is never replaced.
    std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
    int tfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (tfd < 0) return std::unexpected(fmt::format("io: {}", std::strerror(errno)));
    // The fchmod sets the exact mode whatever the umask or a leftover file had. The fsync puts the
    // bytes on disk before the link makes them visible under the final name.
    bool ok = ::fchmod(tfd, 0600) == 0 && write_all(tfd, key.data(), key.size()) && ::fsync(tfd) == 0;
    ::close(tfd);
    if (!ok) {
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("io: could not write {}", tmp));
    }
    int rc = ::link(tmp.c_str(), path.c_str());
    // Saved at once, because the unlink below may change errno.
    int link_errno = errno;
    ::unlink(tmp.c_str());
    // EEXIST means another process created the key first; its key is then used and ours is
    // dropped.
    if (rc != 0 && link_errno != EEXIST) {
      return std::unexpected(fmt::format("io: {}", std::strerror(link_errno)));
    }
    if (rc == 0) {
      if (auto synced = sync_folder_of(path); !synced) return std::unexpected(synced.error().to_string());
    }
    // Reads back whichever key won, so all processes end up with the same one.
    file = core::RegularFile::open(path, kKeySize);
  }
  const auto wrong_size = [&] { return std::unexpected(fmt::format("{} is not a {}-byte key", path, kKeySize)); };
  if (!file) {
    if (file.error().kind == core::FileReadError::Kind::TooLarge) return wrong_size();
    return std::unexpected(fmt::format("io: {}: {}", path, file.error().text()));
  }
  auto bytes = file->read_all();
  if (!bytes) return std::unexpected(fmt::format("io: {}: {}", path, bytes.error().text()));
  if (bytes->size() != kKeySize) return wrong_size();
  key_.assign(bytes->begin(), bytes->end());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return {};
}

std::expected<nlohmann::json, std::string> SecretBox::protect(std::string_view clear, std::string_view field) {
  std::lock_guard lock(mutex_);
  if (auto ok = load_key(true); !ok) return std::unexpected(ok.error());
  // One buffer holds the whole layout. For 5 clear bytes it is 33 long: nonce at 0 to 11,
  // ciphertext at 12 to 16, tag at 17 to 32.
  std::vector<unsigned char> out(kNonceSize + clear.size() + kTagSize);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) {
    return std::unexpected(std::string("no random bytes for a nonce"));
  }
  const std::string aad = aad_for(field);
  CipherCtx c;
  int len = 0;
  // The order matters: key and nonce, then the field name (a null output marks it as authenticated
  // only), then the text, and the tag only after the final call.
  bool ok =
      c.ctx != nullptr && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), out.data()) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(c.ctx, out.data() + kNonceSize, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                        static_cast<int>(clear.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + clear.size()) == 1;
  if (!ok) return std::unexpected(std::string("encryption failed"));
  nlohmann::json result = nlohmann::json::object();
  result[kMember] = base64_encode(out);
  return result;
}

std::expected<std::string, std::string> SecretBox::unprotect(const nlohmann::json& value, std::string_view field) {
  if (!is_protected(value)) return std::unexpected(std::string("not a protected value"));
  auto raw = base64_decode(value[kMember].get_ref<const std::string&>());
  if (!raw) return std::unexpected(raw.error());
  // Keeps the subtraction for ct_len from wrapping. Exactly 28 bytes is valid and decrypts to an
  // empty string.
  if (raw->size() < kNonceSize + kTagSize) return std::unexpected(std::string("malformed protected value"));
  std::lock_guard lock(mutex_);
  if (auto ok = load_key(false); !ok) return std::unexpected(ok.error());
  const std::size_t ct_len = raw->size() - kNonceSize - kTagSize;
  std::string clear(ct_len, '\0');
  const std::string aad = aad_for(field);
  CipherCtx c;
  int len = 0;
  std::vector<unsigned char> tag(raw->end() - kTagSize, raw->end());
  // The tag must be set before the final call, which checks it. Until that succeeds the decrypted
  // bytes are unverified, so a failure returns only the error.
  bool ok = c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), raw->data()) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(clear.data()), &len, raw->data() + kNonceSize,
                              static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(clear.data()) + len, &len) == 1;
  if (!ok) return std::unexpected(std::string("the protected value does not match this user's key"));
  return clear;
}

}  // namespace korvidane::host
