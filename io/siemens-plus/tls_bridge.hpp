#pragma once
// TLS 1.3 carried straight on the open link: OpenSSL works on two memory BIOs,
// and the bridge moves its records between them and the link.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "io/siemens-plus/buffer.hpp"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;
using BIO = struct bio_st;

namespace korvidane::io::siemens_plus {

// The server name sent to every controller; they do not tell one another
// apart by it.
inline constexpr const char* kTlsServerName = "s7plus.plc";

class TlsBridge {
 public:
  // A TLS 1.3 client without a client certificate. The server's certificate
  // chain is not checked against any authority (controllers carry their own
  // self-made certificates; the caller pins them instead), but the handshake
  // signature is checked against it as always. `already_read`: link bytes
  // that came in ahead of the first TLS record.
  static std::expected<std::unique_ptr<TlsBridge>, S7pError> create(core::CommPtr link, Bytes already_read = {});
  ~TlsBridge();
  TlsBridge(const TlsBridge&) = delete;
  TlsBridge& operator=(const TlsBridge&) = delete;

  // Runs the handshake to its end.
  boost::asio::awaitable<std::expected<void, S7pError>> handshake();
  // Moves every record OpenSSL has ready onto the link.
  boost::asio::awaitable<std::expected<void, S7pError>> write_records();
  // One link read into OpenSSL.
  boost::asio::awaitable<std::expected<void, S7pError>> pump();

  // Hands `data` to the TLS session as application data (records follow with
  // write_records).
  std::expected<void, S7pError> write_plain(std::span<const std::uint8_t> data);
  // Plaintext the session holds, at most buffer.size() bytes; 0 when it holds
  // none yet (pump and try again). A close by the peer is ConnectionClosed.
  std::expected<std::size_t, S7pError> read_plain(std::span<std::uint8_t> buffer);

  // The DER bytes of the server's certificate, once the handshake is done.
  std::optional<Bytes> peer_certificate() const;

  core::Comm& link() { return *link_; }
  const core::Comm& link() const { return *link_; }

 private:
  TlsBridge(core::CommPtr link, SSL_CTX* ctx, SSL* ssl, BIO* in, BIO* out);

  // A TLS session that failed once (a damaged, oversized or replayed record)
  // refuses everything after; the link is closed with it, so that the owner
  // opens a new one instead of failing every later request on this one.
  S7pError fail(std::string text);

  core::CommPtr link_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;   // link → OpenSSL (owned by ssl_)
  BIO* out_;  // OpenSSL → link (owned by ssl_)
};

}  // namespace korvidane::io::siemens_plus
