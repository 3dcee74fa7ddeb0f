#pragma once
// CIP for Logix controllers: tag texts and their symbolic EPATH (the client and
// the simulated controller must build byte-identical paths), routes, data type
// codes, the request encodings and the reply readers.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/variable.hpp"
#include "io/clx/encap.hpp"
#include "io/clx/error.hpp"

namespace korvidane::io::clx {

namespace svc {
inline constexpr std::uint8_t kGetAttributesAll = 0x01;
inline constexpr std::uint8_t kMultipleService = 0x0A;
inline constexpr std::uint8_t kReadTag = 0x4C;
inline constexpr std::uint8_t kWriteTag = 0x4D;
inline constexpr std::uint8_t kReadModifyWrite = 0x4E;  // on a tag path
inline constexpr std::uint8_t kForwardClose = 0x4E;     // on the Connection Manager
inline constexpr std::uint8_t kReadTagFragmented = 0x52;
inline constexpr std::uint8_t kUnconnectedSend = 0x52;  // on the Connection Manager
inline constexpr std::uint8_t kWriteTagFragmented = 0x53;
inline constexpr std::uint8_t kForwardOpen = 0x54;
inline constexpr std::uint8_t kLargeForwardOpen = 0x5B;
}  // namespace svc

namespace status {
inline constexpr std::uint8_t kSuccess = 0x00;
inline constexpr std::uint8_t kConnectionFailure = 0x01;
inline constexpr std::uint8_t kPathSegmentError = 0x04;
inline constexpr std::uint8_t kPathUnknown = 0x05;
inline constexpr std::uint8_t kPartialTransfer = 0x06;
inline constexpr std::uint8_t kServiceNotSupported = 0x08;
inline constexpr std::uint8_t kReplyTooLarge = 0x11;
inline constexpr std::uint8_t kNotEnoughData = 0x13;
inline constexpr std::uint8_t kTooMuchData = 0x15;
inline constexpr std::uint8_t kEmbeddedServiceError = 0x1E;
inline constexpr std::uint8_t kGeneralError = 0xFF;
}  // namespace status

// EPATH segment types.
namespace segment {
inline constexpr std::uint8_t kAnsiSymbol = 0x91;  // ANSI extended symbol: length, name, pad to a word
inline constexpr std::uint8_t kElement8 = 0x28;
inline constexpr std::uint8_t kElement16 = 0x29;
inline constexpr std::uint8_t kElement32 = 0x2A;
}  // namespace segment

inline const core::Bytes kMessageRouterPath{0x20, 0x02, 0x24, 0x01};
inline const core::Bytes kConnectionManagerPath{0x20, 0x06, 0x24, 0x01};
inline const core::Bytes kIdentityPath{0x20, 0x01, 0x24, 0x01};

// ---- Tag texts -----------------------------------------------------------------

struct TagPart {
  std::string name;
  std::vector<std::uint32_t> indices;
  bool operator==(const TagPart&) const = default;
};

struct TagPath {
  std::vector<TagPart> parts;
  std::string text;  // the name pieces joined with "." (no bit number)
  std::optional<std::uint8_t> bit;
  bool operator==(const TagPath&) const = default;
};

// tag = part { "." part } [ "." bit ]; part = identifier [ "[" index { "," index } "]" ].
// Names of 256 bytes or more do not fit a symbolic segment and are invalid.
std::optional<TagPath> parse_tag_path(std::string_view text);
bool is_tag_identifier(std::string_view text);
core::Bytes encode_symbolic_path(std::span<const TagPart> parts);

// The route's comma-separated numbers (0-255) as port-segment bytes, padded to
// whole 16-bit words. An empty text is the empty route; any other piece that is
// not such a number is an error naming it.
std::expected<core::Bytes, std::string> parse_route_path(std::string_view text);

// ---- Types and variables ---------------------------------------------------------

// A CIP data type: the code and, for structures (0x02A0), the structure handle.
struct CipType {
  std::uint16_t code = 0;
  std::uint16_t handle = 0;
  bool operator==(const CipType&) const = default;
};

inline constexpr std::uint16_t kStructType = 0x02A0;
inline constexpr std::uint16_t kLogixStringHandle = 0x0FCE;
inline constexpr std::size_t kLogixStringSize = 88;  // LEN (DINT), 82 characters, 2 pad bytes

std::optional<CipType> clx_data_type(std::string_view type_name);
// The byte size of one element of the type; 0 when unknown.
std::size_t cip_element_size(CipType type);
// Type code, then the structure handle when the type is a structure.
void put_type(core::Bytes& out, CipType type);

struct ClxVar {
  std::string name;
  std::string tag;
  std::string type_name;
  std::optional<CipType> cip_type;
  std::uint32_t size_in_bits = 0;
  std::optional<std::uint8_t> bit;
  // Why the variable cannot be addressed (no or no valid ClxPath); empty when
  // it can. Such a variable stays in the session and reads "not polled".
  std::string left_out;
};

// Every variable in order; one without a valid ClxPath carries the reason in
// `left_out`.
std::vector<ClxVar> parse_clx_variables(const std::vector<core::Variable>& vars);

// ---- Requests ------------------------------------------------------------------------

core::Bytes encode_request(std::uint8_t service, std::span<const std::uint8_t> path, std::span<const std::uint8_t> data);
core::Bytes encode_read_tag(std::span<const std::uint8_t> epath, std::uint16_t count);
core::Bytes encode_read_tag_fragmented(std::span<const std::uint8_t> epath, std::uint16_t count, std::uint32_t offset);
core::Bytes encode_write_tag(std::span<const std::uint8_t> epath, CipType type, std::uint16_t count,
                       std::span<const std::uint8_t> value);
core::Bytes encode_write_tag_fragmented(std::span<const std::uint8_t> epath, CipType type, std::uint16_t count,
                                  std::uint32_t offset, std::span<const std::uint8_t> value);
// Read-Modify-Write Tag: bits set in `or_mask` are set, bits clear in `and_mask`
// are cleared; both masks have the same size.
core::Bytes encode_read_modify_write(std::span<const std::uint8_t> epath, std::span<const std::uint8_t> or_mask,
                               std::span<const std::uint8_t> and_mask);
core::Bytes encode_multiple_service(std::span<const core::Bytes> requests);
// Unconnected Send to the local Connection Manager, which passes `message`
// along `route` (port segments) to the target's Message Router.
core::Bytes encode_unconnected_send(std::span<const std::uint8_t> message, std::span<const std::uint8_t> route);

struct ForwardOpenParams {
  std::uint32_t o2t_id = 0x20000002;
  std::uint32_t t2o_id = 0x20000003;
  std::uint16_t connection_serial = 0;
  std::uint16_t vendor_id = 0x1337;
  std::uint32_t originator_serial = 0;
  std::uint32_t o2t_rpi = 0x00201234;
  std::uint32_t t2o_rpi = 0x00204001;
  std::uint32_t o2t_params = 0x42000FA2;
  std::uint32_t t2o_params = 0x42000FA2;
  core::Bytes route;  // port segments in front of the Message Router
};
core::Bytes encode_large_forward_open(const ForwardOpenParams& p);
core::Bytes encode_forward_close(const ForwardOpenParams& p);

// ---- Replies -------------------------------------------------------------------------

struct CipReply {
  std::uint8_t service = 0;
  std::uint8_t status = 0;
  core::Bytes data;
};

std::expected<CipReply, ClxError> parse_cip_reply(std::span<const std::uint8_t> bytes);

struct ReadTagReply {
  CipType type;
  core::Bytes value;
  bool partial = false;  // general status 0x06: more bytes follow at the next offset
};

// The type code (with the structure handle of a structure) comes off the value.
std::expected<ReadTagReply, ClxError> parse_read_tag_reply(const CipReply& reply);

// The embedded replies of a Multiple Service Packet reply's data.
std::expected<std::vector<CipReply>, ClxError> parse_multiple_service_reply(std::span<const std::uint8_t> data,
                                                                            std::size_t expected);

}  // namespace korvidane::io::clx
