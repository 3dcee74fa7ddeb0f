/*
 * Reads, appends and overwrites integers in byte buffers, lowest byte first whatever the host's
 * byte order. Getters and patchers index without a bounds check, so the caller must know that the
 * whole field lies inside the buffer. Putters grow the vector, which may invalidate spans taken
 * over it.
 */
#pragma once
// Little-endian integers in byte buffers, shared by the PDU, NTLM and DCOM code.

#include <cstdint>
#include <span>
#include <vector>

namespace korvidane::io::opcda {

inline std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Bytes are widened to unsigned before the shift, since a promoted int shifted by 24 could reach
// the sign bit. 78 56 34 12 gives 0x12345678.
inline std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}

inline std::uint64_t get_u64(std::span<const std::uint8_t> b, std::size_t at) {
  return get_u32(b, at) | (std::uint64_t{get_u32(b, at + 4)} << 32);
}

inline void put_u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void put_u64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void patch_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void patch_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace korvidane::io::opcda
