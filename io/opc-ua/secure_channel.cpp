/*
 * Protects the chunks of one OPC UA channel and opens those the server sends back. A channel
 * starts in build, which fixes the algorithm suite, the server key and a first client nonce. The
 * OPN methods then carry the key exchange under RSA, and derive_keys turns the two nonces into one
 * key set per direction. From there protect_msg works with the client keys and unprotect_msg with
 * the server keys. A renewal takes the same path: new nonce, OPN, derive_keys. Received frames
 * come in without their first 8 bytes, which are rebuilt because the signature covers them.
 */
#include "io/opc-ua/secure_channel.hpp"

#include <fmt/format.h>

namespace korvidane::io::opcua {

namespace {

// With a three-letter type this makes the 8 bytes that open a chunk. The size counts the whole
// chunk, these bytes included, and must be final here, since the header is signed as written.
void put_header(Writer& w, std::string_view type, char chunk, std::uint32_t size) {
  for (char c : type) w.u8(static_cast<std::uint8_t>(c));
  w.u8(static_cast<std::uint8_t>(chunk));
  w.u32(size);
}

}  // namespace

// Key bytes are cleared before their memory is released. Declaring the moves leaves the struct
// without copy operations, so a key set cannot be duplicated by accident.
SymmetricKeys::~SymmetricKeys() {
  wipe(signing_key);
  wipe(encrypting_key);
  wipe(iv);
}

SymmetricKeys p_sha256(std::size_t signing_length, std::size_t encrypting_length, std::size_t block_size,
                       std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed) {
  // One output stream is cut by position, so the order of the cuts is part of what both sides must
  // agree on. Lengths 32, 32 and 16 give 80 bytes: 0 to 31 sign, 32 to 63 encrypt, 64 to 79 are
  // the vector.
  core::Bytes all = p_sha256_bytes(secret, seed, signing_length + encrypting_length + block_size);
  SymmetricKeys k;
  auto at = all.begin();
  k.signing_key.assign(at, at + static_cast<std::ptrdiff_t>(signing_length));
  at += static_cast<std::ptrdiff_t>(signing_length);
  k.encrypting_key.assign(at, at + static_cast<std::ptrdiff_t>(encrypting_length));
  at += static_cast<std::ptrdiff_t>(encrypting_length);
  k.iv.assign(at, at + static_cast<std::ptrdiff_t>(block_size));
  // This buffer still holds all three parts, while k has its own copies.
  wipe(all);
  return k;
}

Result<std::span<const std::uint8_t>> check_padding(std::span<const std::uint8_t> plain) {
  std::size_t t = plain.size();
  // Even an empty body leaves 9 bytes: the sequence header and the size byte.
  if (t <= 8) return std::unexpected(OpcUaError::protocol("secured body too short"));
  std::uint8_t p = plain.back();
  if (p >= t) return std::unexpected(OpcUaError::protocol("invalid padding size"));
  // The last byte holds the padding size p, and p bytes of the same value stand before it. For 24
  // bytes ending in 10 the padding starts at index 13, and the body is the 5 bytes from 8 to 12.
  // The check above keeps this subtraction from wrapping.
  std::size_t e = t - 1 - p;
  if (e < 8) return std::unexpected(OpcUaError::protocol("padding overran body"));
  // Differences are collected over the whole padding without an early exit, so the loop length
  // does not depend on where a wrong byte sits.
  std::uint8_t bad = 0;
  for (std::size_t i = e; i < t; ++i) bad |= static_cast<std::uint8_t>(plain[i] ^ p);
  if (bad != 0) return std::unexpected(OpcUaError::protocol("invalid padding bytes"));
  return plain.subspan(8, e - 8);
}

// The constructor is private, so a channel is handed out only after each step here has succeeded.
// The client must not be null, because later methods dereference it. SecurityPolicy::None does not
// come back as an error: policy_suite throws for it.
Result<std::unique_ptr<SecureChannel>> SecureChannel::build(SecurityPolicy policy, SecurityMode mode,
                                                            std::shared_ptr<const ClientCertificate> client,
                                                            std::span<const std::uint8_t> server_certificate) {
  std::unique_ptr<SecureChannel> s(new SecureChannel());
  s->policy_ = policy;
  s->mode_ = mode;
  s->suite_ = &policy_suite(policy);
  s->client_ = std::move(client);
  auto leaf = leaf_certificate(server_certificate);
  if (!leaf) return std::unexpected(leaf.error());
  // The key is read before the leaf is moved into the member, and the thumbprint is taken from the
  // member after that move.
  auto key = certificate_public_key(*leaf);
  if (!key) return std::unexpected(OpcUaError::other(key.error()));
  s->server_key_ = std::move(*key);
  s->server_certificate_ = std::move(*leaf);
  s->thumbprint_ = sha1(s->server_certificate_);
  if (auto n = s->new_client_nonce(); !n) return std::unexpected(n.error());
  return s;
}

// The old nonce is replaced only once new random bytes are there, so a failure keeps it.
// derive_keys uses whatever nonce is stored, so do not call this between sending an OPN request
// and deriving keys from its answer.
Result<void> SecureChannel::new_client_nonce() {
  auto nonce = random_bytes(suite_->nonce_length);
  if (!nonce) return std::unexpected(nonce.error());
  wipe(client_nonce_);
  client_nonce_ = std::move(*nonce);
  return {};
}

Result<core::Bytes> SecureChannel::protect_opn(std::uint32_t channel_id, std::uint32_t sequence_number,
                                         std::uint32_t request_id, std::span<const std::uint8_t> body) const {
  Writer security;
  security.string(policy_uri(policy_));
  security.bytestring(std::span<const std::uint8_t>(client_->der));
  security.bytestring(std::span<const std::uint8_t>(thumbprint_));
  const std::size_t h = security.bytes().size();
  const std::size_t k = rsa_size(server_key_.get());
  const std::size_t s = rsa_size(client_->key.get());
  // OAEP takes two hashes and two bytes from each RSA block: 2 * 32 + 2 = 66 with SHA-256, 2 * 20
  // + 2 = 42 with SHA-1.
  const std::size_t overhead = suite_->oaep_sha256 ? 66 : 42;
  if (k <= overhead)
    return std::unexpected(OpcUaError::other(fmt::format("RSA encrypt: server key of {} bytes is too small", k)));
  const std::size_t b = k - overhead;
  const std::size_t l = 8 + body.size();
  // With a server key above 256 bytes the padding can exceed 255, so its size needs a second byte.
  const std::size_t x = k > 256 ? 1 : 0;
  // Fills the text, signature included, up to whole blocks of b bytes. With 256-byte keys and
  // SHA-1 OAEP, b is 214; a body of 132 gives l = 140, and 140 + 0 + 256 + 1 = 397 leaves 183, so
  // p = 31 and n = 428 / 214 = 2.
  const std::size_t p = (b - (l + x + s + 1) % b) % b;
  const std::size_t n = (l + 1 + p + x + s) / b;
  Writer w;
  // The final size is computed before encryption because the signature covers it: 12 bytes of
  // header and channel id, the clear security header, and n cipher blocks of k bytes.
  put_header(w, "OPN", 'F', static_cast<std::uint32_t>(12 + h + n * k));
  w.u32(channel_id);
  w.raw(security.bytes());
  w.u32(sequence_number);
  w.u32(request_id);
  w.raw(body);
  w.u8(static_cast<std::uint8_t>(p & 0xFF));
  w.bytes().insert(w.bytes().end(), p, static_cast<std::uint8_t>(p & 0xFF));
  if (x) w.u8(static_cast<std::uint8_t>(p >> 8));
  auto sig = rsa_sign(client_->key.get(), suite_->pss, w.bytes());
  if (!sig) return std::unexpected(sig.error());
  // The signature covers everything from the first byte, but encryption starts at the sequence
  // header. The 12 + h bytes before it stay readable and are put back in front below.
  core::Bytes plain(w.bytes().begin() + static_cast<std::ptrdiff_t>(12 + h), w.bytes().end());
  plain.insert(plain.end(), sig->begin(), sig->end());
  auto encrypted = rsa_encrypt_chunks(server_key_.get(), suite_->oaep_sha256, plain);
  wipe(plain);
  if (!encrypted) return std::unexpected(encrypted.error());
  core::Bytes out(w.bytes().begin(), w.bytes().begin() + static_cast<std::ptrdiff_t>(12 + h));
  out.insert(out.end(), encrypted->begin(), encrypted->end());
  return out;
}

Result<Chunk> SecureChannel::unprotect_opn(char chunk_type, std::span<const std::uint8_t> fb) const {
  auto head = guarded([&] {
    Reader r(fb);
    (void)r.u32();
    auto uri = r.string();
    (void)r.bytestring();
    auto thumb = r.bytestring();
    return std::make_tuple(r.position(), uri.value_or(""), thumb);
  });
  if (!head) return std::unexpected(head.error());
  auto& [pos, uri, thumb] = *head;
  if (uri != policy_uri(policy_))
    return std::unexpected(OpcUaError::protocol(fmt::format("OPN response uses security policy {}", uri)));
  if (thumb && *thumb != sha1(client_->der))
    return std::unexpected(OpcUaError::protocol("OPN response is encrypted for another client certificate"));
  auto plain = rsa_decrypt_blocks(client_->key.get(), suite_->oaep_sha256, fb.subspan(pos));
  if (!plain) return std::unexpected(plain.error());
  const std::size_t k = rsa_size(server_key_.get());
  // The signature is as long as the server's key, and the sequence header must precede it. Without
  // this test the size of t would wrap.
  if (plain->size() < k + 8) {
    wipe(*plain);
    return std::unexpected(OpcUaError::protocol("OPN response too short"));
  }
  std::span<const std::uint8_t> t(plain->data(), plain->size() - k);
  Writer signed_bytes;
  // The header must match the one the server signed, so its size is the frame body plus the 8
  // bytes already removed.
  put_header(signed_bytes, "OPN", chunk_type, static_cast<std::uint32_t>(fb.size() + 8));
  signed_bytes.raw(fb.subspan(0, pos));
  signed_bytes.raw(t);
  bool ok = rsa_verify(server_key_.get(), suite_->pss, signed_bytes.bytes(),
                       std::span<const std::uint8_t>(*plain).subspan(plain->size() - k));
  wipe(signed_bytes.bytes());
  if (!ok) {
    wipe(*plain);
    return std::unexpected(OpcUaError::protocol("OPN response signature invalid"));
  }
  auto body = check_padding(t);
  if (!body) {
    wipe(*plain);
    return std::unexpected(body.error());
  }
  Chunk c;
  c.sequence_number = core::WireReader(t).u32le_at(0);
  c.request_id = core::WireReader(t).u32le_at(4);
  // body and t are views into plain, so everything is copied out before the wipe.
  c.body.assign(body->begin(), body->end());
  wipe(*plain);
  return c;
}

void SecureChannel::derive_keys(std::uint32_t token_id, std::span<const std::uint8_t> server_nonce) {
  TokenKeys keys;
  keys.token_id = token_id;
  // Each direction takes the other side's nonce as secret and its own as seed; the server's keys
  // swap the two. Exchanging them would leave each side unable to open the other's chunks.
  keys.client = p_sha256(suite_->signing_key_length, suite_->encrypting_key_length, suite_->block_size, server_nonce,
                         client_nonce_);
  keys.server = p_sha256(suite_->signing_key_length, suite_->encrypting_key_length, suite_->block_size, client_nonce_,
                         server_nonce);
  // The outgoing keys are saved before current_ is overwritten. Whatever previous_ held is
  // dropped, so at most two tokens can be opened at a time.
  previous_ = std::move(current_);
  current_ = std::move(keys);
}

Result<core::Bytes> SecureChannel::protect_msg(std::string_view type, std::uint32_t channel_id, std::uint32_t token_id,
                                         std::uint32_t sequence_number, std::uint32_t request_id,
                                         std::span<const std::uint8_t> body) const {
  if (!current_) return std::unexpected(OpcUaError::other("symmetric keys not derived"));
  if (mode_ == SecurityMode::None) return std::unexpected(OpcUaError::other("SecurityMode::None in secure context"));
  // The token id is written as the caller gave it, but the keys are those of current_, so the
  // caller must pass the token of the latest derive_keys.
  const SymmetricKeys& keys = current_->client;
  const std::size_t l = 8 + body.size();
  Writer w;
  if (mode_ == SecurityMode::Sign) {
    // The 56 bytes are header 8, channel id 4, token id 4, sequence header 8 and HMAC 32.
    put_header(w, type, 'F', static_cast<std::uint32_t>(body.size() + 56));
    w.u32(channel_id);
    w.u32(token_id);
    w.u32(sequence_number);
    w.u32(request_id);
    w.raw(body);
    w.raw(hmac_sha256_sign(keys.signing_key, w.bytes()));
    return w.take();
  }
  // The padding is q + 1 bytes of value q, 1 to 16 in all. A body of 100 gives l = 108, q = 3 and
  // four bytes of 3, so the chunk is 108 - 12 + 64 = 160. A body of 104 fills its blocks exactly
  // and gets a whole block of 15s.
  const std::size_t q = 15 - l % 16;
  put_header(w, type, 'F', static_cast<std::uint32_t>(l - l % 16 + 64));
  w.u32(channel_id);
  w.u32(token_id);
  w.u32(sequence_number);
  w.u32(request_id);
  w.raw(body);
  w.bytes().insert(w.bytes().end(), q + 1, static_cast<std::uint8_t>(q));
  w.raw(hmac_sha256_sign(keys.signing_key, w.bytes()));
  auto encrypted = aes_cbc(true, keys.encrypting_key, keys.iv, std::span<const std::uint8_t>(w.bytes()).subspan(16));
  if (!encrypted) return std::unexpected(encrypted.error());
  core::Bytes out(w.bytes().begin(), w.bytes().begin() + 16);
  out.insert(out.end(), encrypted->begin(), encrypted->end());
  return out;
}

// Signed: header, sequence header, body and the 32-byte HMAC. Encrypted: the
// 16 bytes in clear, then sequence header, body, at least one padding byte up
// to a whole AES block, and the HMAC.
std::size_t SecureChannel::msg_frame_size(std::size_t body) const {
  if (mode_ == SecurityMode::Sign) return body + 56;
  const std::size_t l = 8 + body;
  return l - l % 16 + 64;
}

std::size_t SecureChannel::max_msg_body(std::size_t frame_limit) const {
  // This also keeps the subtractions below from wrapping.
  if (frame_limit < 72) return 0;
  if (mode_ == SecurityMode::Sign) return frame_limit - 56;
  // The best body leaves room for just the size byte in its last block. A limit of 8192 gives
  // blocks = 8128 and a body of 8135, whose chunk is exactly 8192; one byte more makes 8208.
  const std::size_t blocks = (frame_limit - 64) / 16 * 16;
  return blocks + 15 - 8;
}

Result<Chunk> SecureChannel::unprotect_msg(char chunk_type, std::span<const std::uint8_t> fb) {
  if (!current_) return std::unexpected(OpcUaError::other("symmetric keys not derived"));
  const std::size_t m = fb.size();
  if (m < 8) return std::unexpected(OpcUaError::protocol("MSG chunk too short"));
  if (mode_ == SecurityMode::None) return std::unexpected(OpcUaError::other("SecurityMode::None in secure context"));
  std::uint32_t token = core::WireReader(fb).u32le_at(4);
  // Points into one of the two optionals, so neither may change while it is in use. The old keys
  // are dropped only at the end, after a chunk under the new token has passed its signature check.
  const TokenKeys* keys = nullptr;
  if (token == current_->token_id)
    keys = &*current_;
  else if (previous_ && token == previous_->token_id)
    keys = &*previous_;
  else
    return std::unexpected(OpcUaError::protocol(fmt::format("MSG chunk under unknown token {}", token)));
  Writer header;
  put_header(header, "MSG", chunk_type, static_cast<std::uint32_t>(m + 8));
  Chunk c;
  if (mode_ == SecurityMode::Sign) {
    // The least is 16 bytes of ids and sequence header plus the 32-byte HMAC, which leaves an
    // empty body.
    if (m < 48) return std::unexpected(OpcUaError::protocol("signed MSG chunk too short"));
    header.raw(fb.subspan(0, m - 32));
    if (!hmac_sha256_verify(keys->server.signing_key, header.bytes(), fb.subspan(m - 32)))
      return std::unexpected(OpcUaError::protocol("MSG signature invalid"));
    c.sequence_number = core::WireReader(fb).u32le_at(8);
    c.request_id = core::WireReader(fb).u32le_at(12);
    c.body.assign(fb.begin() + 16, fb.end() - 32);
  } else {
    auto plain = aes_cbc(false, keys->server.encrypting_key, keys->server.iv, fb.subspan(8));
    if (!plain) return std::unexpected(plain.error());
    // The least is 8 bytes of sequence header, one padding byte and the 32-byte HMAC.
    if (plain->size() < 41) return std::unexpected(OpcUaError::protocol("encrypted MSG chunk too short"));
    std::span<const std::uint8_t> t(plain->data(), plain->size() - 32);
    header.raw(fb.subspan(0, 8));
    header.raw(t);
    // The HMAC covers the decrypted text, padding included, and is checked before the padding is
    // looked at.
    if (!hmac_sha256_verify(keys->server.signing_key, header.bytes(),
                            std::span<const std::uint8_t>(*plain).subspan(plain->size() - 32)))
      return std::unexpected(OpcUaError::protocol("MSG signature invalid"));
    auto body = check_padding(t);
    if (!body) return std::unexpected(body.error());
    c.sequence_number = core::WireReader(t).u32le_at(0);
    c.request_id = core::WireReader(t).u32le_at(4);
    c.body.assign(body->begin(), body->end());
  }
  // The server has switched to the new token: the old keys are done.
  if (keys == &*current_ && previous_) previous_.reset();
  return c;
}

Result<std::pair<std::string, core::Bytes>> SecureChannel::asym_sign(std::span<const std::uint8_t> data) const {
  auto sig = rsa_sign(client_->key.get(), suite_->pss, data);
  if (!sig) return std::unexpected(sig.error());
  return std::make_pair(std::string(suite_->asymmetric_signature_uri), std::move(*sig));
}

bool SecureChannel::verify_server(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const {
  return rsa_verify(server_key_.get(), suite_->pss, data, signature);
}

// The pair has the cipher text first, whereas asym_sign puts the URI first.
Result<std::pair<core::Bytes, std::string>> SecureChannel::encrypt_for_server(std::span<const std::uint8_t> data) const {
  auto ct = rsa_encrypt_chunks(server_key_.get(), suite_->oaep_sha256, data);
  if (!ct) return std::unexpected(ct.error());
  return std::make_pair(std::move(*ct), std::string(suite_->asymmetric_encryption_uri));
}

}  // namespace korvidane::io::opcua
