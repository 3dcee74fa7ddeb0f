#pragma once
// The S7 protocol data unit: header codec, the read/write variable items, the
// data items of replies and requests, and the names of S7 return and error
// codes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/siemens/error.hpp"
#include "io/siemens/tpkt.hpp"

namespace korvidane::io::siemens {

enum class S7Rosctr : std::uint8_t { Job = 1, Ack = 2, AckData = 3, Userdata = 7 };

inline constexpr std::uint8_t kFuncSetup = 0xF0;
inline constexpr std::uint8_t kFuncRead = 0x04;
inline constexpr std::uint8_t kFuncWrite = 0x05;

// Request transport sizes (what an item addresses).
inline constexpr std::uint8_t kTsBit = 0x01;
inline constexpr std::uint8_t kTsByte = 0x02;
inline constexpr std::uint8_t kTsChar = 0x03;
inline constexpr std::uint8_t kTsWord = 0x04;
inline constexpr std::uint8_t kTsInt = 0x05;
inline constexpr std::uint8_t kTsDWord = 0x06;
inline constexpr std::uint8_t kTsDInt = 0x07;
inline constexpr std::uint8_t kTsReal = 0x08;
inline constexpr std::uint8_t kTsCounter = 0x1C;
inline constexpr std::uint8_t kTsTimer = 0x1D;

// Data transport sizes (how a data item counts its length).
inline constexpr std::uint8_t kDataNull = 0x00;
inline constexpr std::uint8_t kDataBit = 0x03;    // length in bits
inline constexpr std::uint8_t kDataByte = 0x04;   // BYTE/WORD/DWORD, length in bits
inline constexpr std::uint8_t kDataInt = 0x05;    // INT/DINT, length in bits
inline constexpr std::uint8_t kDataReal = 0x07;   // length in bytes
inline constexpr std::uint8_t kDataOctet = 0x09;  // length in bytes

// Item return codes.
inline constexpr std::uint8_t kRcSuccess = 0xFF;
inline constexpr std::uint8_t kRcHardwareFault = 0x01;
inline constexpr std::uint8_t kRcAccessDenied = 0x03;
inline constexpr std::uint8_t kRcAddressOutOfRange = 0x05;
inline constexpr std::uint8_t kRcTypeNotSupported = 0x06;
inline constexpr std::uint8_t kRcTypeInconsistent = 0x07;
inline constexpr std::uint8_t kRcObjectMissing = 0x0A;

struct S7Packet {
  Bytes parameter;
  Bytes data;
  std::uint16_t pdu_ref = 0;
  S7Rosctr type = S7Rosctr::Job;
  std::uint8_t error_class = 0;
  std::uint8_t error_code = 0;

  Bytes encode() const;
  static std::expected<S7Packet, SiemensError> parse(std::span<const std::uint8_t> bytes);
};

// 12 bytes: 12 0A 10, transport size, length, DB, area, 24-bit bit address.
struct S7VariableItem {
  std::uint32_t address = 0;
  std::uint16_t length = 0;
  std::uint16_t db = 0;
  std::uint8_t area = 0x84;
  std::uint8_t transport_size = kTsByte;
  std::uint8_t syntax_id = 0x10;

  void encode_into(Bytes& out) const;
  // The items of a read or write parameter (function, count, items): as many
  // whole items as the parameter holds, at most the announced count.
  static std::vector<S7VariableItem> parse(std::span<const std::uint8_t> parameter);
  // The raw transport size byte as sent, before the codec's normalisation.
  static std::vector<std::uint8_t> raw_transport_sizes(std::span<const std::uint8_t> parameter);
};

// A data item: return code, data transport size, length (bits or bytes by the
// transport size), data.
struct S7ResponseItem {
  Bytes data;
  std::uint16_t length = 0;
  std::uint8_t transport_size = 0;
  std::uint8_t return_code = 0;

  // Parses the item at the start of `bytes`; the data is cut to what arrived.
  static std::expected<S7ResponseItem, SiemensError> parse(std::span<const std::uint8_t> bytes);
  // Bytes of an item's data for its transport size and length field.
  static std::size_t byte_count(std::uint8_t transport_size, std::uint16_t length);
  // The items of a multi-item data part, one per expected item: each item
  // after an odd-length one skips its fill byte. Stops at the first that
  // does not fit.
  static std::vector<S7ResponseItem> parse_list(std::span<const std::uint8_t> bytes, std::size_t count);
};

// Parameter of a read (0x04) or write (0x05) job with one item.
Bytes encode_var_param(std::uint8_t function, const S7VariableItem& item);
inline Bytes encode_read_var_param(const S7VariableItem& item) { return encode_var_param(kFuncRead, item); }
inline Bytes encode_write_var_param(const S7VariableItem& item) { return encode_var_param(kFuncWrite, item); }

// Setup communication parameter: F0 00, parallel jobs calling and called, PDU length.
Bytes encode_setup_param(std::uint16_t jobs_calling, std::uint16_t jobs_called, std::uint16_t pdu_length);
// The PDU length of a setup communication parameter, if it has one.
std::optional<std::uint16_t> setup_pdu_length(std::span<const std::uint8_t> parameter);

// "object does not exist (0x0A)" and the like.
std::string return_code_name(std::uint8_t code);
// "error class 0x85 code 0x00 (error on supplies)" and the like.
std::string header_error_name(std::uint8_t error_class, std::uint8_t error_code);

}  // namespace korvidane::io::siemens
