#pragma once
// MQTT control packets of 3.1, 3.1.1 and 5.0 and their wire form. 5.0 property
// blocks are written empty and skipped unread when received.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "core/wire.hpp"

namespace korvidane::io::mqtt {

enum class ProtocolVersion : std::uint8_t { V31, V311, V5 };

// The `protocolVersion` setting: "3.1", "3", "v3", "v3.1" → 3.1; "5", "5.0", "v5",
// "v5.0" → 5.0; anything else → 3.1.1. Blanks around the text are ignored.
ProtocolVersion parse_protocol_version(std::string_view text);
std::uint8_t protocol_level(ProtocolVersion version);
inline bool has_properties(ProtocolVersion version) { return version == ProtocolVersion::V5; }

using core::Bytes;

// Control packet types, the high four bits of a packet's first byte.
enum class PacketType : std::uint8_t {
  Connect = 1,
  ConnAck = 2,
  Publish = 3,
  PubAck = 4,
  PubRec = 5,
  PubRel = 6,
  PubComp = 7,
  Subscribe = 8,
  SubAck = 9,
  Unsubscribe = 10,
  UnsubAck = 11,
  PingReq = 12,
  PingResp = 13,
  Disconnect = 14,
};

// PUBLISH's fixed-header flags; its QoS sits in bits 1 and 2.
inline constexpr std::uint8_t kPublishRetain = 0x01;
inline constexpr std::uint8_t kPublishDup = 0x08;
inline std::uint8_t publish_qos(std::uint8_t first) { return (first >> 1) & 0x03; }

struct Will {
  std::string topic;
  Bytes payload;
  std::uint8_t qos = 0;
  bool retain = false;
  bool operator==(const Will&) const = default;
};

struct Connect {
  ProtocolVersion version = ProtocolVersion::V311;
  std::string client_id;
  bool clean_session = true;
  std::uint16_t keep_alive = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<Will> will;
  // 5.0 only: the Session Expiry Interval property, written when set.
  std::optional<std::uint32_t> session_expiry;
  bool operator==(const Connect&) const = default;
};

struct ConnAck {
  bool session_present = false;
  std::uint8_t code = 0;
  bool operator==(const ConnAck&) const = default;
};

struct Subscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::pair<std::string, std::uint8_t>> filters;
  bool operator==(const Subscribe&) const = default;
};

struct SubAck {
  std::uint16_t packet_id = 0;
  Bytes codes;
  bool operator==(const SubAck&) const = default;
};

struct Unsubscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::string> filters;
  bool operator==(const Unsubscribe&) const = default;
};

struct UnsubAck {
  std::uint16_t packet_id = 0;
  // 5.0: one reason code per filter of the UNSUBSCRIBE answered (written as 0x00 each).
  std::size_t filter_count = 1;
  bool operator==(const UnsubAck&) const = default;
};

struct Publish {
  std::string topic;
  std::optional<std::uint16_t> packet_id;
  Bytes payload;
  std::uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  bool operator==(const Publish&) const = default;
};

struct PubAck {
  std::uint16_t packet_id = 0;
  std::uint8_t reason = 0;  // read when present; never written
  bool operator==(const PubAck&) const = default;
};
struct PubRec {
  std::uint16_t packet_id = 0;
  bool operator==(const PubRec&) const = default;
};
struct PubRel {
  std::uint16_t packet_id = 0;
  bool operator==(const PubRel&) const = default;
};
struct PubComp {
  std::uint16_t packet_id = 0;
  bool operator==(const PubComp&) const = default;
};
struct PingReq {
  bool operator==(const PingReq&) const = default;
};
struct PingResp {
  bool operator==(const PingResp&) const = default;
};
struct Disconnect {
  std::uint8_t reason = 0;
  bool operator==(const Disconnect&) const = default;
};

using Packet = std::variant<Connect, ConnAck, Subscribe, SubAck, Unsubscribe, UnsubAck, Publish, PubAck, PubRec, PubRel,
                            PubComp, PingReq, PingResp, Disconnect>;

// 5.0 reason codes the driver sends.
inline constexpr std::uint8_t kReasonMalformed = 0x81;
inline constexpr std::uint8_t kReasonProtocolError = 0x82;
inline constexpr std::uint8_t kReasonBadCredentials = 0x87;
inline constexpr std::uint8_t kReasonKeepAliveTimeout = 0x8D;
inline constexpr std::uint8_t kReasonSessionTakenOver = 0x8E;
inline constexpr std::uint8_t kReasonPacketTooLarge = 0x95;

class MqttError {
 public:
  enum class Kind : std::uint8_t {
    MalformedVarint,
    Truncated,
    InvalidUtf8,
    UnknownType,
    ConnectRefused,
    SubscribeFailed,
    PacketTooLarge,  // the remaining length is above the reader's limit
  };

  static MqttError malformed_varint() { return {Kind::MalformedVarint, 0, {}}; }
  static MqttError truncated() { return {Kind::Truncated, 0, {}}; }
  static MqttError invalid_utf8() { return {Kind::InvalidUtf8, 0, {}}; }
  static MqttError unknown_type(std::uint8_t type) { return {Kind::UnknownType, type, {}}; }
  static MqttError connect_refused(std::uint8_t code) { return {Kind::ConnectRefused, code, {}}; }
  static MqttError subscribe_failed(std::uint8_t code) { return {Kind::SubscribeFailed, code, {}}; }
  static MqttError too_large(std::size_t size) { return {Kind::PacketTooLarge, 0, std::to_string(size)}; }

  Kind kind() const { return kind_; }
  std::uint8_t code() const { return code_; }
  std::string text() const;
  // The 5.0 DISCONNECT reason for a peer that sent a packet failing this way.
  std::uint8_t disconnect_reason() const;

  bool operator==(const MqttError&) const = default;

 private:
  MqttError(Kind kind, std::uint8_t code, std::string detail) : kind_(kind), code_(code), detail_(std::move(detail)) {}
  Kind kind_;
  std::uint8_t code_;
  std::string detail_;
};

// Result of try_parse: no complete packet yet, a packet with the bytes it took, or an error.
struct NeedMore {
  bool operator==(const NeedMore&) const = default;
};
struct Parsed {
  Packet packet;
  std::size_t size = 0;
};
using ParseResult = std::variant<NeedMore, Parsed, MqttError>;

// The largest remaining length the format can express.
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;

Bytes encode(const Packet& packet, ProtocolVersion version);

// A PUBLISH's own bytes around its topic and payload: the packet is head(), the
// topic, mid(), the payload. One topic and payload can so go to many clients, each
// with its own packet id, QoS and version, without a copy for each.
class PublishFrame {
 public:
  PublishFrame(std::size_t topic_size, std::size_t payload_size, std::uint8_t qos,
               std::optional<std::uint16_t> packet_id, bool retain, bool dup, ProtocolVersion version);

  // The fixed header and the topic's length.
  std::span<const std::uint8_t> head() const { return {bytes_.data(), split_}; }
  // The packet id (QoS 1 and 2) and the 5.0 property block.
  std::span<const std::uint8_t> mid() const { return {bytes_.data() + split_, bytes_.size() - split_}; }
  std::size_t size() const { return bytes_.size(); }

 private:
  // At most 1 + 5 + 2 before the topic and 2 + 1 after it.
  boost::container::static_vector<std::uint8_t, 11> bytes_;
  std::uint8_t split_ = 0;
};

// Reads one packet from the front of `buffer` with the connection's version (a CONNECT
// is read by its own level). Fields are taken as they come: a PUBLISH's or a will's
// topic and QoS (3 included) are not checked, and the low four bits of the first byte
// are read only for a PUBLISH, as its flags. A remaining length above `max_body` fails
// at once, before the body arrives.
ParseResult try_parse(std::span<const std::uint8_t> buffer, ProtocolVersion version,
                      std::size_t max_body = kMaxRemainingLength);

// Remaining-length varint at `start`: (value, byte count), NeedMore or MalformedVarint.
std::variant<NeedMore, std::pair<std::uint32_t, std::size_t>, MqttError> parse_varint(
    std::span<const std::uint8_t> buffer, std::size_t start);

bool valid_utf8(std::string_view text);

}  // namespace korvidane::io::mqtt
