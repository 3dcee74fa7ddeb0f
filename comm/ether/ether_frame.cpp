#include "comm/ether/ether_frame.hpp"

#include <algorithm>

namespace korvidane::comm::ether {

namespace {

std::vector<std::uint8_t> header(const MacAddress& destination, const MacAddress& source, std::uint16_t field,
                                 std::size_t reserve) {
  std::vector<std::uint8_t> frame;
  frame.reserve(reserve);
  frame.insert(frame.end(), destination.begin(), destination.end());
  frame.insert(frame.end(), source.begin(), source.end());
  frame.push_back(static_cast<std::uint8_t>(field >> 8));
  frame.push_back(static_cast<std::uint8_t>(field & 0xff));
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
  auto frame = header(destination, source, field, std::max(kMinFrame, kEtherHeader + payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (frame.size() < kMinFrame) frame.resize(kMinFrame, 0);
  return frame;
}

std::optional<std::span<const std::uint8_t>> length_field_payload(std::span<const std::uint8_t> frame) {
  if (frame.size() < kEtherHeader) return std::nullopt;
  std::size_t length = (std::size_t{frame[12]} << 8) | frame[13];
  if (length > kMaxLength || kEtherHeader + length > frame.size()) return std::nullopt;
  return frame.subspan(kEtherHeader, length);
}

MacAddress frame_destination(std::span<const std::uint8_t> frame) {
  MacAddress mac{};
  std::copy_n(frame.begin(), 6, mac.begin());
  return mac;
}

MacAddress frame_source(std::span<const std::uint8_t> frame) {
  MacAddress mac{};
  std::copy_n(frame.begin() + 6, 6, mac.begin());
  return mac;
}

}  // namespace korvidane::comm::ether
