#pragma once
// Ethernet frames of the raw Ethernet transport: an IEEE 802.3 length field for the
// stream mode and the length mode of the datagram mode, or an EtherType.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "comm/ether/mac_address.hpp"

namespace korvidane::comm::ether {

inline constexpr std::size_t kEtherHeader = 14;
inline constexpr std::size_t kMinFrame = 60;       // without the frame check sequence
inline constexpr std::uint16_t kMaxLength = 1500;  // above: an EtherType, not a length

// destination, source, the low 16 bits of the payload size big-endian, payload;
// exactly 14 + n bytes.
std::vector<std::uint8_t> build_ether_frame(const MacAddress& destination, const MacAddress& source,
                                            std::span<const std::uint8_t> payload);

// The datagram mode's frame: the length field, or `ether_type` when given, and zero
// fill up to 60 bytes.
std::vector<std::uint8_t> build_datagram_frame(const MacAddress& destination, const MacAddress& source,
                                               std::optional<std::uint16_t> ether_type,
                                               std::span<const std::uint8_t> payload);

// The payload of a length-field frame: the L bytes behind the header when L is at
// most 1500 and the frame holds them; fill bytes after them are not data.
std::optional<std::span<const std::uint8_t>> length_field_payload(std::span<const std::uint8_t> frame);

MacAddress frame_destination(std::span<const std::uint8_t> frame);  // frame must hold 14 bytes
MacAddress frame_source(std::span<const std::uint8_t> frame);

}  // namespace korvidane::comm::ether
