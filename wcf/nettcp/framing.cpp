/*
 * Builds, sends and reads the framing records that carry binary XML documents over a NetTcpLink. A
 * connection starts with exchange_preamble, which has to succeed before envelopes are written or
 * read, and write_end_record closes the sending side. Incoming envelopes go through
 * read_binary_session_payload, which moves their strings into the SessionDictionary and leaves the
 * document. That dictionary belongs to one connection and grows with each envelope, so they must
 * be read in order. Failures come back as WcfError values, and link errors are passed on
 * unchanged.
 */
#include "wcf/nettcp/framing.hpp"

#include <fmt/core.h>

#include "core/wire.hpp"
#include "wcf/nettcp/utf.hpp"

namespace korvidane::wcf {

namespace asio = boost::asio;

void append_record_size(std::vector<std::uint8_t>& out, std::uint32_t value) { core::WireWriter(out).varint(value); }

// The order of the records is fixed: version, mode, via, encoding, end. The via is preceded by its
// length in bytes, not characters.
std::vector<std::uint8_t> preamble_bytes(std::string_view via) {
  std::vector<std::uint8_t> out;
  core::WireWriter w(out);
  w.u8(record::Version);
  w.u8(kFramingMajor);
  w.u8(kFramingMinor);
  w.u8(record::Mode);
  w.u8(kModeDuplex);
  w.u8(record::Via);
  w.varint(via.size());
  w.chars(via);
  w.u8(record::KnownEncoding);
  w.u8(kEncodingBinarySession);
  w.u8(record::PreambleEnd);
  return out;
}

std::vector<std::uint8_t> sized_envelope_bytes(std::span<const std::uint8_t> document) {
  std::vector<std::uint8_t> out;
  // Seven is the most that framing adds: one byte of record type, up to five of size and one of
  // session header.
  out.reserve(document.size() + 7);
  core::WireWriter w(out);
  w.u8(record::SizedEnvelope);
  // The size covers the session header byte as well, so a 200-byte document is announced as 201.
  w.varint(document.size() + 1);
  w.u8(0x00);  // the binary-session header: no new dictionary strings
  w.bytes(document);
  return out;
}

asio::awaitable<std::expected<std::uint32_t, WcfError>> read_record_size(NetTcpLink& link) {
  std::uint32_t value = 0;
  // Five groups of 7 bits are enough for a 32-bit value; a fifth byte that still asks for more is
  // an error.
  for (int i = 0; i < 5; ++i) {
    auto b = co_await link.read_byte();
    if (!b) co_return std::unexpected(b.error());
    // The low group comes first: AC 02 gives 0x2C, then 2 << 7, together 44 + 256 = 300.
    value |= static_cast<std::uint32_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) co_return value;
  }
  co_return std::unexpected(WcfError::framing("Invalid 7-bit encoded int"));
}

asio::awaitable<std::expected<void, WcfError>> exchange_preamble(NetTcpLink& link, std::string_view via) {
  // Sent in one write; the records and their order are what matters on the wire.
  const auto bytes = preamble_bytes(via);
  if (auto w = co_await link.write(bytes); !w) co_return std::unexpected(w.error());
  auto b = co_await link.read_byte();
  if (!b) co_return std::unexpected(b.error());
  if (*b == record::PreambleAck) co_return std::expected<void, WcfError>{};
  if (*b == record::Fault) {
    // A fault record is a size and that many bytes of UTF-8. Even when it is read in full the
    // result is an error, now carrying the server's text.
    auto n = co_await read_record_size(link);
    if (!n) co_return std::unexpected(n.error());
    // A fault text is a short address; refuse to buffer anything huge for it.
    if (*n > 64 * 1024) co_return std::unexpected(WcfError::framing(fmt::format("Fault record too large: {}", *n)));
    std::vector<std::uint8_t> text(*n);
    if (auto r = co_await link.read_exact(text); !r) co_return std::unexpected(r.error());
    auto s = strict_utf8(text);
    if (!s) co_return std::unexpected(WcfError::framing("Invalid UTF8 string: " + s.error()));
    co_return std::unexpected(WcfError::framing("Server returned framing fault: " + *s));
  }
  co_return std::unexpected(
      WcfError::framing(fmt::format("Expected PreambleAck (0x0B) or Fault (0x08), got 0x{:02X}", *b)));
}

asio::awaitable<std::expected<void, WcfError>> write_sized_envelope(NetTcpLink& link,
                                                                    std::span<const std::uint8_t> document) {
  // The temporary record lives until the co_await expression ends, so its bytes last through the
  // write.
  co_return co_await link.write(sized_envelope_bytes(document));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, WcfError>> read_sized_envelope(NetTcpLink& link,
                                                                                        SessionDictionary& dict) {
  auto t = co_await link.read_byte();
  if (!t) co_return std::unexpected(t.error());
  if (*t != record::SizedEnvelope)
    co_return std::unexpected(WcfError::framing(fmt::format("Expected SizedEnvelope (0x06), got 0x{:02X}", *t)));
  auto n = co_await read_record_size(link);
  if (!n) co_return std::unexpected(n.error());
  // The peer chooses the size, so it is checked before the buffer is allocated.
  if (*n > kMaxRecordSize)
    co_return std::unexpected(
        WcfError::framing(fmt::format("SizedEnvelope of {} bytes exceeds the limit of {}", *n, kMaxRecordSize)));
  std::vector<std::uint8_t> payload(*n);
  if (auto r = co_await link.read_exact(payload); !r) co_return std::unexpected(r.error());
  co_return read_binary_session_payload(std::move(payload), dict);
}

asio::awaitable<std::expected<void, WcfError>> write_end_record(NetTcpLink& link) {
  const std::uint8_t end = record::End;
  // The byte is a local of the coroutine, so it outlives the suspended write.
  co_return co_await link.write(std::span<const std::uint8_t>(&end, 1));
}

namespace {

// The session header's multi-byte integers.
std::expected<std::uint32_t, WcfError> header_mbint(core::WireReader& in) {
  const auto value = in.varint(5);
  if (in.ok()) return static_cast<std::uint32_t>(value);
  // Tells a number that runs past five bytes from a payload that ends in the middle of one.
  if (in.error()->over_cap) return std::unexpected(WcfError::framing("mbint overflow in session header"));
  return std::unexpected(WcfError::framing("Truncated mbint in session header"));
}

}  // namespace

// The payload is the size of the strings' part, then strings each with its own length, then the
// document. For 03 02 61 62 and a document, the part ends at offset 4, "ab" is added to the
// dictionary and four bytes are dropped. A first byte of 00 means no strings.
std::expected<std::vector<std::uint8_t>, WcfError> read_binary_session_payload(std::vector<std::uint8_t> p,
                                                                               SessionDictionary& dict) {
  const std::size_t n = p.size();
  if (n == 0) return std::unexpected(WcfError::framing("Empty binary-session payload"));
  core::WireReader in(p);
  auto d = header_mbint(in);
  if (!d) return std::unexpected(d.error());
  // Counted from the start of the payload, so it includes the bytes of the size field itself.
  const std::size_t end = in.position() + *d;
  if (end > n)
    return std::unexpected(
        WcfError::framing(fmt::format("Binary-session header too large: dict_size={}, buf_len={}", *d, n)));
  while (in.position() < end) {
    auto len = header_mbint(in);
    if (!len) return std::unexpected(len.error());
    // An entry ends within the strings' part: the document starts right after it.
    if (in.position() > end || *len > end - in.position())
      return std::unexpected(WcfError::framing("Session dict entry truncated"));
    auto s = strict_utf8(in.bytes(*len));
    if (!s) return std::unexpected(WcfError::framing("Session dict UTF-8 error: " + s.error()));
    // Strings added before a later entry fails stay in the dictionary.
    if (!dict.add(std::move(*s))) return std::unexpected(WcfError::framing("Session dictionary exceeds its limits"));
  }
  // Done last, since the reader works on these same bytes. If the strings fill the payload, the
  // returned document is empty.
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(end));
  return p;
}

}  // namespace korvidane::wcf
