#include "io/opc-ua/client_certificate.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/folder_sync.hpp"
#include "core/regular_file.hpp"

namespace korvidane::io::opcua {

namespace {

// Far more than a certificate, a sealed key or a list of pins takes.
constexpr std::uint64_t kMaxClientFileBytes = 16ull << 20;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

OpcUaError openssl_failure(std::string_view step) { return OpcUaError::other(std::string(step) + openssl_error()); }

Result<void> add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) return std::unexpected(openssl_failure("cert builder: "));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return std::unexpected(openssl_failure("cert builder: "));
  return {};
}

// An exclusive lock on a file of the folder, held for the scope: a browse and a
// live connection of two processes make and record one identity.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& file) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto tmp = path;
  tmp += fmt::format(".{}.tmp", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return std::unexpected(OpcUaError::other(fmt::format("write {}: {}", path.string(), std::strerror(errno))));
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(OpcUaError::other(fmt::format("write {}: {}", path.string(), std::strerror(e))));
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  const bool synced = ::fsync(fd) == 0;
  const int sync_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    const int e = !synced ? sync_errno : errno;
    ::unlink(tmp.c_str());
    return std::unexpected(OpcUaError::other(fmt::format("write {}: {}", path.string(), std::strerror(e))));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(OpcUaError::other(fmt::format("write {}: {}", path.string(), std::strerror(e))));
  }
  if (auto folder = core::sync_folder_of(path); !folder)
    return std::unexpected(
        OpcUaError::other(fmt::format("write {}: {}", path.string(), std::strerror(folder.error()))));
  return {};
}

// The file's bytes, none when it does not exist. Any other failure is an error, so
// that a file that is there but cannot be read never counts as a missing one (which
// would skip a pin or replace an identity).
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  auto text = core::read_regular_file(path.string(), kMaxClientFileBytes);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().kind == core::FileReadError::Kind::Os && text.error().os_error == ENOENT) return std::nullopt;
  return std::unexpected(OpcUaError::other(fmt::format("read {}: {}", path.string(), text.error().text())));
}

Result<std::string> private_key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(openssl_failure("encode private key: "));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void wipe_text(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

std::string certificate_fingerprint(std::span<const std::uint8_t> der) {
  core::Bytes h = sha256(der);
  std::string out;
  for (std::size_t i = 0; i < h.size(); ++i) out += fmt::format("{}{:02X}", i ? ":" : "", h[i]);
  return out;
}

Result<ClientCertificate> build_self_signed_certificate(EvpKey key, std::string_view application_uri) {
  X509Ptr cert(X509_new(), X509_free);
  if (!cert || X509_set_version(cert.get(), 2) != 1) return std::unexpected(openssl_failure("cert builder: "));
  // A random positive serial: servers that keep trust lists tell certificates
  // of one issuer apart by it.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return std::unexpected(openssl_failure("cert builder: "));
  // Valid from a day ago, for servers whose clocks run behind.
  std::time_t now = std::time(nullptr);
  if (!ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, -1, 0) ||
      !ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, 7300, 0))
    return std::unexpected(openssl_failure("validity: "));
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Korvidane"),
                                      -1, -1, 0) == 1;
  };
  if (!add("O") || !add("CN")) return std::unexpected(openssl_failure("subject name: "));
  if (X509_set_issuer_name(cert.get(), name) != 1) return std::unexpected(openssl_failure("subject name: "));
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return std::unexpected(openssl_failure("encode public key: "));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string san = fmt::format("URI:{}", application_uri);
  for (auto [nid, value] : std::initializer_list<std::pair<int, const char*>>{
           {NID_subject_key_identifier, "hash"},
           {NID_authority_key_identifier, "keyid:always"},
           {NID_basic_constraints, "critical,CA:FALSE"},
           {NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment"},
           {NID_ext_key_usage, "clientAuth"},
           {NID_subject_alt_name, san.c_str()}}) {
    if (auto r = add_extension(cert.get(), &ctx, nid, value); !r)
      return std::unexpected(nid == NID_subject_alt_name ? openssl_failure("add SAN: ") : r.error());
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return std::unexpected(openssl_failure("sign certificate: "));
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return std::unexpected(openssl_failure("encode certificate: "));
  ClientCertificate out;
  out.der.resize(static_cast<std::size_t>(len));
  unsigned char* p = out.der.data();
  i2d_X509(cert.get(), &p);
  out.key = std::move(key);
  return out;
}

Result<ClientCertificate> generate_client_certificate(std::string_view application_uri) {
  EvpKey key(EVP_RSA_gen(2048));
  if (!key) return std::unexpected(openssl_failure("RSA keygen failed: "));
  return build_self_signed_certificate(std::move(key), application_uri);
}

ClientTrust::ClientTrust(std::filesystem::path data_dir, KeyProtection protection,
                         std::function<void(const std::string&)> notice)
    : data_dir_(std::move(data_dir)), protection_(std::move(protection)), notice_(std::move(notice)) {}

std::filesystem::path ClientTrust::certificate_path() const { return dir() / "client-certificate.der"; }
std::filesystem::path ClientTrust::key_path() const { return dir() / "client-key.json"; }
std::filesystem::path ClientTrust::pin_path() const { return dir() / "server-pins.json"; }

Result<std::shared_ptr<const ClientCertificate>> ClientTrust::identity() {
  std::lock_guard lock(mutex_);
  if (identity_) return identity_;
  auto made = load_or_create();
  if (!made) return std::unexpected(made.error());
  identity_ = *made;
  return identity_;
}

Result<std::shared_ptr<const ClientCertificate>> ClientTrust::load_or_create() {
  if (data_dir_.empty()) {
    auto fresh = generate_client_certificate(kClientApplicationUri);
    if (!fresh) return std::unexpected(fresh.error());
    return std::make_shared<const ClientCertificate>(std::move(*fresh));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir(), ec);
  if (ec)
    return std::unexpected(
        OpcUaError::other(fmt::format("client identity folder {}: {}", dir().string(), ec.message())));
  FolderLock lock(dir() / "lock");
  if (!lock.ok())
    return std::unexpected(
        OpcUaError::other(fmt::format("client identity lock in {}: {}", dir().string(), std::strerror(errno))));
  auto der_read = read_whole_file(certificate_path());
  if (!der_read) return std::unexpected(der_read.error());
  auto stored_read = read_whole_file(key_path());
  if (!stored_read) return std::unexpected(stored_read.error());
  auto& der = *der_read;
  auto& stored = *stored_read;
  if (der && stored) {
    auto json = core::JsonValue::parse(*stored, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("privateKey"))
      return std::unexpected(OpcUaError::other(fmt::format("client key {} is unreadable", key_path().string())));
    auto pem = protection_.unprotect(json["privateKey"]);
    if (!pem)
      return std::unexpected(
          OpcUaError::other(fmt::format("client key {} cannot be decrypted: {}", key_path().string(), pem.error())));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  BIO_free);
    EvpKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    wipe_text(*pem);
    if (!key) return std::unexpected(openssl_failure(fmt::format("client key {}: ", key_path().string())));
    auto cert_key = certificate_public_key(std::span(reinterpret_cast<const std::uint8_t*>(der->data()), der->size()));
    if (!cert_key || EVP_PKEY_eq(cert_key->get(), key.get()) != 1)
      return std::unexpected(OpcUaError::other(fmt::format("client certificate {} does not belong to the key in {}",
                                                           certificate_path().string(), key_path().string())));
    auto out = std::make_shared<ClientCertificate>();
    out->key = std::move(key);
    out->der.assign(der->begin(), der->end());
    return std::shared_ptr<const ClientCertificate>(std::move(out));
  }
  auto fresh = generate_client_certificate(kClientApplicationUri);
  if (!fresh) return std::unexpected(fresh.error());
  auto pem = private_key_pem(fresh->key.get());
  if (!pem) return std::unexpected(pem.error());
  auto sealed = protection_.protect(*pem);
  wipe_text(*pem);
  if (!sealed) return std::unexpected(OpcUaError::other("protect client key: " + sealed.error()));
  core::JsonValue doc = core::JsonValue::object();
  doc["privateKey"] = std::move(*sealed);
  if (auto w = write_whole_file(key_path(), doc.dump(2), 0600); !w) return std::unexpected(w.error());
  std::string_view cert(reinterpret_cast<const char*>(fresh->der.data()), fresh->der.size());
  if (auto w = write_whole_file(certificate_path(), cert, 0644); !w) return std::unexpected(w.error());
  if (notice_)
    notice_(fmt::format("OPC UA: made the client certificate {} (SHA-256 {})", certificate_path().string(),
                        certificate_fingerprint(fresh->der)));
  return std::make_shared<const ClientCertificate>(std::move(*fresh));
}

Result<void> ClientTrust::check_pin(const std::string& endpoint_url, std::span<const std::uint8_t> leaf) const {
  if (data_dir_.empty()) return {};
  auto read = read_whole_file(pin_path());
  if (!read) return std::unexpected(read.error());
  auto& text = *read;
  if (!text) return {};
  auto pins = core::JsonValue::parse(*text, nullptr, false);
  if (pins.is_discarded() || !pins.is_object())
    return std::unexpected(OpcUaError::other(fmt::format("pin file {} is unreadable", pin_path().string())));
  auto it = pins.find(endpoint_url);
  if (it == pins.end() || !it->is_string()) return {};
  std::string now = certificate_fingerprint(leaf);
  if (it->get<std::string>() == now) return {};
  return std::unexpected(OpcUaError::other(fmt::format(
      "server certificate of {} changed: its SHA-256 fingerprint is now {}, not the {} pinned in {}; remove that "
      "entry from the pin file to trust the new certificate",
      endpoint_url, now, it->get<std::string>(), pin_path().string())));
}

Result<void> ClientTrust::record_pin(const std::string& endpoint_url, std::span<const std::uint8_t> leaf) {
  if (data_dir_.empty()) return {};
  std::lock_guard guard(mutex_);
  std::error_code ec;
  std::filesystem::create_directories(dir(), ec);
  FolderLock lock(dir() / "lock");
  core::JsonValue pins = core::JsonValue::object();
  auto read = read_whole_file(pin_path());
  if (!read) return std::unexpected(read.error());
  if (auto& text = *read) {
    pins = core::JsonValue::parse(*text, nullptr, false);
    if (pins.is_discarded() || !pins.is_object())
      return std::unexpected(OpcUaError::other(fmt::format("pin file {} is unreadable", pin_path().string())));
  }
  if (pins.contains(endpoint_url)) return check_pin(endpoint_url, leaf);
  std::string fp = certificate_fingerprint(leaf);
  pins[endpoint_url] = fp;
  if (auto w = write_whole_file(pin_path(), pins.dump(2), 0600); !w) return std::unexpected(w.error());
  if (notice_)
    notice_(fmt::format("OPC UA: pinned the server certificate of {} (SHA-256 {}) in {}", endpoint_url, fp,
                        pin_path().string()));
  return {};
}

}  // namespace korvidane::io::opcua
