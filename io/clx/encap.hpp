#pragma once
// EtherNet/IP encapsulation: the 24-byte frame header with its data, the
// common packet format (CPF) item list carried by SendRRData and SendUnitData,
// and the frame boundaries of a received byte stream.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/wire.hpp"

namespace korvidane::io::clx {


namespace cmd {
inline constexpr std::uint16_t kListServices = 0x0004;
inline constexpr std::uint16_t kListIdentity = 0x0063;
inline constexpr std::uint16_t kRegisterSession = 0x0065;
inline constexpr std::uint16_t kUnRegisterSession = 0x0066;
inline constexpr std::uint16_t kSendRRData = 0x006F;
inline constexpr std::uint16_t kSendUnitData = 0x0070;
}  // namespace cmd

namespace cpf {
inline constexpr std::uint16_t kNullAddress = 0x0000;
inline constexpr std::uint16_t kConnectedAddress = 0x00A1;
inline constexpr std::uint16_t kConnectedData = 0x00B1;
inline constexpr std::uint16_t kUnconnectedData = 0x00B2;
}  // namespace cpf

inline constexpr std::size_t kEncapHeaderSize = 24;
inline constexpr std::size_t kEncapLengthAt = 2;  // the u16 data length in the header

struct EncapHeader {
  std::uint16_t command = 0;
  std::uint32_t session_handle = 0;
  std::uint32_t status = 0;
  std::uint64_t sender_context = 0;
  std::uint32_t options = 0;
  core::Bytes data;

  // The length field is always the size of `data` (at most 65535 bytes).
  core::Bytes encode() const;
  // Fields from their offsets, missing bytes as 0; data from offset 24 on.
  static EncapHeader parse(std::span<const std::uint8_t> bytes);

  bool operator==(const EncapHeader&) const = default;
};

struct CpfItem {
  std::uint16_t type_id = 0;
  core::Bytes data;
  bool operator==(const CpfItem&) const = default;
};

struct CpfPacket {
  std::uint32_t interface_handle = 0;
  std::uint16_t timeout = 0;
  std::vector<CpfItem> items;
  // The declared item count or an item length claimed more than the input held.
  bool cut = false;

  core::Bytes encode() const;
  // Never fails: stops at the declared count or when fewer than 4 bytes remain;
  // an item whose length runs past the input keeps the bytes that are there.
  // Either way `cut` is set: a reader of replies takes such a packet as a lie.
  static CpfPacket parse(std::span<const std::uint8_t> bytes);
  const CpfItem* find_item(std::uint16_t type_id) const;

  bool operator==(const CpfPacket&) const = default;
};

// The size of the complete frame at the front of `buffer`, or none while it is
// still incomplete.
std::optional<std::size_t> complete_frame_size(std::span<const std::uint8_t> buffer);

}  // namespace korvidane::io::clx
