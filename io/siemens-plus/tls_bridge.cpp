/*
 * Runs a TLS 1.3 client over an asynchronous link by keeping OpenSSL away from the socket: it
 * reads and writes two memory BIOs. pump() moves bytes from the link into the input BIO, and
 * write_records() moves finished records from the output BIO to the link. handshake() comes first
 * and uses both. Afterwards write_plain() only queues records, so write_records() must follow, and
 * read_plain() returning 0 asks for another pump().
 */
#include "io/siemens-plus/tls_bridge.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace korvidane::io::siemens_plus {

namespace asio = boost::asio;

namespace {

// The first queued OpenSSL error (the cause; later ones add context), or `fallback`.
std::string openssl_text(const char* fallback) {
  // Takes the oldest error and clears the rest, so that they cannot distort a later
  // SSL_get_error().
  unsigned long first = ERR_get_error();
  if (first == 0) return fallback;
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  ERR_clear_error();
  return text;
}

constexpr std::size_t kLinkReadSize = 16384;
constexpr int kChunksPerWrite = 64;
constexpr std::size_t kChunkSize = 16384;

}  // namespace

std::expected<std::unique_ptr<TlsBridge>, S7pError> TlsBridge::create(core::CommPtr link, Bytes already_read) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return std::unexpected(S7pError::tls(openssl_text("cannot create the TLS context")));
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // No authority vouches for a controller's certificate; the caller pins it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (ssl == nullptr || in == nullptr || out == nullptr) {
    if (ssl) SSL_free(ssl);
    if (in) BIO_free(in);
    if (out) BIO_free(out);
    SSL_CTX_free(ctx);
    return std::unexpected(S7pError::tls(openssl_text("cannot create the TLS session")));
  }
  // An empty input BIO means "wait for more", not end of stream.
  BIO_set_mem_eof_return(in, -1);
  // From here the SSL object owns both BIOs, so in_ and out_ are borrowed and the destructor does
  // not free them. Before this call each BIO has to be freed by hand.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_set_tlsext_host_name(ssl, kTlsServerName);
  // These bytes left the link before the bridge existed, so they must enter ahead of anything
  // pump() reads.
  if (!already_read.empty()) BIO_write(in, already_read.data(), static_cast<int>(already_read.size()));
  return std::unique_ptr<TlsBridge>(new TlsBridge(std::move(link), ctx, ssl, in, out));
}

TlsBridge::TlsBridge(core::CommPtr link, SSL_CTX* ctx, SSL* ssl, BIO* in, BIO* out)
    : link_(std::move(link)), ctx_(ctx), ssl_(ssl), in_(in), out_(out) {}

TlsBridge::~TlsBridge() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

// Gathers up to 64 chunks of 16384 bytes, 1 MiB, into one link write and repeats until the BIO is
// empty. 100000 pending bytes make seven chunks but one write.
asio::awaitable<std::expected<void, S7pError>> TlsBridge::write_records() {
  Bytes chunk(kChunkSize);
  while (BIO_ctrl_pending(out_) > 0) {
    Bytes batch;
    for (int i = 0; i < kChunksPerWrite && BIO_ctrl_pending(out_) > 0; ++i) {
      const int n = BIO_read(out_, chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0) break;
      batch.insert(batch.end(), chunk.begin(), chunk.begin() + n);
    }
    if (batch.empty()) break;
    auto w = co_await link_->write(batch);
    if (!w) co_return std::unexpected(S7pError::comm(w.error()));
  }
  co_return std::expected<void, S7pError>{};
}

// One link read may end in the middle of a record; OpenSSL keeps the part and asks for more.
asio::awaitable<std::expected<void, S7pError>> TlsBridge::pump() {
  Bytes buffer(kLinkReadSize);
  auto n = co_await link_->read(buffer);
  if (!n) co_return std::unexpected(S7pError::comm(n.error()));
  if (*n == 0) co_return std::unexpected(S7pError::connection_closed());
  if (BIO_write(in_, buffer.data(), static_cast<int>(*n)) != static_cast<int>(*n))
    co_return std::unexpected(fail(openssl_text("cannot take in the received records")));
  co_return std::expected<void, S7pError>{};
}

asio::awaitable<std::expected<void, S7pError>> TlsBridge::handshake() {
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      // The client's Finished is still in the output BIO.
      co_return co_await write_records();
    }
    const int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      // Taken before the await, because the error queue belongs to the thread and other work may
      // change it meanwhile.
      std::string text = openssl_text("handshake failed");
      // Let the server learn why (the alert OpenSSL queued), then give up.
      co_await write_records();
      co_return std::unexpected(fail(std::move(text)));
    }
    // Sent before waiting: the server cannot answer a message that is still in the output BIO.
    if (auto w = co_await write_records(); !w) co_return w;
    if (e == SSL_ERROR_WANT_READ) {
      if (auto p = co_await pump(); !p) co_return p;
    }
  }
}

std::expected<void, S7pError> TlsBridge::write_plain(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ERR_clear_error();
    std::size_t written = 0;
    const int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (r == 1) {
      // Without this check, a success that wrote nothing would loop forever.
      if (written == 0) return std::unexpected(fail("failed to write whole buffer"));
      data = data.subspan(written);
      continue;
    }
    return std::unexpected(fail(openssl_text("cannot write to the TLS session")));
  }
  return {};
}

// Returns 0 when no plaintext is ready, which also happens when the input held only a partial
// record or a TLS message without data. The peer's orderly close is reported as a closed
// connection, not as a TLS error.
std::expected<std::size_t, S7pError> TlsBridge::read_plain(std::span<std::uint8_t> buffer) {
  ERR_clear_error();
  std::size_t got = 0;
  if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got) == 1) return got;
  switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return 0;
    case SSL_ERROR_ZERO_RETURN: return std::unexpected(S7pError::connection_closed());
    default: break;
  }
  return std::unexpected(fail(openssl_text("cannot read from the TLS session")));
}

// Closes the link as well, since a broken TLS session cannot be resumed on it.
S7pError TlsBridge::fail(std::string text) {
  link_->close();
  return S7pError::tls(std::move(text));
}

std::optional<Bytes> TlsBridge::peer_certificate() const {
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509 allocates the DER buffer itself, hence the OPENSSL_free below.
  const int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) return std::nullopt;
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace korvidane::io::siemens_plus
