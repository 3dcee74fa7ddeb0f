#pragma once
// The client's application instance certificate: an RSA key and a self-signed
// X.509 v3 certificate, made once and kept in the data folder so that a
// server's administrator can trust it once; and the server certificates the
// client has pinned per endpoint URL.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "io/opc-ua/crypto.hpp"

namespace korvidane::io::opcua {

inline constexpr std::string_view kClientApplicationUri = "urn:Korvidane:Client";

struct ClientCertificate {
  EvpKey key;  // RSA 2048, exponent 65537
  core::Bytes der;   // the certificate
};

/// A new 2048-bit key and its certificate for `application_uri`.
Result<ClientCertificate> generate_client_certificate(std::string_view application_uri);
/// A self-signed certificate for `key`: random positive serial, valid from a
/// day ago for 7300 days, subject O=Korvidane/CN=Korvidane, the URI as its only
/// subjectAltName, key usages for signing and key and data encipherment,
/// extended key usage clientAuth.
Result<ClientCertificate> build_self_signed_certificate(EvpKey key, std::string_view application_uri);

/// How the host protects the private key at rest (the per-user secret key).
struct KeyProtection {
  std::function<std::expected<core::JsonValue, std::string>(std::string_view clear)> protect;
  std::function<std::expected<std::string, std::string>(const core::JsonValue& stored)> unprotect;
};

/// Where the client keeps its identity and its pins. Without a data folder the
/// identity lives in memory for the life of the process and nothing is pinned.
class ClientTrust {
 public:
  ClientTrust() = default;
  ClientTrust(std::filesystem::path data_dir, KeyProtection protection,
              std::function<void(const std::string&)> notice = {});

  /// The client identity: loaded from the data folder, or made and stored on
  /// first use. Safe to call from several tasks and processes at once.
  Result<std::shared_ptr<const ClientCertificate>> identity();

  /// Fails when a different certificate is pinned for `endpoint_url`.
  Result<void> check_pin(const std::string& endpoint_url, std::span<const std::uint8_t> leaf) const;
  /// Records the certificate for `endpoint_url` when none is pinned yet.
  Result<void> record_pin(const std::string& endpoint_url, std::span<const std::uint8_t> leaf);

  std::filesystem::path certificate_path() const;
  std::filesystem::path key_path() const;
  std::filesystem::path pin_path() const;

 private:
  std::filesystem::path dir() const { return data_dir_ / "opcua"; }
  Result<std::shared_ptr<const ClientCertificate>> load_or_create();

  std::filesystem::path data_dir_;
  KeyProtection protection_;
  std::function<void(const std::string&)> notice_;
  std::mutex mutex_;
  std::shared_ptr<const ClientCertificate> identity_;
};

/// "AB:CD:…" — the SHA-256 fingerprint of a certificate.
std::string certificate_fingerprint(std::span<const std::uint8_t> der);

}  // namespace korvidane::io::opcua
