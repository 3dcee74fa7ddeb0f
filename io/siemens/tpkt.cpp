/*
 * Puts a four-byte header before a payload and takes it off again.
 */
#include "io/siemens/tpkt.hpp"

namespace korvidane::io::siemens {

Bytes TpktPacket::encode(std::span<const std::uint8_t> payload) {
  const std::size_t len = payload.size() + kHeaderSize;
  Bytes out;
  out.reserve(len);
  core::WireWriter w(out);
  w.u8(kVersion);
  w.u8(0);
  // The length counts the header too: 3 payload bytes give 7.
  w.u16be(static_cast<std::uint16_t>(len));
  w.bytes(payload);
  return out;
}

std::expected<Bytes, SiemensError> TpktPacket::parse(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHeaderSize)
    return std::unexpected(SiemensError::protocol("TPKT packet must be at least 4 bytes"));
  // A frame of just the header gives an empty payload.
  return Bytes(frame.begin() + kHeaderSize, frame.end());
}

}  // namespace korvidane::io::siemens
