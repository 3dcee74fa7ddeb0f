#pragma once
// S7 Plus PDUs: the request header, the response head, objects, item
// addresses, the object qualifier, and the requests and responses of the
// services the client uses (InitSsl, CreateObject, SetMultiVariables,
// GetMultiVariables).

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "io/siemens-plus/address.hpp"
#include "io/siemens-plus/value.hpp"

namespace korvidane::io::siemens_plus {

enum class S7pFunction : std::uint16_t {
  InitSsl = 0x05B3,
  CreateObject = 0x04CA,
  SetMultiVariables = 0x0542,
  GetMultiVariables = 0x054C,
};

inline constexpr std::uint8_t kRequestOpcode = 0x31;
inline constexpr std::uint8_t kResponseOpcode = 0x32;
inline constexpr std::uint8_t kStartOfObject = 0xA1;
inline constexpr std::uint8_t kEndOfObject = 0xA2;
inline constexpr std::uint8_t kAttribute = 0xA3;
inline constexpr std::uint32_t kServerSessionVersion = 306;

struct S7pRequestHeader {
  static constexpr std::size_t kSize = 14;
  static void encode(Bytes& out, S7pFunction function, std::uint16_t sequence, std::uint32_t session_id,
                     std::uint8_t transport_flags);
};

// A response PDU as the exchange hands it over starts with the frame's
// version byte; positions in errors count from there.
struct ResponseHead {
  std::uint16_t function = 0;
  std::uint16_t sequence = 0;
  std::uint8_t transport_flags = 0;
};

// Version byte, opcode 0x32, reserved, function code, reserved: yields the
// function code, the cursor after it.
std::expected<std::uint16_t, S7pError> parse_response_header(S7pBuffer& in);
// The header, the sequence number and the transport flags.
std::expected<ResponseHead, S7pError> parse_response_head(S7pBuffer& in);

struct S7pObject {
  std::uint32_t relation_id = 0;
  std::uint32_t class_id = 0;
  std::uint32_t class_flags = 0;
  std::uint32_t attribute_id = 0;
  std::vector<std::pair<std::uint32_t, S7pValue>> attributes;
  std::vector<S7pObject> children;

  bool operator==(const S7pObject&) const = default;
};

// The cursor is just after the 0xA1 tag.
std::expected<S7pObject, S7pError> decode_object(S7pBuffer& in);
void encode_object(Bytes& out, const S7pObject& object);

// Symbol CRC, area, LID count + 1, sub-area, LIDs; counts as LIDs + 4 fields.
void encode_item_address(Bytes& out, const S7pItemAddress& address);
std::uint32_t address_field_count(const S7pItemAddress& address);
void encode_object_qualifier(Bytes& out);

// The return value's code: its low 16 bits as a signed number. Negative codes
// are errors; positive ones are notices.
std::int16_t return_code(std::uint64_t return_value);

// --- Requests ---------------------------------------------------------------

// The 18-byte InitSsl PDU.
Bytes init_ssl_request();
// CreateObject with sequence number 2 and session id 0x120.
Bytes create_object_request();
// The object-form SetMultiVariables that confirms the server session version.
Bytes set_session_version_request(std::uint16_t sequence, std::uint32_t session_id, const S7pValue& version);

struct WriteEntry {
  S7pItemAddress address;
  S7pValue value;
};
// Address-form SetMultiVariables for one chunk; items numbered from 1.
Bytes set_variables_request(std::uint16_t sequence, std::uint32_t session_id, std::uint32_t integrity_id,
                            std::span<const WriteEntry> items);
// GetMultiVariables for one chunk.
Bytes get_variables_request(std::uint16_t sequence, std::uint32_t session_id, std::uint32_t integrity_id,
                            std::span<const S7pItemAddress> addresses);

// --- Responses --------------------------------------------------------------

struct CreateObjectResponse {
  ResponseHead head;
  std::uint64_t return_value = 0;
  std::vector<std::uint32_t> object_ids;
  S7pObject object;
};
std::expected<CreateObjectResponse, S7pError> parse_create_object_response(std::span<const std::uint8_t> pdu);

struct ItemError {
  std::uint32_t item = 0;
  std::uint64_t code = 0;
  bool operator==(const ItemError&) const = default;
};

struct SetVariablesResponse {
  ResponseHead head;
  std::uint64_t return_value = 0;
  std::vector<ItemError> errors;
  std::uint32_t integrity_id = 0;
};
std::expected<SetVariablesResponse, S7pError> parse_set_variables_response(std::span<const std::uint8_t> pdu);

struct GetVariablesResponse {
  ResponseHead head;
  std::uint64_t return_value = 0;
  std::vector<std::pair<std::uint32_t, S7pValue>> values;
  std::vector<ItemError> errors;
  std::uint32_t integrity_id = 0;
};
std::expected<GetVariablesResponse, S7pError> parse_get_variables_response(std::span<const std::uint8_t> pdu);

}  // namespace korvidane::io::siemens_plus
