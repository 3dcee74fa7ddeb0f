/*
 * Carries S7 messages over raw Ethernet by building and parsing class 4 TPDUs inside LLC frames
 * and running a numbered, acknowledged exchange over a datagram transport. An outgoing request is
 * encoded as one DT, wrapped by llc_encode and sent to the configured MAC address; incoming frames
 * pass through sender check, llc_decode and Tp4Pdu::decode before the connection logic sees them.
 * connect must succeed before tp4_exchange, because it stores the peer's reference that later
 * TPDUs are addressed to. The send and receive numbers live in the link and advance across
 * exchanges, so exchanges must run one after another.
 */
#include "io/siemens/tp4.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/session_config.hpp"
#include "io/siemens/settings.hpp"

namespace korvidane::io::siemens {

namespace asio = boost::asio;

namespace {

// Gives -1 for a character that is no hexadecimal digit; callers test for it before using the
// value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Returns nullopt when the header is cut short or too small for its type. A type it doesn't know
// still gives a PDU of kind Other, so callers select by kind.
std::optional<Tp4Pdu> Tp4Pdu::decode(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 2) return std::nullopt;
  const std::size_t li = b[0];
  // The header takes LI + 1 bytes with the LI byte itself, so LI may be at most n - 1: with n = 8,
  // LI 7 passes and LI 8 is refused.
  if (li == 0 || li >= n) return std::nullopt;
  // The fixed part and the parameters lie in the header, LI bytes after the LI byte.
  core::WireReader in(b.first(li + 1), 1);
  const std::uint8_t code = in.u8();
  Tp4Pdu p;
  p.code = code & 0xF0;
  if (code < 0x60) return p;  // Other
  // The high byte is read into a local first, so the two bytes keep their wire order.
  auto ref = [&in] {
    const std::uint8_t hi = in.u8();
    return Tp4Ref{hi, in.u8()};
  };
  switch (code >> 4) {
    case 0x6:
      // Each minimum counts the code byte and the fixed fields after it, here 1 + 2 + 4 + 2 = 9.
      // The reads below rely on it and don't check again.
      if (li < 9) return std::nullopt;
      p.kind = Kind::Ack;
      p.dst_ref = ref();
      p.number = in.u32be() & kTp4NumberMask;
      p.credit = in.u16be();
      return p;
    case 0x8:
      if (li < 6) return std::nullopt;
      p.kind = Kind::DisconnectRequest;
      p.dst_ref = ref();
      p.src_ref = ref();
      p.reason = in.u8();
      return p;
    case 0xC:
      if (li < 5) return std::nullopt;
      p.kind = Kind::DisconnectConfirm;
      p.dst_ref = ref();
      p.src_ref = ref();
      return p;
    case 0xD:
    case 0xE: {
      if (li < 6) return std::nullopt;
      // Both connection types share one layout and differ only in the high nibble; the low nibble
      // is the credit, so 0xD1 is a confirm with credit 1.
      p.kind = (code >> 4) == 0xE ? Kind::ConnectionRequest : Kind::ConnectionConfirm;
      p.dst_ref = ref();
      p.src_ref = ref();
      p.class_options = in.u8();
      p.credit = code & 0x0F;
      // Parameters fill the rest of the header; one whose length runs past it ends them.
      while (in.has(2)) {
        const std::uint8_t param = in.u8();
        const core::ByteSpan value = in.counted_u8();
        if (!in.ok()) break;
        p.parameters.push_back({param, Bytes(value.begin(), value.end())});
      }
      return p;
    }
    case 0xF: {
      if (li < 7) return std::nullopt;
      p.kind = Kind::Data;
      p.dst_ref = ref();
      const std::uint32_t number = in.u32be();
      // The top bit of the 32-bit field marks the last DT of a message and the other 31 hold the
      // number: 80 00 00 05 is number 5 with the end mark.
      p.end_mark = (number & 0x80000000u) != 0;
      p.number = number & kTp4NumberMask;
      // User data starts after the whole header, at LI + 1, not after the number, so header
      // parameters never end up in the data.
      p.data.assign(b.begin() + static_cast<std::ptrdiff_t>(li + 1), b.end());
      return p;
    }
    default: return p;
  }
}

Bytes Tp4Pdu::encode_dt(Tp4Ref dst, std::uint32_t number, bool end_mark, std::span<const std::uint8_t> data) {
  // LI is 7: code, two reference bytes and four number bytes. The user data behind them isn't
  // counted.
  Bytes out{0x07, 0xF0, dst[0], dst[1]};
  core::WireWriter w(out);
  w.u32be((number & kTp4NumberMask) | (end_mark ? 0x80000000u : 0u));
  w.bytes(data);
  return out;
}

// `next` is the number awaited, not the last one received: after taking DT 4 the caller passes 5.
Bytes Tp4Pdu::encode_ak(Tp4Ref dst, std::uint32_t next, std::uint16_t credit) {
  Bytes out{0x09, 0x60, dst[0], dst[1]};
  core::WireWriter w(out);
  w.u32be(next & kTp4NumberMask);
  w.u16be(credit);
  return out;
}

Bytes llc_encode(std::span<const std::uint8_t> tpdu) {
  Bytes out{0xFE, 0xFE, 0x03, 0x00};
  out.insert(out.end(), tpdu.begin(), tpdu.end());
  return out;
}

std::optional<Bytes> llc_decode(std::span<const std::uint8_t> p) {
  // Requires at least one byte behind the four header bytes, so a result is never empty.
  if (p.size() < 5 || p[0] != 0xFE || (p[1] != 0xFE && p[1] != 0xFF) || p[2] != 0x03 || p[3] != 0x00)
    return std::nullopt;
  return Bytes(p.begin() + 4, p.end());
}

Bytes parse_tsap(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  Bytes out;
  // Text that could be read either way counts as hexadecimal: "0200" becomes 02 00, while "ABC"
  // has an odd length and becomes 41 42 43.
  const bool hex = !text.empty() && text.size() % 2 == 0 &&
                   std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; });
  if (hex) {
    for (std::size_t i = 0; i < text.size(); i += 2)
      out.push_back(static_cast<std::uint8_t>(hex_digit(text[i]) << 4 | hex_digit(text[i + 1])));
  } else {
    out.assign(text.begin(), text.end());
  }
  // The result is never empty, which the Tp4Link constructor relies on when it reads the first
  // byte.
  if (out.empty()) return {0x01, 0x00};
  if (out.size() > 20) out.resize(20);
  return out;
}

std::expected<core::MacAddress, SiemensError> parse_mac_text(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part, which no separator follows, is stored too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':' || text[i] == '-') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 6) return std::unexpected(SiemensError::protocol(fmt::format("invalid MAC address: '{}'", text)));
  core::MacAddress mac{};
  for (std::size_t k = 0; k < 6; ++k) {
    const auto part = parts[k];
    unsigned v = 0;
    bool ok = !part.empty();
    for (char c : part) {
      const int d = hex_digit(c);
      if (d < 0)
        ok = false;
      else
        v = v * 16 + static_cast<unsigned>(d);
      // Checked after each digit, so v can't overflow on a long part. Leading zeros are accepted:
      // "001" gives 1, while "100" reaches 256 and fails.
      if (v > 255) ok = false;
      if (!ok) break;
    }
    if (!ok) return std::unexpected(SiemensError::protocol(fmt::format("invalid MAC byte '{}' in '{}'", part, text)));
    mac[k] = static_cast<std::uint8_t>(v);
  }
  return mac;
}

// Solves two equations modulo 255 for the two checksum bytes x and y at 1-based positions n and n
// + 1: x + y = -c0 and n*x + (n+1)*y = -c1. For the bytes 3, 0, 0 with `at` 1, c0 = c1 = 3 and n =
// 2, giving x = 3 - 9 = -6, stored as 249, and y = 6 - 3 = 3. The byte sum is then 255 and the
// weighted sum 510, both 0 modulo 255.
void tp4_set_checksum(Bytes& tpdu, std::size_t at) {
  // The sums must be taken with both bytes zero, or old values would count as part of the message.
  tpdu[at] = 0;
  tpdu[at + 1] = 0;
  std::int64_t c0 = 0, c1 = 0;
  for (std::size_t i = 0; i < tpdu.size(); ++i) {
    c0 = (c0 + tpdu[i]) % 255;
    c1 = (c1 + static_cast<std::int64_t>(i + 1) * tpdu[i]) % 255;
  }
  const std::int64_t n = static_cast<std::int64_t>(at) + 1;
  // The % operator keeps the sign of a negative value, so 255 is added and the remainder taken
  // again: -6 gives 249.
  auto mod = [](std::int64_t v) { return static_cast<std::uint8_t>(((v % 255) + 255) % 255); };
  tpdu[at] = mod(c1 - (n + 1) * c0);
  tpdu[at + 1] = mod(n * c0 - c1);
}

bool tp4_checksum_ok(std::span<const std::uint8_t> tpdu) {
  std::uint64_t c0 = 0, c1 = 0;
  for (std::size_t i = 0; i < tpdu.size(); ++i) {
    c0 = (c0 + tpdu[i]) % 255;
    c1 = (c1 + (i + 1) * tpdu[i]) % 255;
  }
  return c0 == 0 && c1 == 0;
}

Bytes tp4_connection_request(Tp4Ref src_ref, std::uint8_t credit, std::span<const std::uint8_t> src_tsap,
                             std::span<const std::uint8_t> dst_tsap) {
  // The LI byte is a placeholder until the length is known. The destination reference is zero
  // because the peer's reference arrives only with its confirm.
  Bytes out{0x00, static_cast<std::uint8_t>(0xE0 | (credit & 0x0F)), 0x00, 0x00, src_ref[0], src_ref[1], 0x42};
  auto param = [&](std::uint8_t code, std::span<const std::uint8_t> value) {
    out.push_back(code);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  };
  const std::uint8_t size[] = {0x0A}, options[] = {0x02}, version[] = {0x01}, priority[] = {0x00, 0x00},
                     checksum[] = {0x00, 0x00};
  param(kParamTpduSize, size);
  param(kParamCalledTsap, dst_tsap);
  param(kParamCallingTsap, src_tsap);
  param(kParamOptions, options);
  param(kParamVersion, version);
  param(kParamPriority, priority);
  param(kParamChecksum, checksum);
  // LI leaves itself out: two-byte TSAPs give 32 bytes and LI 31. It must be set before the
  // checksum, which covers this byte too.
  out[0] = static_cast<std::uint8_t>(out.size() - 1);
  // The checksum parameter was added last, so its value is the final two bytes.
  tp4_set_checksum(out, out.size() - 2);
  return out;
}

std::expected<Tp4Settings, SiemensError> tp4_settings(const core::JsonValue& settings,
                                                      const core::JsonValue& connection) {
  Tp4Settings s;
  s.src_tsap = parse_tsap(core::json_setting_str(settings, kSourceTsap.key).value_or(kSourceTsap.default_value));
  s.dst_tsap = parse_tsap(core::json_setting_str(settings, kDestTsap.key).value_or(kDestTsap.default_value));
  const std::int64_t timeout = core::json_setting_i64(settings, kTimeoutMs.key).value_or(kTimeoutMs.default_value);
  // Zero and negative timeouts become 1 ms, which keeps the wait positive.
  s.timeout = std::chrono::milliseconds(timeout < 2 ? 1 : timeout);
  const std::int64_t retries = core::json_setting_i64(settings, kRetries.key).value_or(kRetries.default_value);
  // Clamped to 0 through 1000 before narrowing. These are repeats after the first send, so 2
  // allows three sends.
  s.retries = retries <= 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(retries, 1000));
  auto mac = parse_mac_text(core::json_setting_str(connection, "mac").value_or("00:00:00:00:00:00"));
  if (!mac) return std::unexpected(mac.error());
  s.peer = *mac;
  return s;
}

Tp4Link::Tp4Link(core::DatagramTransportPtr transport, Tp4Settings settings)
    : transport_(std::move(transport)), settings_(std::move(settings)) {
  // The local reference is the first two bytes of the source TSAP, with 0 for a missing second. It
  // reads settings_, since the parameter has been moved from.
  local_ref_ = {settings_.src_tsap[0], settings_.src_tsap.size() > 1 ? settings_.src_tsap[1] : std::uint8_t{0}};
}

asio::awaitable<std::expected<void, SiemensError>> Tp4Link::send_tpdu(std::span<const std::uint8_t> tpdu) {
  Bytes frame = llc_encode(tpdu);
  auto r = co_await transport_->send_to(frame, core::DatagramEndpoint(settings_.peer));
  if (!r) co_return std::unexpected(SiemensError::transport(r.error()));
  co_return std::expected<void, SiemensError>{};
}

// An empty optional means the time ran out, while an error means the transport failed; callers
// repeat on the first and give up on the second.
asio::awaitable<std::expected<std::optional<Tp4Pdu>, SiemensError>> Tp4Link::recv_tpdu(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::optional<Tp4Pdu>{};
    // Only the time left is passed on, so skipped frames can't stretch the wait past the deadline.
    auto r = co_await transport_->recv_from(buffer_, deadline - now);
    if (!r) co_return std::unexpected(SiemensError::transport(r.error()));
    if (!*r) co_return std::optional<Tp4Pdu>{};
    const auto* from = std::get_if<core::MacAddress>(&(*r)->from);
    // Frames from other stations, and below those that aren't LLC or don't decode, are dropped
    // without ending the wait.
    if (!from || *from != settings_.peer) continue;
    auto tpdu = llc_decode(std::span(buffer_).first((*r)->size));
    if (!tpdu) continue;
    auto pdu = Tp4Pdu::decode(*tpdu);
    if (!pdu) continue;
    co_return pdu;
  }
}

asio::awaitable<std::expected<void, SiemensError>> Tp4Link::connect() {
  const Bytes cr = tp4_connection_request(local_ref_, local_credit_, settings_.src_tsap, settings_.dst_tsap);
  for (std::uint32_t attempt = 0; attempt <= settings_.retries; ++attempt) {
    if (auto s = co_await send_tpdu(cr); !s) co_return s;
    const auto deadline = std::chrono::steady_clock::now() + settings_.timeout;
    for (;;) {
      auto pdu = co_await recv_tpdu(deadline);
      if (!pdu) co_return std::unexpected(pdu.error());
      if (!*pdu) break;
      // Other TPDUs are passed over while the same deadline keeps running.
      if ((*pdu)->kind != Tp4Pdu::Kind::ConnectionConfirm) continue;
      remote_ref_ = (*pdu)->src_ref;
      // A confirm with credit 0 is stored as 1.
      peer_credit_ = (*pdu)->credit == 0 ? 1 : (*pdu)->credit;
      co_return std::expected<void, SiemensError>{};
    }
  }
  connected_ = false;
  co_return std::unexpected(SiemensError::protocol("TP4 connection request timed out"));
}

asio::awaitable<std::expected<Bytes, SiemensError>> Tp4Link::tp4_exchange(std::span<const std::uint8_t> payload) {
  // Built once, so every repeat carries the same number. send_nr_ moves on only when a reply is
  // complete.
  const Bytes dt = Tp4Pdu::encode_dt(remote_ref_, send_nr_, true, payload);
  for (std::uint32_t attempt = 0; attempt <= settings_.retries; ++attempt) {
    if (auto s = co_await send_tpdu(dt); !s) co_return std::unexpected(s.error());
    const auto deadline = std::chrono::steady_clock::now() + settings_.timeout;
    // Data of a reply already begun stays: the controller repeats only
    // what this side has not acknowledged.
    Bytes reply;
    for (;;) {
      auto pdu = co_await recv_tpdu(deadline);
      if (!pdu) co_return std::unexpected(pdu.error());
      if (!*pdu) break;
      const Tp4Pdu& p = **pdu;
      if (p.kind == Tp4Pdu::Kind::Ack) {
        // An acknowledgement doesn't end the wait, because the reply comes in DTs of its own.
        peer_credit_ = p.credit;
        continue;
      }
      if (p.kind == Tp4Pdu::Kind::DisconnectRequest) {
        connected_ = false;
        co_return std::unexpected(SiemensError::connection_closed());
      }
      if (p.kind != Tp4Pdu::Kind::Data) continue;
      // Only the number expected next counts; a repeated one is
      // acknowledged again and otherwise ignored.
      const bool expected = p.number == recv_nr_;
      if (expected) {
        reply.insert(reply.end(), p.data.begin(), p.data.end());
        recv_nr_ = tp4_next(recv_nr_);
      }
      // Sent after recv_nr_ has moved: when 4 is expected, DT 4 is answered with 5, and a repeated
      // DT 4 with 5 again.
      if (auto s = co_await send_tpdu(Tp4Pdu::encode_ak(remote_ref_, recv_nr_, local_credit_)); !s)
        co_return std::unexpected(s.error());
      if (expected && p.end_mark) {
        send_nr_ = tp4_next(send_nr_);
        co_return reply;
      }
    }
  }
  connected_ = false;
  co_return std::unexpected(SiemensError::protocol("TP4 data exchange timed out"));
}

asio::awaitable<std::expected<S7Packet, SiemensError>> Tp4Link::exchange(const S7Packet& request) {
  auto reply = co_await tp4_exchange(request.encode());
  if (!reply) co_return std::unexpected(reply.error());
  co_return S7Packet::parse(*reply);
}

asio::awaitable<std::expected<std::unique_ptr<Tp4Link>, SiemensError>> connect_s7_dlc(
    core::DatagramTransportPtr transport, Tp4Settings settings) {
  auto link = std::make_unique<Tp4Link>(std::move(transport), std::move(settings));
  // The connection must stand before the setup job, whose DT needs the peer's reference.
  if (auto c = co_await link->connect(); !c) co_return std::unexpected(c.error());
  constexpr std::uint16_t kAsked = 960;
  auto setup = co_await link->job(encode_setup_param(3, 3, kAsked), {});
  if (!setup) co_return std::unexpected(setup.error());
  // The smaller size wins: an answer of 480 gives 480, and an answer without a length gives the
  // 960 asked for.
  link->set_pdu_length(std::min(setup_pdu_length(setup->parameter).value_or(kAsked), kAsked));
  co_return link;
}

}  // namespace korvidane::io::siemens
