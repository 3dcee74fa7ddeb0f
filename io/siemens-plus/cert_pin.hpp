#pragma once
// Trust on first use for the controllers' TLS certificates: the SHA-256
// fingerprint of each host and port's certificate is recorded in a pin file
// the first time, and a different certificate later is refused.
//
// The file holds one entry a line, "[host]:port FINGERPRINT", the fingerprint
// as colon-separated upper-case hexadecimal (the form `openssl x509
// -fingerprint -sha256` prints). Removing a line forgets that controller.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace korvidane::io::siemens_plus {

// The file name of the pin file in the data folder.
inline constexpr std::string_view kPinFileName = "s7plus_pinned_certs";

// "[host]:port": only this exact entry vouches for a certificate.
std::string pin_entry(std::string_view host, std::uint16_t port);

// "AB:CD:…" of the SHA-256 of a certificate's DER bytes.
std::string certificate_fingerprint(std::span<const std::uint8_t> der);

// Accepts a fingerprint that matches the entry's, records an entry seen for
// the first time (the whole file rewritten through a temporary file and a
// rename, mode 0600) and tells `note` about it; refuses another fingerprint
// with a text naming the new fingerprint and the file.
std::expected<void, std::string> check_certificate_pin(const std::filesystem::path& file, const std::string& entry,
                                                       const std::string& fingerprint,
                                                       const std::function<void(const std::string&)>& note);

}  // namespace korvidane::io::siemens_plus
