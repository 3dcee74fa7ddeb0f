/*
 * Wraps PDUs in S7 Plus frames, recovers them from a received byte stream, and builds the two
 * plaintext opening messages. encode and take are counterparts, except that take puts the version
 * byte in front of the data, which is why the response parsers skip one byte first.
 */
#include "io/siemens-plus/frame.hpp"

#include <fmt/format.h>

#include "io/siemens-plus/pdu.hpp"
#include "io/siemens/cotp.hpp"
#include "io/siemens/tpkt.hpp"

namespace korvidane::io::siemens_plus {

Bytes S7pFrame::encode(std::uint8_t version, std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(data.size() + kOverhead);
  out.push_back(kMarker);
  out.push_back(version);
  core::WireWriter(out).u16be(static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(kMarker);
  out.push_back(version);
  core::WireWriter(out).u16be(0);
  return out;
}

// Removes nothing from the input, so dropping the frame is up to the caller. A returned PDU of n +
// 1 bytes stands for n + 8 received bytes: 18 data bytes give 19 and account for 26.
std::expected<std::optional<Bytes>, S7pError> S7pFrame::take(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  // Checked before the length is used, so bytes that are no frame fail at once instead of waiting
  // for data that may never come.
  if (bytes[0] != kMarker)
    return std::unexpected(S7pError::protocol(fmt::format("expected S7p PDU marker 0x72, got 0x{:02x}", bytes[0])));
  const std::uint8_t version = bytes[1];
  if (version == 0xFE) return std::unexpected(S7pError::protocol("S7p system-event PDUs not supported"));
  if (version < 1 || version > 3)
    return std::unexpected(S7pError::protocol(fmt::format("invalid S7p protocol version 0x{:02x}", version)));
  const std::size_t n = core::WireReader(bytes).u16be_at(2);
  if (bytes.size() < n + kOverhead) return std::nullopt;
  const core::ByteSpan data = core::WireReader(bytes, 4).bytes(n);
  Bytes pdu;
  pdu.reserve(n + 1);
  pdu.push_back(version);
  pdu.insert(pdu.end(), data.begin(), data.end());
  return pdu;
}

Bytes cotp_connection_request() {
  using namespace korvidane::io::siemens;
  CotpPacket cr;
  cr.type = CotpPduType::ConnectionRequest;
  cr.dst_ref = 0;
  cr.src_ref = 1;
  const std::string_view tsap = "SIMATIC-ROOT-HMI";
  cr.parameters = {{kParamTpduSize, {0x0A}},
                   {kParamCallingTsap, {0x06, 0x00}},
                   {kParamCalledTsap, siemens::Bytes(tsap.begin(), tsap.end())}};
  return TpktPacket::encode(cr.encode());
}

// The 18-byte request grows by 8 bytes of frame, 3 of COTP data header and 4 of TPKT, which makes
// 33.
Bytes init_ssl_tpkt() {
  using namespace korvidane::io::siemens;
  const Bytes frame = S7pFrame::encode(1, init_ssl_request());
  return TpktPacket::encode(CotpPacket::data_tpdu(0x80, frame).encode());
}

}  // namespace korvidane::io::siemens_plus
