#pragma once
// AMS/TCP framing and the ADS commands this driver sends: Read, Write and
// ReadWrite requests, the reply header, AMS Net IDs and the names of ADS
// return codes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire.hpp"

namespace korvidane::io::ads {

using AmsNetId = std::array<std::uint8_t, 6>;

inline constexpr std::uint16_t kAdsTcpPort = 48898;

inline constexpr std::uint16_t kCmdRead = 2;
inline constexpr std::uint16_t kCmdWrite = 3;
inline constexpr std::uint16_t kCmdDeviceNotification = 8;
inline constexpr std::uint16_t kCmdReadWrite = 9;

inline constexpr std::uint16_t kStateRequest = 0x0004;
inline constexpr std::uint16_t kStateResponse = 0x0001;

// Index groups of the PLC runtime used here.
inline constexpr std::uint32_t kGroupSymbolTable = 0xF00B;
inline constexpr std::uint32_t kGroupUploadInfo = 0xF00F;
inline constexpr std::uint32_t kGroupHandleByName = 0xF003;
inline constexpr std::uint32_t kGroupValueByHandle = 0xF005;
inline constexpr std::uint32_t kGroupReleaseHandle = 0xF006;

inline constexpr std::size_t kAmsTcpHeaderLen = 6;
inline constexpr std::size_t kAmsHeaderLen = 32;
// A reply's data begins with the ADS result code, then (Read and ReadWrite)
// the length of the bytes that follow.
inline constexpr std::size_t kAdsResultLen = 4;
inline constexpr std::size_t kAdsLengthLen = 4;
// The largest AMS packet accepted from a peer: a 64 KiB payload plus the AMS
// header and the ADS result and length fields.
inline constexpr std::uint32_t kMaxAmsLength = 65536 + 40;

// Six decimal parts joined by dots, each 0..255 after trimming white space
// (a leading sign is allowed: "+7", "-0"); anything else is none.
std::optional<AmsNetId> parse_ams_net_id(std::string_view text);
std::string ams_net_id_text(const AmsNetId& id);

// 851 for exactly "TwinCAT 3", else 801.
std::uint16_t default_target_port(std::string_view version);

struct AmsAddress {
  AmsNetId target_net_id{};
  std::uint16_t target_port = 0;
  AmsNetId source_net_id{};
  std::uint16_t source_port = 0;
};

// One whole AMS/TCP request frame.
core::Bytes encode_request(const AmsAddress& address, std::uint16_t command, std::uint32_t invoke_id,
                     std::span<const std::uint8_t> data);

core::Bytes read_data(std::uint32_t group, std::uint32_t offset, std::uint32_t length);
core::Bytes write_data(std::uint32_t group, std::uint32_t offset, std::span<const std::uint8_t> bytes);
core::Bytes read_write_data(std::uint32_t group, std::uint32_t offset, std::uint32_t read_length,
                      std::span<const std::uint8_t> bytes);

// The AMS header of a received packet (the bytes after the AMS/TCP header).
struct AmsHeader {
  AmsNetId target_net_id{};
  std::uint16_t target_port = 0;
  AmsNetId source_net_id{};
  std::uint16_t source_port = 0;
  std::uint16_t command = 0;
  std::uint16_t state_flags = 0;
  std::uint32_t data_length = 0;
  std::uint32_t error_code = 0;
  std::uint32_t invoke_id = 0;
};

// None when the packet is shorter than the header.
std::optional<AmsHeader> parse_ams_header(std::span<const std::uint8_t> packet);

// The name of an ADS/AMS return code from Beckhoff's published table, or
// "unknown error" for a code it does not list.
std::string_view ads_error_name(std::uint32_t code);
// "ADS result code 1808 (0x710): symbol not found"-style text without a prefix.
std::string ads_code_text(std::string_view what, std::uint32_t code);

}  // namespace korvidane::io::ads
