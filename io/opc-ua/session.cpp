/*
 * Opens, activates and closes sessions over a UaChannel, encoding each request field by field and
 * decoding the answers in wire order. establish_session runs the whole path: create_session
 * returns the server's nonce, certificate and endpoints, pick_user_token_policy chooses from those
 * endpoints how the identity is sent, and activate_session sends it. The server nonce goes into
 * both an encrypted password and the client signature, so a CreatedSession must be used to
 * activate the session it came from. Its authentication token then goes into the header of the
 * activate and close requests, while get_endpoints and create_session send a null one because no
 * session exists yet.
 */
#include "io/opc-ua/session.hpp"

#include "io/opc-ua/crypto.hpp"
#include "io/opc-ua/secure_channel.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace korvidane::io::opcua {

namespace asio = boost::asio;

namespace {

// The description is of no use here, but its strings vary in length, so each field has to be
// decoded to find where the next one starts. Dropping or reordering a read would shift everything
// decoded after it.
void skip_application_description(Reader& r) {
  (void)r.string();
  (void)r.string();
  (void)r.localized_text();
  (void)r.u32();
  (void)r.string();
  (void)r.string();
  // An array element is a string, which takes at least its 4-byte length prefix even when null.
  std::size_t n = r.count(4);
  for (std::size_t i = 0; i < n; ++i) (void)r.string();
}

std::vector<UserTokenPolicy> read_user_token_policies(Reader& r) {
  std::vector<UserTokenPolicy> out;
  // Four strings and a 32-bit token type: 5 x 4 = 20 bytes at the least, when all the strings are
  // null or empty.
  std::size_t n = r.count(20, sizeof(UserTokenPolicy));
  for (std::size_t i = 0; i < n; ++i) {
    UserTokenPolicy p;
    p.policy_id = r.string().value_or("");
    p.token_type = r.u32();
    (void)r.string();
    (void)r.string();
    // Kept optional as received; write_identity_token treats a null and an empty URI alike and
    // falls back to the channel's policy.
    p.security_policy_uri = r.string();
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<EndpointDescription> read_endpoints(Reader& r) {
  std::vector<EndpointDescription> out;
  // A URL, an application description, a certificate, the mode, the policy,
  // the token list, the transport and the level: 50 bytes at the least.
  std::size_t n = r.count(50, sizeof(EndpointDescription));
  for (std::size_t i = 0; i < n; ++i) {
    EndpointDescription e;
    e.endpoint_url = r.string().value_or("");
    skip_application_description(r);
    e.server_certificate = r.bytestring();
    e.security_mode = r.u32();
    e.security_policy_uri = r.string();
    e.user_identity_tokens = read_user_token_policies(r);
    (void)r.string();
    (void)r.u8();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

asio::awaitable<Result<CreatedSession>> create_session(UaChannel& channel, std::string_view session_name) {
  Writer w;
  write_request_header(w, NodeId{}, 1, 10000);
  w.string("urn:Korvidane:Client");
  w.string("urn:Korvidane");
  w.localized_text(LocalizedText{std::nullopt, "Korvidane"});
  w.u32(1);
  w.null_string();
  w.null_string();
  w.i32(0);
  w.null_string();
  w.string(std::string_view(channel.endpoint_url()));
  w.string(session_name);
  // A fresh nonce per session: servers refuse a nonce they have seen before.
  std::optional<core::Bytes> nonce;
  if (channel.security()) {
    auto fresh = random_bytes(32);
    if (!fresh) co_return std::unexpected(fresh.error());
    nonce = std::move(*fresh);
  }
  auto cert = channel.client_certificate();
  // On a channel without security the nonce goes out as a null byte string, so the field is still
  // present and the ones after it keep their place.
  w.bytestring(nonce ? std::optional<std::span<const std::uint8_t>>(*nonce) : std::nullopt);
  w.bytestring(cert ? std::optional<std::span<const std::uint8_t>>(*cert) : std::nullopt);
  w.f64(1200000.0);
  w.u32(0);
  auto body = co_await channel.send_service(encoding_id::CreateSessionRequest, w.bytes());
  if (!body) co_return std::unexpected(body.error());
  auto r = open_response(*body, encoding_id::CreateSessionResponse);
  if (!r) co_return std::unexpected(r.error());
  std::optional<core::Bytes> server_signature;
  // The lambda reads the fields in wire order, including those it throws away. server_signature is
  // declared outside because the check below needs it and CreatedSession has no place for it.
  auto created = guarded([&] {
    CreatedSession c;
    c.session_id = r->node_id();
    c.authentication_token = r->node_id();
    (void)r->f64();
    c.server_nonce = r->bytestring().value_or(core::Bytes{});
    c.server_certificate = r->bytestring();
    c.endpoints = read_endpoints(*r);
    // Each entry is two byte strings, so 2 x 4 = 8 bytes of length prefixes at the least. They are
    // read only to reach the signature behind them.
    std::size_t n = r->count(8);
    for (std::size_t i = 0; i < n; ++i) {
      (void)r->bytestring();
      (void)r->bytestring();
    }
    (void)r->string();
    server_signature = r->bytestring();
    return c;
  });
  if (!created) {
    channel.close();
    co_return std::unexpected(created.error());
  }
  if (const SecureChannel* sec = channel.security()) {
    // The server proves it holds the key of the certificate the channel trusts.
    core::Bytes signed_data = sec->client_certificate();
    // The signature covers the client certificate followed by the client nonce, in that order.
    // Dereferencing nonce relies on the secured branch above having filled it before the request
    // was sent.
    signed_data.insert(signed_data.end(), nonce->begin(), nonce->end());
    if (!server_signature || !sec->verify_server(signed_data, *server_signature)) {
      channel.close();
      co_return std::unexpected(OpcUaError::protocol(server_signature ? "CreateSession server signature invalid"
                                                                      : "CreateSession server signature missing"));
    }
    // Moved only now because the signature check still needed the nonce. Without channel security
    // client_nonce stays empty.
    created->client_nonce = std::move(*nonce);
  }
  co_return std::move(*created);
}

// Endpoints are tried in the server's order and the first policy of the wanted type wins. A server
// can list one URL several times with different security, so both URI and mode must match. Finding
// none is not an error: write_identity_token then uses a fixed policy id and the channel's own
// security policy.
std::optional<UserTokenPolicy> pick_user_token_policy(const std::vector<EndpointDescription>& endpoints,
                                                      const Identity& identity, const ChannelPolicy& channel) {
  std::uint32_t wanted = identity.anonymous() ? 0 : 1;
  for (const auto& e : endpoints) {
    if (e.security_policy_uri.value_or("") != channel.uri || e.security_mode != channel.mode) continue;
    for (const auto& p : e.user_identity_tokens)
      if (p.token_type == wanted) return p;
  }
  return std::nullopt;
}

Result<std::pair<core::Bytes, std::string>> encrypt_for_certificate(std::span<const std::uint8_t> der,
                                                              std::string_view policy_uri,
                                                              std::span<const std::uint8_t> plain) {
  constexpr std::string_view prefix = "http://opcfoundation.org/UA/SecurityPolicy#";
  std::string_view name = policy_uri.starts_with(prefix) ? policy_uri.substr(prefix.size()) : policy_uri;
  // These defaults serve Basic256, Basic256Sha256 and Aes128_Sha256_RsaOaep, which is why the last
  // branch below only has to turn away other names. A new policy needs its padding, digest,
  // algorithm URI and overhead set together.
  int padding = RSA_PKCS1_OAEP_PADDING;
  const EVP_MD* md = EVP_sha1();
  std::string algorithm = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
  // Bytes of each RSA block taken by the padding. OAEP needs twice the digest length plus 2: 2 x
  // 20 + 2 = 42 for SHA-1 and 2 x 32 + 2 = 66 for SHA-256. PKCS#1 v1.5 needs 11.
  std::size_t overhead = 42;
  if (name == "Aes256_Sha256_RsaPss") {
    md = EVP_sha256();
    algorithm = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";
    overhead = 66;
  } else if (name == "Basic128Rsa15") {
    padding = RSA_PKCS1_PADDING;
    md = nullptr;
    algorithm = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
    overhead = 11;
  } else if (name != "Basic256" && name != "Basic256Sha256" && name != "Aes128_Sha256_RsaOaep") {
    return std::unexpected(
        OpcUaError::other(fmt::format("cannot protect a password for security policy {}", policy_uri)));
  }
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local copy.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return std::unexpected(OpcUaError::other("server certificate: " + openssl_error()));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()), EVP_PKEY_free);
  if (!key) return std::unexpected(OpcUaError::other("server certificate key: " + openssl_error()));
  std::size_t modulus = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  // With equal sizes the block would be 0 and the loop below would never advance; with a smaller
  // modulus the unsigned subtraction would wrap.
  if (modulus <= overhead) return std::unexpected(OpcUaError::other("server key too small"));
  std::size_t block = modulus - overhead;
  core::Bytes out;
  // RSA encrypts one block at a time, and each gives a full modulus of output. With a 256-byte
  // modulus and 42 bytes of overhead a block holds 214 bytes, so 300 bytes of input go as 214 and
  // 86 and come out as 512. The test for off == 0 lets empty input still produce one block.
  for (std::size_t off = 0; off < plain.size() || off == 0; off += block) {
    std::size_t len = std::min(block, plain.size() - off);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
      return std::unexpected(OpcUaError::other("RSA encryption: " + openssl_error()));
    if (md && (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0))
      return std::unexpected(OpcUaError::other("RSA encryption: " + openssl_error()));
    // Goes in as the room in chunk and comes back as the number of bytes written.
    std::size_t outlen = modulus;
    core::Bytes chunk(modulus);
    if (EVP_PKEY_encrypt(ctx.get(), chunk.data(), &outlen, plain.data() + off, len) <= 0)
      return std::unexpected(OpcUaError::other("RSA encryption: " + openssl_error()));
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(outlen));
    if (plain.empty()) break;
  }
  return std::make_pair(std::move(out), std::move(algorithm));
}

Result<ExtensionObject> write_identity_token(const Identity& identity, const std::optional<UserTokenPolicy>& policy,
                                             const CreatedSession& created, const ChannelPolicy& channel,
                                             const SecureChannel* security) {
  Writer w;
  ExtensionObject e;
  if (identity.anonymous()) {
    e.type_id = NodeId::num(0, encoding_id::AnonymousIdentityToken);
    // The conditional makes a temporary string that lives until the end of this statement, so the
    // view may be passed to the call but not stored.
    w.string(std::string_view(policy ? policy->policy_id : std::string("anonymous")));
    e.body = w.take();
    return e;
  }
  e.type_id = NodeId::num(0, encoding_id::UserNameIdentityToken);
  w.string(std::string_view(policy ? policy->policy_id : std::string("username")));
  w.string(std::string_view(identity.user));
  // The token policy's own security policy decides; without one the channel's does.
  std::string token_policy = policy ? policy->security_policy_uri.value_or("") : std::string();
  if (token_policy.empty()) token_policy = channel.uri;
  core::Bytes password(identity.password.begin(), identity.password.end());
  if (token_policy == kPolicyNoneUri) {
    w.bytestring(std::span<const std::uint8_t>(password));
    w.null_string();
  } else if (security && token_policy == channel.uri) {
    Writer plain;
    // The length counts the password and the nonce but not its own four bytes: an 8-byte password
    // and a 32-byte nonce give 40, in a plain text of 44 bytes.
    plain.u32(static_cast<std::uint32_t>(password.size() + created.server_nonce.size()));
    plain.raw(password);
    plain.raw(created.server_nonce);
    auto enc = security->encrypt_for_server(plain.bytes());
    // Wiping comes before the test of enc so that the error return does not skip it.
    wipe(plain.bytes());
    wipe(password);
    if (!enc) return std::unexpected(enc.error());
    w.bytestring(std::span<const std::uint8_t>(enc->first));
    w.string(std::string_view(enc->second));
  } else {
    // A pointer, so that no certificate is copied; it refers into created, which outlives its use.
    // The session's own certificate comes first, then the first endpoint that carries one.
    const std::optional<core::Bytes>* cert = &created.server_certificate;
    if (!cert->has_value()) {
      for (const auto& ep : created.endpoints)
        if (ep.server_certificate) {
          cert = &ep.server_certificate;
          break;
        }
    }
    if (!cert->has_value())
      return std::unexpected(OpcUaError::other("the server asks for an encrypted password but sent no certificate"));
    Writer plain;
    plain.u32(static_cast<std::uint32_t>(password.size() + created.server_nonce.size()));
    plain.raw(password);
    plain.raw(created.server_nonce);
    auto enc = encrypt_for_certificate(**cert, token_policy, plain.bytes());
    wipe(plain.bytes());
    wipe(password);
    if (!enc) return std::unexpected(enc.error());
    w.bytestring(std::span<const std::uint8_t>(enc->first));
    w.string(std::string_view(enc->second));
  }
  e.body = w.take();
  return e;
}

asio::awaitable<Result<void>> activate_session(UaChannel& channel, const CreatedSession& created,
                                               const Identity& identity, const std::optional<UserTokenPolicy>& policy,
                                               const ChannelPolicy& channel_policy) {
  const SecureChannel* sec = channel.security();
  // Built before the request is begun, so a password that cannot be encrypted ends the call with
  // nothing sent.
  auto token = write_identity_token(identity, policy, created, channel_policy, sec);
  if (!token) co_return std::unexpected(token.error());
  Writer w;
  write_request_header(w, created.authentication_token, 2, 10000);
  if (sec) {
    // The mirror of the check in create_session: the client signs the server certificate followed
    // by the server nonce, in that order.
    core::Bytes data = sec->server_certificate();
    data.insert(data.end(), created.server_nonce.begin(), created.server_nonce.end());
    auto sig = sec->asym_sign(data);
    if (!sig) co_return std::unexpected(sig.error());
    w.string(std::string_view(sig->first));
    w.bytestring(std::span<const std::uint8_t>(sig->second));
  } else {
    w.null_string();  // client signature algorithm
    w.null_string();  // client signature
  }
  w.i32(0);  // client software certificates
  w.i32(0);  // locale ids
  w.extension_object(*token);
  w.null_string();
  w.null_string();
  auto body = co_await channel.send_service(encoding_id::ActivateSessionRequest, w.bytes());
  if (!body) co_return std::unexpected(body.error());
  auto r = open_response(*body, encoding_id::ActivateSessionResponse);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<Session>> establish_session(UaChannel& channel, const Identity& identity,
                                                   std::string_view session_name, const ChannelPolicy& channel_policy) {
  auto created = co_await create_session(channel, session_name);
  if (!created) co_return std::unexpected(created.error());
  auto policy = pick_user_token_policy(created->endpoints, identity, channel_policy);
  auto activated = co_await activate_session(channel, *created, identity, policy, channel_policy);
  if (!activated) {
    // The server keeps a created session until it times out; free it now.
    if (channel.is_ok()) co_await close_session(channel, created->authentication_token);
    co_return std::unexpected(activated.error());
  }
  // Only the ids are kept; the nonces, certificate and endpoints served the handshake and go with
  // created.
  Session session;
  session.session_id = created->session_id;
  session.authentication_token = created->authentication_token;
  co_return session;
}

asio::awaitable<Result<std::vector<EndpointDescription>>> get_endpoints(UaChannel& channel) {
  Writer w;
  write_request_header(w, NodeId{}, 3, 10000);
  w.string(std::string_view(channel.endpoint_url()));
  w.i32(0);  // locale ids
  w.i32(0);  // profile URIs
  auto body = co_await channel.send_service(encoding_id::GetEndpointsRequest, w.bytes());
  if (!body) co_return std::unexpected(body.error());
  auto r = open_response(*body, encoding_id::GetEndpointsResponse);
  if (!r) co_return std::unexpected(r.error());
  // The list is decoded inside guarded so that a malformed one comes back as an error result.
  auto endpoints = guarded([&] { return read_endpoints(*r); });
  if (!endpoints) co_return std::unexpected(endpoints.error());
  co_return std::move(*endpoints);
}

asio::awaitable<void> close_session(UaChannel& channel, const NodeId& authentication_token) {
  Writer w;
  write_request_header(w, authentication_token, 0, 10000);
  // Asks the server to delete the session's subscriptions along with it.
  w.boolean(true);
  (void)co_await channel.send_service(encoding_id::CloseSessionRequest, w.bytes());
}

}  // namespace korvidane::io::opcua
