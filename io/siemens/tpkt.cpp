#include "io/siemens/tpkt.hpp"

namespace korvidane::io::siemens {

Bytes TpktPacket::encode(std::span<const std::uint8_t> payload) {
  const std::size_t len = payload.size() + kHeaderSize;
  Bytes out;
  out.reserve(len);
  out.push_back(3);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<Bytes, SiemensError> TpktPacket::parse(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHeaderSize)
    return std::unexpected(SiemensError::protocol("TPKT packet must be at least 4 bytes"));
  return Bytes(frame.begin() + kHeaderSize, frame.end());
}

}  // namespace korvidane::io::siemens
