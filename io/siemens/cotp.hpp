#pragma once
// ISO 8073 connection-oriented transport units (COTP TPDUs) as they travel
// inside TPKT frames, and the connection parameters the S7 client and the
// simulated server exchange.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "io/siemens/error.hpp"
#include "io/siemens/tpkt.hpp"

namespace korvidane::io::siemens {

enum class CotpPduType : std::uint8_t {
  ConnectionRequest = 0xE0,
  ConnectionConfirm = 0xD0,
  DisconnectRequest = 0x80,
  DisconnectConfirm = 0xC0,
  Data = 0xF0,
  ExpeditedData = 0x10,
  Acknowledgement = 0x60,
  ExpeditedAcknowledgement = 0x20,
  Reject = 0x50,
  Error = 0x70,
  Unknown = 0xFF,  // the nibble is kept in CotpPacket::unknown_nibble
};

// Connection parameter codes.
inline constexpr std::uint8_t kParamTpduSize = 0xC0;
inline constexpr std::uint8_t kParamCallingTsap = 0xC1;
inline constexpr std::uint8_t kParamCalledTsap = 0xC2;
inline constexpr std::uint8_t kParamChecksum = 0xC3;
inline constexpr std::uint8_t kParamVersion = 0xC4;
inline constexpr std::uint8_t kParamOptions = 0xC6;
inline constexpr std::uint8_t kParamPriority = 0x87;

struct CotpParam {
  std::uint8_t code = 0;
  Bytes value;
  bool operator==(const CotpParam&) const = default;
};

struct CotpPacket {
  std::vector<CotpParam> parameters;  // CR and CC only, in wire order
  Bytes data;
  CotpPduType type = CotpPduType::Data;
  std::uint8_t unknown_nibble = 0;  // type Unknown: the code's high nibble
  std::uint16_t dst_ref = 0;
  std::uint16_t src_ref = 0;
  std::uint8_t credit = 0;  // low nibble of the code byte
  std::uint8_t class_options = 0;
  std::uint8_t tpdu_nr = 0;  // DT, ED, EA: the whole byte; bit 7 is the end of the unit

  // A data TPDU: both references 0, no parameters.
  static CotpPacket data_tpdu(std::uint8_t nr_and_eot, Bytes data);

  Bytes encode() const;
  static std::expected<CotpPacket, SiemensError> parse(std::span<const std::uint8_t> tpdu);

  bool end_of_unit() const { return (tpdu_nr & 0x80) != 0; }
  bool operator==(const CotpPacket&) const = default;
};

// "ConnectionRequest", …, "Unknown(3)".
std::string cotp_type_name(CotpPduType type, std::uint8_t unknown_nibble = 0);
std::string cotp_type_name(const CotpPacket& packet);

// The simulated server's CC parameters on a byte stream: the CR's, without
// checksum and priority.
std::vector<CotpParam> cr_params_for_cc(const std::vector<CotpParam>& cr);
// The CC parameters of a class 4 connection on raw Ethernet: TPDU size, the
// two TSAPs, version and option selection, in CR order.
std::vector<CotpParam> cr_params_for_tp4_cc(const std::vector<CotpParam>& cr);

}  // namespace korvidane::io::siemens
