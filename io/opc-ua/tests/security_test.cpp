// The security layer alone: policy and mode names, the primitives against
// known answers and OpenSSL, OPN and MSG chunks between a client and a mirror
// that plays the server, padding checks, the client certificate, the stored
// identity and the pins.
#include <gtest/gtest.h>

#include <thread>

#include <openssl/kdf.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "host/secret_box.hpp"
#include "io/opc-ua/secure_channel.hpp"
#include "io/opc-ua/tests/peer_support.hpp"

namespace korvidane::io::opcua {
namespace {

// Turns each pair of digits into one byte, "22f7" into 0x22 0xF7. A last odd digit is dropped, and
// stoi throws on a pair that does not start with a hex digit.
core::Bytes from_hex(std::string_view h) {
  core::Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

core::Bytes text(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

// Skips the message type, the chunk type and the four-byte size. The unprotect methods get the
// chunk type as a separate argument instead. The span only views the frame, which must outlive it.
std::span<const std::uint8_t> after_header(const core::Bytes& frame) { return std::span(frame).subspan(8); }

// Two identities made once: key generation is the slow part.
const std::shared_ptr<const ClientCertificate>& client_id() {
  static auto id = std::make_shared<const ClientCertificate>(*generate_client_certificate(kClientApplicationUri));
  return id;
}
const std::shared_ptr<const ClientCertificate>& server_id() {
  // Comes from the same generator as the client's identity, with its own key and URI. A
  // self-signed certificate is enough here because the channels are handed each other's
  // certificate directly.
  static auto id = std::make_shared<const ClientCertificate>(*generate_client_certificate("urn:test:server"));
  return id;
}

TEST(OpcUaSecurity, PolicyAndModeTexts) {
  // Names are matched with their case, but surrounding blanks are dropped, including the
  // non-breaking space C2 A0. That literal is split in two because the B of Basic is a hex digit
  // and would otherwise be read as part of the \xA0 escape.
  struct Case {
    const char* text;
    std::optional<SecurityPolicy> policy;
  } policies[] = {
      {"None", SecurityPolicy::None},
      {" \xC2\xA0"
       "Basic256Sha256\t",
       SecurityPolicy::Basic256Sha256},
      {"basic256sha256", std::nullopt},
      {"Basic256_Sha256", std::nullopt},
      {"Aes128Sha256RsaOaep", SecurityPolicy::Aes128_Sha256_RsaOaep},
      {"Aes256Sha256RsaPss", SecurityPolicy::Aes256_Sha256_RsaPss},
      {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss  ", SecurityPolicy::Aes256_Sha256_RsaPss},
      {"HTTP://OPCFOUNDATION.ORG/UA/SECURITYPOLICY#NONE", std::nullopt},
  };
  for (const auto& c : policies) EXPECT_EQ(security_policy_from_name(c.text), c.policy) << c.text;

  // Here "none" counts in either case and makes the mode irrelevant. With a real policy, the mode
  // is read without regard to case, blanks or underscores, and anything that is not Sign, even
  // "None" or nonsense, gives SignAndEncrypt. A mistyped mode therefore never lowers the
  // protection.
  struct Selection {
    const char* policy;
    const char* mode;
    SecurityPolicy want_policy;
    SecurityMode want_mode;
  } selections[] = {
      {"none", "Sign", SecurityPolicy::None, SecurityMode::None},
      {"NONE", "whatever", SecurityPolicy::None, SecurityMode::None},
      {"Basic256Sha256", "None", SecurityPolicy::Basic256Sha256, SecurityMode::SignAndEncrypt},
      {"Basic256Sha256", "  SIGN ", SecurityPolicy::Basic256Sha256, SecurityMode::Sign},
      {"Basic256Sha256", "Sign_And_Encrypt", SecurityPolicy::Basic256Sha256, SecurityMode::SignAndEncrypt},
      {"Basic256Sha256", "nonsense", SecurityPolicy::Basic256Sha256, SecurityMode::SignAndEncrypt},
  };
  for (const auto& c : selections) {
    auto s = read_security(c.policy, c.mode, nullptr);
    ASSERT_TRUE(s) << c.policy;
    EXPECT_EQ(s->policy, c.want_policy) << c.policy << " " << c.mode;
    EXPECT_EQ(s->mode, c.want_mode) << c.policy << " " << c.mode;
  }
  std::string error;
  // Ignoring case covers the short word "none" but not the full URI. The error quotes the setting
  // exactly as it was given.
  EXPECT_FALSE(read_security("HTTP://OPCFOUNDATION.ORG/UA/SECURITYPOLICY#NONE", "", &error));
  EXPECT_EQ(error, "unknown securityPolicy \"HTTP://OPCFOUNDATION.ORG/UA/SECURITYPOLICY#NONE\"");
}

TEST(OpcUaSecurity, PSha256MatchesKnownAnswersAndTheTlsPrf) {
  // The published TLS 1.2 PRF-SHA256 vector: P_SHA256(secret, label + seed).
  core::Bytes secret = from_hex("9b63232436de25e783fae7d5b7c17e88");
  core::Bytes seed = text("test label");
  core::Bytes s2 = from_hex("a0ba9f936cda311827a6f796ffd5198c");
  seed.insert(seed.end(), s2.begin(), s2.end());
  // 100 bytes take three whole SHA-256 outputs of 32 and four bytes of a fourth, so the cut inside
  // the last block is tested as well.
  EXPECT_EQ(
      p_sha256_bytes(secret, seed, 100),
      from_hex("e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa0"
               "22f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66"));

  // Key sets cut from 80 bytes agree with OpenSSL's own TLS1-PRF.
  core::Bytes client_nonce(32, 0x11),
      server_nonce = from_hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  // 80 bytes are a 32-byte signing key, a 32-byte encrypting key and a 16-byte IV, in that order.
  core::Bytes expected(80);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // With a seed and no label, TLS1-PRF over SHA256 is plain P_SHA256. The server's nonce is the
  // secret and the client's the seed, matching the argument order of p_sha256 below. A length of 0
  // makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_octet_string("secret", server_nonce.data(), server_nonce.size()),
                         OSSL_PARAM_construct_octet_string("seed", client_nonce.data(), client_nonce.size()),
                         OSSL_PARAM_construct_end()};
  ASSERT_EQ(EVP_KDF_derive(ctx, expected.data(), expected.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  SymmetricKeys k = p_sha256(32, 32, 16, server_nonce, client_nonce);
  core::Bytes joined = k.signing_key;
  joined.insert(joined.end(), k.encrypting_key.begin(), k.encrypting_key.end());
  joined.insert(joined.end(), k.iv.begin(), k.iv.end());
  EXPECT_EQ(joined, expected);
  // A shorter encrypting key changes only where the stream is cut: it still begins after the 32
  // signing bytes, and now ends at byte 48.
  EXPECT_EQ(p_sha256(32, 16, 16, server_nonce, client_nonce).encrypting_key,
            core::Bytes(expected.begin() + 32, expected.begin() + 48));
}

TEST(OpcUaSecurity, RsaRoundTripsAndSignatures) {
  // A borrowed pointer: the static identity owns the key and outlives the test.
  EVP_PKEY* key = client_id()->key.get();
  core::Bytes data(600);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  for (bool sha256 : {false, true}) {
    // OAEP takes two hashes and two bytes from each 256-byte block: 256 - 2*20 - 2 = 214 with
    // SHA-1, 256 - 2*32 - 2 = 190 with SHA-256. The 600 bytes then need three blocks or four.
    auto ct = rsa_encrypt_chunks(key, sha256, data);
    ASSERT_TRUE(ct);
    // 214 or 190 bytes a block: three or four blocks of 256.
    EXPECT_EQ(ct->size(), sha256 ? 1024u : 768u);
    auto pt = rsa_decrypt_blocks(key, sha256, *ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, data);
    // OAEP with the other hash must fail outright, not return garbage.
    EXPECT_FALSE(rsa_decrypt_blocks(key, !sha256, *ct));
  }
  // 300 is one block of 256 and 44 bytes over, so the length is refused with its own message
  // before any block is reported as undecryptable.
  auto odd = rsa_decrypt_blocks(key, false, core::Bytes(300));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().display(), "ciphertext 300 not a multiple of key size 256");
  for (bool pss : {false, true}) {
    auto sig = rsa_sign(key, pss, data);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), 256u);
    EXPECT_TRUE(rsa_verify(key, pss, data, *sig));
    // A signature made with one padding scheme must not pass under the other, so the policy has to
    // choose the same flag for signing and verifying.
    EXPECT_FALSE(rsa_verify(key, !pss, data, *sig));
    core::Bytes changed = data;
    changed[5] ^= 1;
    EXPECT_FALSE(rsa_verify(key, pss, changed, *sig));
    EXPECT_FALSE(rsa_verify(server_id()->key.get(), pss, data, *sig));
  }
}

TEST(OpcUaSecurity, PaddingChecks) {
  // The plaintext is an 8-byte sequence header, the body, a size byte and that many padding bytes
  // of the same value. With 2, 2, 2 at the end, three bytes go and 9, 10 remain. A last byte of 12
  // asks for 13 bytes out of 11. A last byte of 5 asks for six out of 12, which would leave 6
  // bytes and cut into the header.
  struct Case {
    core::Bytes plain;
    std::string error;  // empty: the body is bytes 8 .. 10
  } cases[] = {
      {core::Bytes(8, 0), "protocol error: secured body too short"},
      {core::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 2, 2, 2}, ""},
      {core::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 2, 7, 2}, "protocol error: invalid padding bytes"},
      {core::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}, "protocol error: invalid padding size"},
      {core::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 5, 5, 5, 5}, "protocol error: padding overran body"},
  };
  for (const auto& c : cases) {
    auto r = check_padding(c.plain);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(core::Bytes(r->begin(), r->end()), (core::Bytes{9, 10}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// A client channel and its mirror, which holds the server's identity and so
// protects what the client must open.
struct Pair {
  std::unique_ptr<SecureChannel> client, server;
  // Each side gets its own identity and the other's certificate, so what one encrypts only the
  // other can open.
  Pair(SecurityPolicy policy, SecurityMode mode) {
    client = std::move(*SecureChannel::build(policy, mode, client_id(), server_id()->der));
    server = std::move(*SecureChannel::build(policy, mode, server_id(), client_id()->der));
  }
  // Each side combines its own nonce with the other's, so one side's sending keys are the other's
  // receiving keys. Call it before any MSG chunk and again after both nonces are renewed. A nonce
  // changed between the two calls would leave the sides with different keys.
  void key(std::uint32_t token) {
    client->derive_keys(token, server->client_nonce());
    server->derive_keys(token, client->client_nonce());
  }
};

TEST(OpcUaSecurity, OpnChunksSizesAndRoundTrip) {
  core::Bytes body(100, 0x5A);
  // The plaintext is 8 + 100 + 1 + 256 = 365 bytes plus padding, and must fill whole RSA blocks.
  // Two blocks of 214 hold 428, leaving 63; two of 190 hold 380, leaving 15.
  struct Case {
    SecurityPolicy policy;
    std::size_t padding;
  } cases[] = {{SecurityPolicy::Basic256Sha256, 63}, {SecurityPolicy::Aes256_Sha256_RsaPss, 15}};
  for (const auto& c : cases) {
    Pair p(c.policy, SecurityMode::SignAndEncrypt);
    auto opn = p.client->protect_opn(0, 1, 1, body);
    ASSERT_TRUE(opn);
    // Rebuilds the security header that travels in the clear: policy URI, sender's certificate and
    // SHA-1 thumbprint of the receiver's. Its length tells where the encrypted part begins. The 12
    // bytes before it are the message header and the channel id, and the 512 after it are two RSA
    // blocks.
    Writer sec;
    sec.string(policy_uri(c.policy));
    sec.bytestring(std::span<const std::uint8_t>(client_id()->der));
    sec.bytestring(std::span<const std::uint8_t>(sha1(server_id()->der)));
    const std::size_t h = sec.bytes().size();
    ASSERT_EQ(opn->size(), 12 + h + 512);
    EXPECT_EQ(Reader(std::span(*opn).subspan(4)).u32(), opn->size());
    // The server opens it with its key; the padding is as computed.
    auto plain =
        rsa_decrypt_blocks(server_id()->key.get(), policy_suite(c.policy).oaep_sha256, std::span(*opn).subspan(12 + h));
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)[8 + 100], c.padding);
    // The signature fills the last 256 bytes. One size byte is enough, as OPC UA adds a second
    // only for keys longer than 2048 bits.
    EXPECT_EQ(plain->size(), 8 + 100 + 1 + c.padding + 256);

    // The mirror's answer opens on the client; a changed byte does not.
    auto answer = p.server->protect_opn(7, 1, 1, body);
    ASSERT_TRUE(answer);
    auto opened = p.client->unprotect_opn('F', after_header(*answer));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->body, body);
    EXPECT_EQ(opened->request_id, 1u);
    // The changed byte is the chunk type, C in place of F. The ciphertext is intact and still
    // decrypts, so the refusal shows that the signature covers the header as well.
    auto bad = p.client->unprotect_opn('C', after_header(*answer));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "protocol error: OPN response signature invalid");
    // The client's own request is encrypted for the server, not for itself.
    EXPECT_FALSE(p.client->unprotect_opn('F', after_header(*opn)));
  }
}

TEST(OpcUaSecurity, MsgChunksSizesRoundTripsAndTampering) {
  // Signed chunks are 16 bytes of headers, 8 of sequence header, the body and a 32-byte signature:
  // 16 + 8 + 100 + 32 = 156. Encryption adds a size byte and pads to 16: a body of 100 makes 141,
  // padded to 144, so 160 in all; a body of 104 makes 145, padded to 160, so 176.
  struct Size {
    SecurityMode mode;
    std::size_t body, size;
  } sizes[] = {{SecurityMode::Sign, 100, 156},
               {SecurityMode::SignAndEncrypt, 100, 160},
               {SecurityMode::SignAndEncrypt, 104, 176},
               {SecurityMode::Sign, 0, 56}};
  for (auto policy :
       {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128_Sha256_RsaOaep, SecurityPolicy::Aes256_Sha256_RsaPss}) {
    for (const auto& c : sizes) {
      SCOPED_TRACE(fmt::format("{} mode {} body {}", policy_name(policy), static_cast<int>(c.mode), c.body));
      Pair p(policy, c.mode);
      // Without derived keys a message is refused with an error, never sent in the clear.
      EXPECT_EQ(p.client->protect_msg("MSG", 1, 1, 1, 1, core::Bytes(4)).error().display(), "symmetric keys not derived");
      p.key(1);
      core::Bytes body(c.body);
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
      auto sent = p.client->protect_msg("MSG", 9, 1, 5, 6, body);
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->size(), c.size);
      // The predicted size must equal the real one, or requests planned with it could overrun the
      // peer's buffer.
      EXPECT_EQ(p.client->msg_frame_size(c.body), c.size);
      auto chunk = p.server->protect_msg("MSG", 9, 1, 5, 6, body);
      ASSERT_TRUE(chunk);
      auto opened = p.client->unprotect_msg('F', after_header(*chunk));
      ASSERT_TRUE(opened) << opened.error().display();
      EXPECT_EQ(opened->body, body);
      EXPECT_EQ(opened->sequence_number, 5u);
      EXPECT_EQ(opened->request_id, 6u);
      // The client's keys are not the server's.
      EXPECT_FALSE(p.client->unprotect_msg('F', after_header(*sent)));
      // Any changed bit after the size, or another chunk type, breaks the signature.
      auto token_field = 12u;
      // Starts at 8 because after_header cuts off the bytes before that, and a change there would
      // never reach the client.
      for (std::size_t at = 8; at < chunk->size(); ++at) {
        // A changed token would name keys the client does not hold, 1 becoming 17 in its first
        // byte, and fail with a different error.
        if (at >= token_field && at < token_field + 4) continue;  // picks the keys
        core::Bytes changed = *chunk;
        changed[at] ^= 0x10;
        auto r = p.client->unprotect_msg('F', after_header(changed));
        ASSERT_FALSE(r) << at;
        // The same error is expected at each position, even where the flipped bit garbles the
        // decrypted padding, so the signature has to be checked before the padding.
        EXPECT_EQ(r.error().display(), "protocol error: MSG signature invalid") << at;
      }
      auto other_type = p.client->unprotect_msg('C', after_header(*chunk));
      ASSERT_FALSE(other_type);
      EXPECT_EQ(other_type.error().display(), "protocol error: MSG signature invalid");
    }
  }
  // The largest body whose chunk fits a limit, and not one byte more.
  for (auto mode : {SecurityMode::Sign, SecurityMode::SignAndEncrypt}) {
    Pair p(SecurityPolicy::Basic256Sha256, mode);
    p.key(1);
    // When encrypting, 8192, 8200 and 8207 all leave room for 511 AES blocks after the 16 header
    // bytes. The largest body is 8176 - 41 = 8135 for each of them, 41 being sequence header, size
    // byte and signature. When only signing, each extra byte of limit counts: 8136, 8144 and 8151.
    for (std::size_t limit : {8192u, 8200u, 8207u, 65535u}) {
      SCOPED_TRACE(fmt::format("mode {} limit {}", static_cast<int>(mode), limit));
      const std::size_t most = p.client->max_msg_body(limit);
      EXPECT_LE(p.client->protect_msg("MSG", 9, 1, 5, 6, core::Bytes(most))->size(), limit);
      EXPECT_GT(p.client->protect_msg("MSG", 9, 1, 5, 6, core::Bytes(most + 1))->size(), limit);
    }
  }
  Pair p(SecurityPolicy::Basic256Sha256, SecurityMode::SignAndEncrypt);
  p.key(1);
  // This buffer already lacks the message header: four bytes of channel id, four of token, then 40
  // bytes of ciphertext. 40 is not a multiple of the 16-byte AES block, so decryption itself
  // fails. The token has to be valid for the code to get that far.
  core::Bytes short_chunk(8 + 40);
  short_chunk[4] = 1;  // token 1
  auto r = p.client->unprotect_msg('F', short_chunk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("AES decrypt: ")) << r.error().display();
}

TEST(OpcUaSecurity, OldKeysOpenChunksUntilTheServerSwitchesToTheRenewedToken) {
  Pair p(SecurityPolicy::Aes256_Sha256_RsaPss, SecurityMode::SignAndEncrypt);
  p.key(1);
  core::Bytes body(20, 3);
  // Protected under token 1 but opened only after the renewal, like a chunk still on its way when
  // the keys change.
  auto old_chunk = *p.server->protect_msg("MSG", 9, 1, 1, 1, body);
  // Both nonces must be new before key(2), since each side derives its keys from the pair.
  ASSERT_TRUE(p.client->new_client_nonce());
  ASSERT_TRUE(p.server->new_client_nonce());
  p.key(2);
  auto new_chunk = *p.server->protect_msg("MSG", 9, 2, 2, 2, body);
  // The order of these two calls matters. The old chunk still opens because token 1's keys are
  // kept, and the first chunk that arrives under token 2 discards them. The same old chunk is then
  // refused below.
  EXPECT_TRUE(p.client->unprotect_msg('F', after_header(old_chunk)));
  EXPECT_TRUE(p.client->unprotect_msg('F', after_header(new_chunk)));
  auto late = p.client->unprotect_msg('F', after_header(old_chunk));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "protocol error: MSG chunk under unknown token 1");
  // What the client sends goes under the new keys at once.
  auto sent = *p.client->protect_msg("MSG", 9, 2, 3, 3, body);
  auto at_server = p.server->unprotect_msg('F', after_header(sent));
  ASSERT_TRUE(at_server) << at_server.error().display();
  EXPECT_EQ(at_server->body, body);
}

TEST(OpcUaSecurity, ClientCertificateFields) {
  auto a = generate_client_certificate(kClientApplicationUri);
  ASSERT_TRUE(a);
  // A second certificate with a key of its own, needed only to show that serial numbers differ
  // between certificates.
  auto b = build_self_signed_certificate(EvpKey(EVP_RSA_gen(2048)), kClientApplicationUri);
  ASSERT_TRUE(b);
  // d2i_X509 moves the pointer it is given, so it gets a local copy. The unique_ptr frees the
  // parsed certificate.
  auto parse = [](const core::Bytes& der) {
    const unsigned char* p = der.data();
    return std::unique_ptr<X509, decltype(&X509_free)>(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  };
  auto x = parse(a->der), y = parse(b->der);
  ASSERT_TRUE(x && y);
  // X.509 counts versions from zero, so 2 means version 3, the one that allows the extensions
  // checked below.
  EXPECT_EQ(X509_get_version(x.get()), 2);
  const ASN1_INTEGER* sx = X509_get0_serialNumber(x.get());
  EXPECT_EQ(ASN1_INTEGER_cmp(sx, X509_get0_serialNumber(y.get())) != 0, true);
  EXPECT_FALSE(sx->type & V_ASN1_NEG);
  // Valid since a day ago.
  std::time_t yesterday = std::time(nullptr) - 86400 + 60;
  // X509_cmp_time returns 0 on error, so only a real "earlier" passes. The threshold lies a minute
  // after the expected start, which leaves slack for the time taken.
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x.get()), &yesterday), 0);
  EXPECT_EQ(X509_check_purpose(x.get(), X509_PURPOSE_SSL_CLIENT, 0), 1);
  std::uint32_t usage = X509_get_key_usage(x.get());
  EXPECT_TRUE(usage & KU_DIGITAL_SIGNATURE && usage & KU_NON_REPUDIATION && usage & KU_KEY_ENCIPHERMENT &&
              usage & KU_DATA_ENCIPHERMENT);
  // Compared for equality: client authentication must be the only extended usage.
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<std::uint32_t>(XKU_SSL_CLIENT));
  // The certificate is its own issuer, so the authority key id has to equal the subject key id.
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_subject_key_id(x.get()), X509_get0_authority_key_id(x.get())), 0);
  // The caller owns the decoded list. The uri pointer below points into it, so the list is freed
  // only after the last check on it.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* uri = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(uri->type, GEN_URI);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri->d.uniformResourceIdentifier))),
            kClientApplicationUri);
  GENERAL_NAMES_free(names);
  // Checks the signature against the certificate's own key, which proves it self-signed. Dates and
  // trust play no part in X509_verify.
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);
}

KeyProtection sealed_by(const std::string& dir) {
  auto box = std::make_shared<host::SecretBox>(std::filesystem::path(dir) / "secret.key");
  return KeyProtection{[box](std::string_view clear) { return box->protect(clear, "private_key"); },
                       [box](const core::JsonValue& v) { return box->unprotect(v, "private_key"); }};
}

TEST(OpcUaSecurity, OneStoredIdentityForConcurrentFirstUsesAndLaterProcesses) {
  testing::peers::TempDir dir;
  ClientTrust first(dir.path, sealed_by(dir.path)), second(dir.path, sealed_by(dir.path));
  std::shared_ptr<const ClientCertificate> a, b;
  // Both objects race for the first use of an empty folder. Whichever comes first, the two must
  // end up with one identity. Each thread writes its own variable, and a is read only after the
  // join.
  std::thread t([&] { a = *first.identity(); });
  b = *second.identity();
  t.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->der, b->der);
  ClientTrust later(dir.path, sealed_by(dir.path));
  auto c = later.identity();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->der, a->der);
  // EVP_PKEY_eq gives 1 only on a match, and 0 or a negative number otherwise, so the result is
  // compared with 1.
  EXPECT_EQ(EVP_PKEY_eq((*c)->key.get(), a->key.get()), 1);
  // The key is sealed: no PEM text and no key bytes in the clear.
  auto stored = testing::peers::read_file(later.key_path().string());
  EXPECT_EQ(stored.find("PRIVATE"), std::string::npos);
  EXPECT_NE(stored.find("korvidaneProtected"), std::string::npos);
  // Sealed with another per-user key it does not open.
  testing::peers::TempDir other;
  // Same folder and key file, but the box comes from another folder with its own secret. The
  // identity must be refused, not silently replaced: servers that trust the stored certificate
  // would not know a new one.
  ClientTrust foreign(dir.path, sealed_by(other.path));
  auto refused = foreign.identity();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("cannot be decrypted"), std::string::npos) << refused.error().display();
}

TEST(OpcUaSecurity, PinsAreRecordedOnceAndGuardTheEndpoint) {
  testing::peers::TempDir dir;
  std::vector<std::string> notices;
  // The third argument receives notices for the user. Collecting them lets the test count exactly
  // when one is sent.
  ClientTrust trust(dir.path, sealed_by(dir.path), [&](const std::string& s) { notices.push_back(s); });
  const std::string url = "opc.tcp://plc:4840";
  // An endpoint without a pin passes the check. Checking sends no notice; the one counted below
  // comes from recording.
  EXPECT_TRUE(trust.check_pin(url, server_id()->der));
  EXPECT_TRUE(trust.record_pin(url, server_id()->der));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find(certificate_fingerprint(server_id()->der)), std::string::npos);
  EXPECT_TRUE(trust.check_pin(url, server_id()->der));
  EXPECT_TRUE(trust.check_pin("opc.tcp://other:4840", client_id()->der));
  // Once a pin exists, a different certificate is refused by the check and by recording alike, so
  // record_pin can't overwrite it. Both errors name the offered certificate's fingerprint and the
  // pin file.
  for (auto r : {trust.check_pin(url, client_id()->der), trust.record_pin(url, client_id()->der)}) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find(certificate_fingerprint(client_id()->der)), std::string::npos);
    EXPECT_NE(r.error().display().find(trust.pin_path().string()), std::string::npos);
  }
  // Neither the repeated checks nor the refusals added a notice.
  EXPECT_EQ(notices.size(), 1u);
  // The chain's first certificate is the leaf.
  core::Bytes chain = server_id()->der;
  // The chain is DER certificates laid end to end with nothing between them, so the leaf's end has
  // to come from its own encoded length.
  chain.insert(chain.end(), client_id()->der.begin(), client_id()->der.end());
  EXPECT_EQ(*leaf_certificate(chain), server_id()->der);
}

}  // namespace
}  // namespace korvidane::io::opcua
