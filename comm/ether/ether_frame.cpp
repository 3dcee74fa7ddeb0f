/*
 * Builds Ethernet frames as byte vectors and takes them apart again, without touching a device.
 * Both builders get their 14 header bytes from one helper and then append the payload; only the
 * datagram builder adds fill. On the way in, length_field_payload checks the bounds itself, while
 * the two address readers leave that to the caller.
 */
#include "comm/ether/ether_frame.hpp"

#include <algorithm>

#include "core/wire.hpp"

namespace korvidane::comm::ether {

namespace {

std::vector<std::uint8_t> header(const MacAddress& destination, const MacAddress& source, std::uint16_t field,
                                 std::size_t reserve) {
  core::Bytes frame;
  frame.reserve(reserve);
  core::WireWriter out(frame);
  out.bytes(destination);
  out.bytes(source);
  out.u16be(field);
  return frame;
}

}  // namespace

std::vector<std::uint8_t> build_ether_frame(const MacAddress& destination, const MacAddress& source,
                                            std::span<const std::uint8_t> payload) {
  auto frame =
      header(destination, source, static_cast<std::uint16_t>(payload.size() & 0xffff), kEtherHeader + payload.size());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::vector<std::uint8_t> build_datagram_frame(const MacAddress& destination, const MacAddress& source,
                                               std::optional<std::uint16_t> ether_type,
                                               std::span<const std::uint8_t> payload) {
  std::uint16_t field = ether_type ? *ether_type : static_cast<std::uint16_t>(payload.size() & 0xffff);
  // Reserves the larger of the two sizes, so that neither payload nor fill reallocates.
  auto frame = header(destination, source, field, std::max(kMinFrame, kEtherHeader + payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // A 3-byte payload makes 17 bytes and gets 43 zeros; from 46 payload bytes on nothing is added.
  if (frame.size() < kMinFrame) frame.resize(kMinFrame, 0);
  return frame;
}

std::optional<std::span<const std::uint8_t>> length_field_payload(std::span<const std::uint8_t> frame) {
  // The field after the two addresses: here a length, not an EtherType.
  core::WireReader in(frame, kEtherHeader - 2);
  const std::size_t length = in.u16be();
  // A field such as 0x88b5 (34997) is above 1500 and so no length.
  if (!in.ok() || length > kMaxLength) return std::nullopt;
  const auto payload = in.bytes(length);
  if (!in.ok()) return std::nullopt;
  return payload;
}

MacAddress frame_destination(std::span<const std::uint8_t> frame) {
  MacAddress mac{};
  std::copy_n(frame.begin(), 6, mac.begin());
  return mac;
}

MacAddress frame_source(std::span<const std::uint8_t> frame) {
  MacAddress mac{};
  // The source follows the six destination bytes: bytes 6 to 11.
  std::copy_n(frame.begin() + 6, 6, mac.begin());
  return mac;
}

}  // namespace korvidane::comm::ether
