/*
 * Performs the client side of an NTLMv2 logon and then protects the messages of the connection.
 * The negotiate bytes, the parsed challenge and the credentials go into the authenticate builder,
 * which returns the finished message with the exported key and the final flags; those two set up
 * NtlmSecurity. The three messages must be kept byte for byte, because the MIC covers them all.
 * Afterwards the two RC4 streams and the two sequence counters carry the state, so signing and
 * unsealing must happen once per message and in wire order.
 */
#include "io/opc-da/ntlm.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <unicode/uchar.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "core/wire.hpp"

#include "io/opc-da/guid.hpp"
#include "io/opc-da/ndr.hpp"
#include "io/opc-da/trace.hpp"

namespace korvidane::io::opcda {

namespace {

// MD4 and RC4 live only in OpenSSL's legacy provider; it is loaded into a
// context of our own so nothing else in the process sees it.
struct LegacyContext {
  OSSL_LIB_CTX* ctx = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* deflt = nullptr;
  EVP_MD* md4 = nullptr;
  EVP_MD* md5 = nullptr;
  EVP_CIPHER* rc4 = nullptr;
  EVP_MAC* hmac = nullptr;

  LegacyContext() {
    ctx = OSSL_LIB_CTX_new();
    if (ctx) {
      legacy = OSSL_PROVIDER_load(ctx, "legacy");
      // Loading a provider explicitly switches off OpenSSL's automatic fallback to the default
      // one. MD5 and HMAC come from there, so it has to be loaded too.
      deflt = OSSL_PROVIDER_load(ctx, "default");
      md4 = EVP_MD_fetch(ctx, "MD4", nullptr);
      md5 = EVP_MD_fetch(ctx, "MD5", nullptr);
      rc4 = EVP_CIPHER_fetch(ctx, "RC4", nullptr);
      hmac = EVP_MAC_fetch(ctx, "HMAC", nullptr);
    }
  }
};

// The static is built once, on first use, even if several threads arrive together. The handles are
// tested on each call, so a failed load throws every time and is not retried.
const LegacyContext& crypto() {
  static const LegacyContext c;
  if (!c.md4 || !c.md5 || !c.rc4 || !c.hmac)
    throw std::runtime_error("OpenSSL legacy provider (MD4, RC4) is not available");
  return c;
}

// The result has room for 16 bytes, which is exactly what MD4 and MD5 produce; a longer digest
// would not fit.
Key16 digest(EVP_MD* md, std::span<const std::uint8_t> data) {
  Key16 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

// Joins byte ranges in argument order, which the HMAC inputs below depend on.
template <class... Parts>
core::Bytes concat(const Parts&... parts) {
  core::Bytes out;
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

Key16 magic_key(const Key16& exported, std::string_view magic) {
  core::Bytes data(exported.begin(), exported.end());
  data.insert(data.end(), magic.begin(), magic.end());
  // The derivation includes the text's terminating zero, which a string_view does not count.
  data.push_back(0);
  return md5(data);
}

std::uint64_t filetime_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // FILETIME counts 100 ns ticks from 1601, and the constant is the distance to 1970. One second
  // after the 1970 epoch gives 116444736010000000; a clock set before it is held at the epoch.
  return secs > 0 ? static_cast<std::uint64_t>(secs) * 10'000'000ULL + 116'444'736'000'000'000ULL
                  : 116'444'736'000'000'000ULL;
}

}  // namespace

Key16 md4(std::span<const std::uint8_t> data) { return digest(crypto().md4, data); }
Key16 md5(std::span<const std::uint8_t> data) { return digest(crypto().md5, data); }

Key16 hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  const auto& c = crypto();
  EVP_MAC_CTX* m = EVP_MAC_CTX_new(c.hmac);
  // OpenSSL takes this parameter through a non-const pointer, hence the local array; the size 0
  // below makes it measure the string itself.
  char name[] = "MD5";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0), OSSL_PARAM_construct_end()};
  Key16 out{};
  std::size_t len = 0;
  EVP_MAC_init(m, key.data(), key.size(), params);
  EVP_MAC_update(m, data.data(), data.size());
  EVP_MAC_final(m, out.data(), &len, out.size());
  EVP_MAC_CTX_free(m);
  return out;
}

struct Rc4::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

Rc4::Rc4(std::span<const std::uint8_t> key) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_CIPHER_CTX_new();
  // The cipher is selected without a key first, because the key length must be set before the key
  // itself is loaded.
  EVP_EncryptInit_ex2(impl_->ctx, crypto().rc4, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_set_key_length(impl_->ctx, static_cast<int>(key.size()));
  EVP_EncryptInit_ex2(impl_->ctx, nullptr, key.data(), nullptr, nullptr);
}
// The destructor and the moves are defined here because unique_ptr needs the complete Impl to
// destroy it.
Rc4::~Rc4() = default;
Rc4::Rc4(Rc4&&) noexcept = default;
Rc4& Rc4::operator=(Rc4&&) noexcept = default;

// Works in place and moves the key stream on by data.size() bytes. RC4 is an XOR with that stream,
// so the same call encrypts and decrypts. Empty data leaves the stream where it is.
void Rc4::apply(std::span<std::uint8_t> data) {
  int len = 0;
  if (!data.empty()) EVP_EncryptUpdate(impl_->ctx, data.data(), &len, data.data(), static_cast<int>(data.size()));
}

core::Bytes utf16le(std::string_view utf8) {
  core::Bytes out;
  core::WireWriter w(out);
  for (char16_t u : utf8_to_utf16(utf8)) w.u16le(static_cast<std::uint16_t>(u));
  return out;
}

std::string upper_case_user(std::string_view utf8) {
  std::u16string units = utf8_to_utf16(utf8);
  std::u16string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    UChar32 cp = units[i];
    // A surrogate pair is joined first, since its halves have no case mapping of their own.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    cp = cp < 0x80 ? (cp >= 'a' && cp <= 'z' ? cp - 32 : cp) : u_toupper(cp);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  auto s = utf16_to_utf8(out);
  // If the result cannot be turned back into UTF-8, the name is used unchanged.
  return s ? *s : std::string(utf8);
}

Key16 nt_hash(std::string_view password) { return md4(utf16le(password)); }

// Only the user name is upper-cased; the domain goes in as given. User "Bob" in domain "Lab"
// contributes "BOBLab", in UTF-16LE, keyed with the password's hash.
Key16 ntowf_v2(std::string_view user, std::string_view password, std::string_view domain) {
  const Key16 h = nt_hash(password);
  return hmac_md5(h, concat(utf16le(upper_case_user(user)), utf16le(domain)));
}

core::Bytes NtlmNegotiateMessage::build() {
  core::Bytes m{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  core::WireWriter w(m);
  w.u32le(1);
  w.u32le(ntlm_flag::Negotiate);
  // Two empty descriptors, each a length, a maximum length and an offset. The offset 32 is the end
  // of the message: 8 + 4 + 4 + 2 * 8.
  for (int i = 0; i < 2; ++i) {
    w.u16le(0);
    w.u16le(0);
    w.u32le(32);
  }
  return m;
}

Result<NtlmChallenge> NtlmChallengeMessage::parse(std::span<const std::uint8_t> m) {
  static constexpr std::uint8_t sig[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  // The 48 bytes cover every fixed field read below; the last one, the target info offset, takes
  // bytes 44 to 47.
  if (m.size() < 48 || std::memcmp(m.data(), sig, 8) != 0)
    return std::unexpected(OpcDaError::auth("invalid NTLM CHALLENGE"));
  const auto type = core::WireReader(m).u32le_at(8);
  if (type != 2) return std::unexpected(OpcDaError::auth(fmt::format("expected CHALLENGE, got type {}", type)));
  NtlmChallenge c;
  c.flags = core::WireReader(m).u32le_at(20);
  std::copy(m.begin() + 24, m.begin() + 32, c.server_challenge.begin());
  const std::size_t len = core::WireReader(m).u16le_at(40), off = core::WireReader(m).u32le_at(44);
  if (len != 0) {
    // An offset past the end must not build a reader outside the message. The reader then starts
    // at the end and is asked for len + 1 bytes, so the read fails and the error below reports the
    // real offset.
    core::WireReader at(m, off <= m.size() ? off : m.size());
    const core::ByteSpan info = at.bytes(off <= m.size() ? len : len + 1);
    if (!at.ok())
      return std::unexpected(OpcDaError::auth(
          fmt::format("NTLM CHALLENGE target info of {} bytes at offset {} runs past its {} bytes", len, off, m.size())));
    c.target_info.assign(info.begin(), info.end());
  }
  // The raw bytes are kept because the MIC is computed over the challenge exactly as it arrived.
  c.message.assign(m.begin(), m.end());
  return c;
}

// Walks the pairs (2-byte id, 2-byte length, value) and copies them in order. An existing flags
// pair, id 6, keeps its other bits: a value of 1 goes out as 3. If there is none, one is added
// just before the terminator.
core::Bytes NtlmAuthenticateMessage::response_target_info(std::span<const std::uint8_t> info) {
  core::Bytes out;
  core::WireWriter w(out);
  bool flags_written = false;
  std::size_t pos = 0;
  while (info.size() - pos >= 4) {
    const std::uint16_t id = core::WireReader(info).u16le_at(pos), len = core::WireReader(info).u16le_at(pos + 2);
    if (id == 0) break;
    // Clamping keeps pos within info.size(), so the unsigned subtraction in the loop condition
    // cannot wrap.
    const std::size_t end = std::min(info.size(), pos + 4 + len);
    if (id == 6 && len >= 4 && info.size() - pos >= 8) {
      w.u16le(6);
      w.u16le(4);
      w.u32le(core::WireReader(info).u32le_at(pos + 4) | 0x00000002);
      flags_written = true;
    } else {
      w.bytes(info.subspan(pos, end - pos));
    }
    pos = end;
  }
  if (!flags_written) {
    w.u16le(6);
    w.u16le(4);
    w.u32le(0x00000002);
  }
  w.u16le(0);
  w.u16le(0);
  return out;
}

NtlmAuthResult NtlmAuthenticateMessage::build(std::span<const std::uint8_t> negotiate, const NtlmChallenge& ch,
                                              const NtlmCredentials& cred, const NtlmFixedInputs& fixed) {
  NtlmAuthResult r;
  r.flags = ch.flags;
  // The flag is cleared before anything uses r.flags, so the message sent, the key path chosen
  // below and the caller's NtlmSecurity all agree.
  if (env_switch("OPCDA_NO_KEYEXCH")) r.flags &= ~ntlm_flag::KeyExch;

  const Key16 response_key = ntowf_v2(cred.username, cred.password, cred.domain);

  std::array<std::uint8_t, 8> client_challenge{};
  if (fixed.client_challenge)
    client_challenge = *fixed.client_challenge;
  else
    random_bytes(client_challenge);

  std::optional<std::uint64_t> timestamp;
  {
    const auto& info = ch.target_info;
    std::size_t pos = 0;
    while (info.size() - pos >= 4) {
      const std::uint16_t id = core::WireReader(info).u16le_at(pos), len = core::WireReader(info).u16le_at(pos + 2);
      if (id == 0) break;
      // A timestamp from the server, id 7, takes precedence over the fixed input and the clock.
      // The value is little-endian, so it is assembled from its last byte down.
      if (id == 7 && len >= 8 && info.size() - pos >= 12) {
        std::uint64_t t = 0;
        for (int i = 7; i >= 0; --i) t = (t << 8) | info[pos + 4 + i];
        timestamp = t;
        break;
      }
      pos = std::min(info.size(), pos + 4 + len);
    }
  }
  if (!timestamp) timestamp = fixed.timestamp ? *fixed.timestamp : filetime_now();

  // This block is hashed into the proof and also sent right behind it, so the server can repeat
  // the hash over the same bytes. Any change to its content must happen before nt_proof is
  // computed.
  core::Bytes temp{1, 1, 0, 0, 0, 0, 0, 0};
  core::WireWriter tw(temp);
  tw.u64le(*timestamp);
  tw.bytes(client_challenge);
  tw.u32le(0);
  tw.bytes(response_target_info(ch.target_info));
  tw.u32le(0);

  const Key16 nt_proof = hmac_md5(response_key, concat(ch.server_challenge, temp));
  const core::Bytes nt_response = concat(nt_proof, temp);
  const Key16 lm_hmac = hmac_md5(response_key, concat(ch.server_challenge, client_challenge));
  const core::Bytes lm_response = concat(lm_hmac, client_challenge);
  const Key16 session_base_key = hmac_md5(response_key, nt_proof);
  // With NTLMv2 the session base key serves as the key exchange key unchanged.
  const Key16 key_exchange_key = session_base_key;

  core::Bytes encrypted_key;
  // With key exchange, a separate session key is chosen and sent encrypted under the derived one.
  // Without it, the derived key is used directly and the encrypted key field stays empty.
  if (r.flags & ntlm_flag::KeyExch) {
    if (fixed.exported_key)
      r.exported_key = *fixed.exported_key;
    else
      random_bytes(r.exported_key);
    encrypted_key.assign(r.exported_key.begin(), r.exported_key.end());
    Rc4(key_exchange_key).apply(encrypted_key);
  } else {
    r.exported_key = key_exchange_key;
  }

  const core::Bytes domain = utf16le(cred.domain), user = utf16le(cred.username);
  // The descriptors and the data are both written by walking this list, so its order fixes both.
  // The null entry is the workstation name, sent as an empty field.
  const core::Bytes* payload[] = {&lm_response, &nt_response, &domain, &user, nullptr, &encrypted_key};
  core::Bytes m{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  core::WireWriter mw(m);
  mw.u32le(3);
  // The payload starts after 8 bytes of signature, 4 of type, 48 of descriptors, 4 of flags, 8 of
  // version and 16 of MIC. The LM response has 16 + 8 = 24 bytes, so the NT response starts at
  // 112.
  std::uint32_t offset = 88;
  for (const core::Bytes* p : payload) {
    const auto len = static_cast<std::uint16_t>(p ? p->size() : 0);
    mw.u16le(len);
    mw.u16le(len);
    mw.u32le(offset);
    offset += len;
  }
  mw.u32le(r.flags);
  const std::uint8_t version[8] = {0x06, 0x01, 0xB1, 0x1D, 0, 0, 0, 0x0F};
  m.insert(m.end(), version, version + 8);
  m.resize(88, 0);  // MIC, written below
  r.lm_offset = 88;
  r.lm_length = lm_response.size();
  r.nt_offset = 88 + lm_response.size();
  r.nt_length = nt_response.size();
  for (const core::Bytes* p : payload)
    if (p) m.insert(m.end(), p->begin(), p->end());
  // The MIC is taken while its own bytes, 72 to 87, are still zero, and must be the last change to
  // the message.
  const Key16 mic = hmac_md5(r.exported_key, concat(negotiate, ch.message, m));
  std::copy(mic.begin(), mic.end(), m.begin() + 72);
  r.message = std::move(m);
  return r;
}

std::string redacted_authenticate_hex(const NtlmAuthResult& a) {
  core::Bytes copy = a.message;
  std::string out;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    const bool secret =
        (i >= a.lm_offset && i < a.lm_offset + a.lm_length) || (i >= a.nt_offset && i < a.nt_offset + a.nt_length);
    out += secret ? std::string("**") : hex_dump(std::span(copy).subspan(i, 1));
  }
  return out;
}

// The key streams are built from the sealing keys, so the class must keep declaring the keys
// before them: members are initialised in declaration order.
NtlmSecurity::NtlmSecurity(const Key16& exported, std::uint32_t flags)
    : client_sign_(magic_key(exported, "session key to client-to-server signing key magic constant")),
      server_sign_(magic_key(exported, "session key to server-to-client signing key magic constant")),
      client_seal_key_(magic_key(exported, "session key to client-to-server sealing key magic constant")),
      server_seal_key_(magic_key(exported, "session key to server-to-client sealing key magic constant")),
      client_seal_(client_seal_key_),
      server_seal_(server_seal_key_),
      key_exch_((flags & ntlm_flag::KeyExch) != 0) {}

NtlmSecurity derive_sign_seal_keys(const Key16& exported_key, std::uint32_t flags) {
  return NtlmSecurity(exported_key, flags);
}

// The MAC covers the sequence number followed by the data, and its first 8 bytes become the
// checksum in bytes 4 to 11. Each call uses up a sequence number, so a signed request must also be
// sent.
std::array<std::uint8_t, 16> NtlmSecurity::sign(std::span<const std::uint8_t> data) {
  core::Bytes seq_data;
  core::WireWriter sw(seq_data);
  sw.u32le(send_seq_);
  sw.bytes(data);
  const Key16 mac = hmac_md5(client_sign_, seq_data);
  std::array<std::uint8_t, 8> checksum{};
  std::copy(mac.begin(), mac.begin() + 8, checksum.begin());
  // This advances the client stream by 8 bytes per request, in step with the server's copy.
  if (key_exch_) client_seal_.apply(checksum);
  std::array<std::uint8_t, 16> sig{1, 0, 0, 0};
  std::copy(checksum.begin(), checksum.end(), sig.begin() + 4);
  for (int i = 0; i < 4; ++i) sig[12 + i] = static_cast<std::uint8_t>(send_seq_ >> (8 * i));
  ++send_seq_;
  return sig;
}

Result<void> NtlmSecurity::unseal(std::uint8_t auth_level, std::span<std::uint8_t> stub,
                                  std::span<const std::span<const std::uint8_t>> candidates,
                                  std::span<const std::uint8_t> sig) {
  // The stub comes before the checksum in the server's key stream, so it must be decrypted first.
  // It stays decrypted when verification fails; callers must check the result before using it.
  if (auth_level >= 6) server_seal_.apply(stub);
  // One key stream step per reply, whichever candidate range matches.
  std::array<std::uint8_t, 8> stream{};
  // Encrypting zeros yields the bare key stream, which can then be compared with any number of
  // candidates. Without key exchange it stays zero and the XOR below changes nothing.
  if (key_exch_) server_seal_.apply(stream);
  // The counter moves even for a rejected reply, so the next one is checked against its own
  // number.
  const std::uint32_t seq = recv_seq_++;
  if (sig.size() != 16 || core::WireReader(sig).u32le_at(0) != 1 || core::WireReader(sig).u32le_at(12) != seq)
    return std::unexpected(OpcDaError::auth("reply signature does not verify"));
  for (const auto& data : candidates) {
    core::Bytes seq_data;
    core::WireWriter sw(seq_data);
    sw.u32le(seq);
    sw.bytes(data);
    const Key16 mac = hmac_md5(server_sign_, seq_data);
    bool same = true;
    for (int i = 0; i < 8; ++i) same = same && static_cast<std::uint8_t>(mac[i] ^ stream[i]) == sig[4 + i];
    if (same) return {};
  }
  return std::unexpected(OpcDaError::auth("reply signature does not verify"));
}

}  // namespace korvidane::io::opcda
