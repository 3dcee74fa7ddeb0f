#pragma once
// RFC 1006 TPKT frames: version 3, reserved 0, a 16-bit big-endian length of
// the whole frame, then one COTP TPDU.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/wire.hpp"
#include "io/siemens/error.hpp"

namespace korvidane::io::siemens {

using core::Bytes;

struct TpktPacket {
  static constexpr std::size_t kHeaderSize = 4;
  static constexpr std::uint8_t kVersion = 3;

  // 03 00 length(2) payload. A payload longer than 65531 bytes does not fit
  // the length field; callers never build one.
  static Bytes encode(std::span<const std::uint8_t> payload);
  // Everything after the first four bytes. Version and length are not
  // checked here: the stream readers delimit frames by the length field.
  static std::expected<Bytes, SiemensError> parse(std::span<const std::uint8_t> frame);
  // The length field of a frame whose first four bytes have arrived.
  static std::size_t length_field(std::span<const std::uint8_t> header) {
    return core::WireReader(header).u16be_at(2);
  }
};

}  // namespace korvidane::io::siemens
