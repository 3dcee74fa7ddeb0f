/*
 * Turns MQTT packets into bytes and back. encode() visits the packet variant, builds the body and
 * has frame() put the first byte and length before it, while a PUBLISH gets its header from
 * PublishFrame. try_parse() works on a growing receive buffer: it reads the length, waits for the
 * whole body, then read_body() takes the fields in wire order through a BodyReader, and the first
 * failure ends the parse. The version passed in decides whether 5.0 property blocks are handled,
 * except for CONNECT, which goes by its own level.
 */
#include "io/mqtt/packet.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace korvidane::io::mqtt {

namespace {

std::string_view trim_line_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Writes a two-byte length, then the bytes.
void put_counted(core::WireWriter& out, std::string_view bytes) {
  out.u16be(static_cast<std::uint16_t>(bytes.size()));
  out.chars(bytes);
}

void put_counted(core::WireWriter& out, core::ByteSpan bytes) {
  out.u16be(static_cast<std::uint16_t>(bytes.size()));
  out.bytes(bytes);
}

// A 5.0 property block with no properties: its length, zero.
template <class Writer>
void put_empty_properties(Writer& out) {
  out.u8(0x00);
}

// Walks one packet body; every read past its end fails with Truncated.
class BodyReader {
 public:
  explicit BodyReader(core::ByteSpan body) : in_(body) {}

  std::size_t remaining() const { return in_.remaining(); }

  std::optional<MqttError> u8(std::uint8_t& out) {
    // The reader's state is checked after the read, so out is assigned even when an error comes
    // back.
    out = in_.u8();
    return status();
  }
  std::optional<MqttError> u16(std::uint16_t& out) {
    out = in_.u16be();
    return status();
  }
  std::optional<MqttError> bytes(Bytes& out) {
    // Takes a two-byte length and that many bytes. The status check comes before the copy, so out
    // keeps its old content on failure.
    const auto run = in_.counted_u16be();
    if (auto e = status()) return e;
    out.assign(run.begin(), run.end());
    return std::nullopt;
  }
  std::optional<MqttError> string(std::string& out) {
    const auto text = in_.string_u16be();
    if (auto e = status()) return e;
    out.assign(text);
    // out already holds the bad text when this fails; read_body() then returns the error and drops
    // the half-filled packet.
    if (!valid_utf8(out)) return MqttError::invalid_utf8();
    return std::nullopt;
  }
  // Takes all that is left, so it has to be the last read of a body. Nothing left gives empty
  // Bytes.
  Bytes rest() {
    const auto run = in_.bytes(in_.remaining());
    return Bytes(run.begin(), run.end());
  }
  // 5.0 properties are passed over: a varint length, then that many bytes.
  std::optional<MqttError> skip_properties() {
    const auto length = in_.varint(4);
    // over_cap tells a varint longer than four bytes from one cut short. The body is complete by
    // now, so running out is an error here, whereas parse_varint() answers NeedMore.
    if (!in_.ok()) return in_.error()->over_cap ? MqttError::malformed_varint() : MqttError::truncated();
    in_.skip(static_cast<std::size_t>(length));
    return status();
  }

 private:
  std::optional<MqttError> status() const {
    if (in_.ok()) return std::nullopt;
    return MqttError::truncated();
  }

  core::WireReader in_;
};

// Leaves the calling function with the error when expr holds one, and goes on otherwise. It
// expands to a plain if, so an else written after it would attach to that if.
#define KV_TRY(expr)            \
  if (auto kv_err_ = (expr)) {  \
    return std::move(*kv_err_); \
  }

// The low four bits written for each kind but PUBLISH; a received packet's are not looked at.
std::uint8_t required_flags(PacketType type) {
  // The MQTT standard fixes these bits at 0010 for the three kinds named here, and a receiver
  // closes the connection on other values.
  return (type == PacketType::PubRel || type == PacketType::Subscribe || type == PacketType::Unsubscribe) ? 0x2 : 0x0;
}

// CONNECT flags.
constexpr std::uint8_t kConnectCleanSession = 0x02;
constexpr std::uint8_t kConnectWill = 0x04;
constexpr std::uint8_t kConnectWillRetain = 0x20;
constexpr std::uint8_t kConnectPassword = 0x40;
constexpr std::uint8_t kConnectUserName = 0x80;
// The 5.0 property that keeps a session after the connection ends.
constexpr std::uint8_t kPropertySessionExpiry = 0x11;

constexpr std::uint8_t first_byte(PacketType type, std::uint8_t flags = 0) {
  // The type goes in the high half: SUBSCRIBE is 8 with flags 2, giving 0x82, and PUBREL is 6 with
  // flags 2, giving 0x62.
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 4 | flags);
}

std::variant<Packet, MqttError> read_body(std::uint8_t first, std::span<const std::uint8_t> body,
                                          ProtocolVersion version) {
  const auto type = static_cast<PacketType>(first >> 4);
  BodyReader r(body);
  const bool v5 = version == ProtocolVersion::V5;
  switch (type) {
    case PacketType::Connect: {
      Connect c;
      std::string name;
      std::uint8_t level = 0, flags = 0;
      KV_TRY(r.string(name));
      KV_TRY(r.u8(level));
      KV_TRY(r.u8(flags));
      KV_TRY(r.u16(c.keep_alive));
      // Any level but 3 and 5 is read as 3.1.1. The protocol name is read to get past it and is
      // not compared with anything.
      c.version = level == 3 ? ProtocolVersion::V31 : level == 5 ? ProtocolVersion::V5 : ProtocolVersion::V311;
      if (level == 5) KV_TRY(r.skip_properties());
      KV_TRY(r.string(c.client_id));
      // The order on the wire is fixed: client id, will, user name, password. A field whose flag
      // is clear takes no bytes, so its branch must read nothing.
      if (flags & kConnectWill) {
        Will w;
        if (level == 5) KV_TRY(r.skip_properties());
        KV_TRY(r.string(w.topic));
        KV_TRY(r.bytes(w.payload));
        // The will's QoS is in bits 3 and 4: flags 0x0E shifted by 3 gives 1, so a QoS 1 will,
        // with the clean session and will bits below it.
        w.qos = (flags >> 3) & 3;
        w.retain = (flags & kConnectWillRetain) != 0;
        c.will = std::move(w);
      }
      if (flags & kConnectUserName) {
        std::string user;
        KV_TRY(r.string(user));
        c.username = std::move(user);
      }
      if (flags & kConnectPassword) {
        std::string pass;
        KV_TRY(r.string(pass));
        c.password = std::move(pass);
      }
      c.clean_session = (flags & kConnectCleanSession) != 0;
      return c;
    }
    case PacketType::ConnAck: {
      if (body.size() < 2) return MqttError::truncated();
      ConnAck a;
      std::uint8_t sp = 0;
      KV_TRY(r.u8(sp));
      KV_TRY(r.u8(a.code));
      a.session_present = (sp & 1) != 0;
      // A 5.0 CONNACK of just two bytes is accepted as one without a property block.
      if (v5 && body.size() > 2) KV_TRY(r.skip_properties());
      return a;
    }
    case PacketType::Publish: {
      Publish p;
      KV_TRY(r.string(p.topic));
      p.qos = publish_qos(first);
      // The packet id is on the wire only above QoS 0, so the flags of the first byte decide where
      // the payload starts. With 0x3D, bits 1 and 2 give QoS 2, and both dup and retain are set.
      if (p.qos != 0) {
        std::uint16_t id = 0;
        KV_TRY(r.u16(id));
        p.packet_id = id;
      }
      if (v5) KV_TRY(r.skip_properties());
      // The payload has no length of its own. In 3.1.1, a body of 10 bytes with topic "a/b" at QoS
      // 1 spends 5 on the topic and 2 on the id, leaving 3.
      p.payload = r.rest();
      p.retain = (first & kPublishRetain) != 0;
      p.dup = (first & kPublishDup) != 0;
      return p;
    }
    case PacketType::PubAck: {
      PubAck a;
      KV_TRY(r.u16(a.packet_id));
      // A body that ends after the id leaves reason at 0. Bytes after the reason stay unread
      // without harm to the next packet, since try_parse() takes the packet's size from its
      // header.
      if (r.remaining() > 0) KV_TRY(r.u8(a.reason));
      return a;
    }
    case PacketType::PubRec: {
      PubRec p;
      KV_TRY(r.u16(p.packet_id));
      return p;
    }
    case PacketType::PubRel: {
      PubRel p;
      KV_TRY(r.u16(p.packet_id));
      return p;
    }
    case PacketType::PubComp: {
      PubComp p;
      KV_TRY(r.u16(p.packet_id));
      return p;
    }
    case PacketType::Subscribe: {
      Subscribe s;
      KV_TRY(r.u16(s.packet_id));
      if (v5) KV_TRY(r.skip_properties());
      // The pairs run to the end of the body, with no count before them. One cut short fails the
      // whole packet, and none at all gives an empty list.
      while (r.remaining() > 0) {
        std::string filter;
        std::uint8_t options = 0;
        KV_TRY(r.string(filter));
        KV_TRY(r.u8(options));
        // Only the QoS bits are kept: options 0x2D become 1.
        s.filters.emplace_back(std::move(filter), options & 3);
      }
      return s;
    }
    case PacketType::SubAck: {
      SubAck s;
      KV_TRY(r.u16(s.packet_id));
      if (v5) KV_TRY(r.skip_properties());
      s.codes = r.rest();
      return s;
    }
    case PacketType::Unsubscribe: {
      Unsubscribe u;
      KV_TRY(r.u16(u.packet_id));
      if (v5) KV_TRY(r.skip_properties());
      while (r.remaining() > 0) {
        std::string filter;
        KV_TRY(r.string(filter));
        u.filters.push_back(std::move(filter));
      }
      return u;
    }
    case PacketType::UnsubAck: {
      UnsubAck u;
      KV_TRY(r.u16(u.packet_id));
      return u;
    }
    case PacketType::PingReq: return PingReq{};
    case PacketType::PingResp: return PingResp{};
    case PacketType::Disconnect: {
      Disconnect d;
      // An empty body leaves reason at 0, a normal disconnection.
      if (r.remaining() > 0) KV_TRY(r.u8(d.reason));
      return d;
    }
    default: return MqttError::unknown_type(static_cast<std::uint8_t>(type));
  }
}

}  // namespace

ProtocolVersion parse_protocol_version(std::string_view text) {
  const auto t = trim_line_blanks(text);
  // The match is exact and case-sensitive, so "V5" falls through to 3.1.1.
  if (t == "3.1" || t == "3" || t == "v3" || t == "v3.1") return ProtocolVersion::V31;
  if (t == "5" || t == "5.0" || t == "v5" || t == "v5.0") return ProtocolVersion::V5;
  return ProtocolVersion::V311;
}

std::uint8_t protocol_level(ProtocolVersion version) {
  switch (version) {
    case ProtocolVersion::V31: return 3;
    case ProtocolVersion::V5: return 5;
    default: return 4;
  }
}

std::string MqttError::text() const {
  // There is no default case, so a compiler can warn when a new Kind has no text.
  switch (kind_) {
    case Kind::MalformedVarint: return "malformed remaining-length varint";
    case Kind::Truncated: return "truncated packet body";
    case Kind::InvalidUtf8: return "invalid UTF-8 string in packet";
    case Kind::UnknownType: return fmt::format("unknown control packet type {}", code_);
    case Kind::ConnectRefused: return fmt::format("CONNECT refused, reason code 0x{:02X}", code_);
    case Kind::SubscribeFailed: return fmt::format("SUBSCRIBE failed, reason code 0x{:02X}", code_);
    case Kind::PacketTooLarge: return fmt::format("packet too large: {} bytes", detail_);
  }
  return {};
}

std::uint8_t MqttError::disconnect_reason() const {
  switch (kind_) {
    case Kind::PacketTooLarge: return kReasonPacketTooLarge;
    case Kind::UnknownType: return kReasonProtocolError;
    // A new Kind is reported as malformed unless it gets a case of its own.
    default: return kReasonMalformed;
  }
}

bool valid_utf8(std::string_view text) { return core::is_well_formed_utf8(text); }

namespace {

Bytes frame(std::uint8_t first, const Bytes& body) {
  Bytes out;
  // Room for the first byte and a length of at most four, so writing does not reallocate. A body
  // of 200 bytes has the length bytes 0xC8 0x01 and makes a packet of 203.
  out.reserve(body.size() + 5);
  core::WireWriter w(out);
  w.u8(first);
  w.varint(body.size());
  w.bytes(body);
  return out;
}

}  // namespace

Bytes encode(const Packet& packet, ProtocolVersion version) {
  const bool v5 = version == ProtocolVersion::V5;
  Bytes body;
  core::WireWriter w(body);
  return std::visit(
      [&](const auto& p) -> Bytes {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Connect>) {
          // CONNECT goes by its own version field and not by the argument, as it is the packet
          // that announces the version.
          const bool cv5 = p.version == ProtocolVersion::V5;
          // 3.1 goes by the name MQIsdp with level 3; the later versions say MQTT with levels 4
          // and 5.
          put_counted(w, p.version == ProtocolVersion::V31 ? "MQIsdp" : "MQTT");
          w.u8(protocol_level(p.version));
          std::uint8_t flags = 0;
          if (p.clean_session) flags |= kConnectCleanSession;
          // A retained QoS 2 will adds 0x04, 0x10 and 0x20; with a clean session the byte is 0x36.
          // The mask keeps a larger qos out of the neighbouring bits.
          if (p.will)
            flags |= kConnectWill | static_cast<std::uint8_t>((p.will->qos & 3) << 3) |
                     (p.will->retain ? kConnectWillRetain : 0);
          if (p.password) flags |= kConnectPassword;
          if (p.username) flags |= kConnectUserName;
          w.u8(flags);
          w.u16be(p.keep_alive);
          if (cv5) {
            if (p.session_expiry) {
              w.varint(5);  // the block's length: the property's id and its four bytes
              w.u8(kPropertySessionExpiry);
              w.u32be(*p.session_expiry);
            } else {
              put_empty_properties(w);
            }
          }
          put_counted(w, p.client_id);
          if (p.will) {
            if (cv5) put_empty_properties(w);
            put_counted(w, p.will->topic);
            put_counted(w, core::ByteSpan(p.will->payload));
          }
          // The user name goes first although its flag is the higher bit; read_body() relies on
          // the same order.
          if (p.username) put_counted(w, *p.username);
          if (p.password) put_counted(w, *p.password);
          return frame(first_byte(PacketType::Connect), body);
        } else if constexpr (std::is_same_v<T, ConnAck>) {
          w.u8(p.session_present ? 1 : 0);
          w.u8(p.code);
          if (v5) put_empty_properties(w);
          return frame(first_byte(PacketType::ConnAck), body);
        } else if constexpr (std::is_same_v<T, Subscribe>) {
          w.u16be(p.packet_id);
          if (v5) put_empty_properties(w);
          for (const auto& [filter, qos] : p.filters) {
            put_counted(w, filter);
            w.u8(qos & 3);
          }
          return frame(first_byte(PacketType::Subscribe, required_flags(PacketType::Subscribe)), body);
        } else if constexpr (std::is_same_v<T, SubAck>) {
          w.u16be(p.packet_id);
          if (v5) put_empty_properties(w);
          w.bytes(p.codes);
          return frame(first_byte(PacketType::SubAck), body);
        } else if constexpr (std::is_same_v<T, Unsubscribe>) {
          w.u16be(p.packet_id);
          if (v5) put_empty_properties(w);
          for (const auto& filter : p.filters) put_counted(w, filter);
          return frame(first_byte(PacketType::Unsubscribe, required_flags(PacketType::Unsubscribe)), body);
        } else if constexpr (std::is_same_v<T, UnsubAck>) {
          w.u16be(p.packet_id);
          if (v5) {
            put_empty_properties(w);
            // At least one reason is written even for a filter_count of 0. Three filters make a
            // body of 2 + 1 + 3 = 6 bytes.
            w.zeros(std::max<std::size_t>(p.filter_count, 1));  // reason 0x00, success, for each filter
          }
          return frame(first_byte(PacketType::UnsubAck), body);
        } else if constexpr (std::is_same_v<T, Publish>) {
          // body and frame() are not used here: the frame needs only the sizes, so topic and
          // payload are copied once, straight into out.
          const PublishFrame own(p.topic.size(), p.payload.size(), p.qos, p.packet_id, p.retain, p.dup, version);
          Bytes out;
          out.reserve(own.size() + p.topic.size() + p.payload.size());
          core::WireWriter o(out);
          o.bytes(own.head());
          o.chars(p.topic);
          o.bytes(own.mid());
          o.bytes(p.payload);
          return out;
        } else if constexpr (std::is_same_v<T, PubAck>) {
          w.u16be(p.packet_id);
          return frame(first_byte(PacketType::PubAck), body);
        } else if constexpr (std::is_same_v<T, PubRec>) {
          w.u16be(p.packet_id);
          return frame(first_byte(PacketType::PubRec), body);
        } else if constexpr (std::is_same_v<T, PubRel>) {
          w.u16be(p.packet_id);
          return frame(first_byte(PacketType::PubRel, required_flags(PacketType::PubRel)), body);
        } else if constexpr (std::is_same_v<T, PubComp>) {
          w.u16be(p.packet_id);
          return frame(first_byte(PacketType::PubComp), body);
        } else if constexpr (std::is_same_v<T, PingReq>) {
          return frame(first_byte(PacketType::PingReq), body);
        } else if constexpr (std::is_same_v<T, PingResp>) {
          return frame(first_byte(PacketType::PingResp), body);
        } else {
          // A zero reason is left out, and the empty body reads back as 0. Versions before 5.0
          // have no reason in this packet.
          if (v5 && p.reason != 0) w.u8(p.reason);
          return frame(first_byte(PacketType::Disconnect), body);
        }
      },
      packet);
}

PublishFrame::PublishFrame(std::size_t topic_size, std::size_t payload_size, std::uint8_t qos,
                           std::optional<std::uint16_t> packet_id, bool retain, bool dup, ProtocolVersion version) {
  const bool v5 = version == ProtocolVersion::V5;
  const auto flags =
      static_cast<std::uint8_t>((dup ? kPublishDup : 0) | ((qos & 3) << 1) | (retain ? kPublishRetain : 0));
  // The length comes before everything it counts, so it is worked out from the sizes, which must
  // match the topic and payload later sent. For a 3-byte topic and a 10-byte payload at QoS 1 in
  // 5.0 it is 2 + 3 + 2 + 1 + 10 = 18; head() is then 4 bytes and mid() 3.
  const std::size_t remaining = 2 + topic_size + (qos != 0 ? 2 : 0) + (v5 ? 1 : 0) + payload_size;
  core::BasicWireWriter<decltype(bytes_)> w(bytes_);
  w.u8(first_byte(PacketType::Publish, flags));
  w.varint(remaining);
  w.u16be(static_cast<std::uint16_t>(topic_size));
  // The topic belongs at this point. What is written after it is mid(), which stays empty at QoS 0
  // before 5.0.
  split_ = static_cast<std::uint8_t>(bytes_.size());
  // A missing id is sent as 0, so callers must give one above QoS 0.
  if (qos != 0) w.u16be(packet_id.value_or(0));
  if (v5) put_empty_properties(w);
}

std::variant<NeedMore, std::pair<std::uint32_t, std::size_t>, MqttError> parse_varint(
    std::span<const std::uint8_t> buffer, std::size_t start) {
  core::WireReader in(buffer, start);
  const auto value = in.varint(4);
  if (!in.ok()) {
    // Too many length bytes can't be mended by waiting, but a buffer that ends inside the varint
    // can.
    if (in.error()->over_cap) return MqttError::malformed_varint();
    return NeedMore{};
  }
  // The position counts from the buffer's front, so start is taken off: 0xC8 0x01 at index 1 gives
  // the value 200 and 2 bytes.
  return std::pair{static_cast<std::uint32_t>(value), in.position() - start};
}

ParseResult try_parse(std::span<const std::uint8_t> buffer, ProtocolVersion version, std::size_t max_body) {
  // The shortest packet, such as a PINGREQ, is a first byte and a zero length.
  if (buffer.size() < 2) return NeedMore{};
  auto length = parse_varint(buffer, 1);
  if (std::holds_alternative<NeedMore>(length)) return NeedMore{};
  if (auto* e = std::get_if<MqttError>(&length)) return *e;
  const auto [remaining, used] = std::get<std::pair<std::uint32_t, std::size_t>>(length);
  if (remaining > max_body) return MqttError::too_large(remaining);
  // The whole packet, first byte and length included, is what the caller has to drop from its
  // buffer: 1 + 2 + 200 = 203.
  const std::size_t size = 1 + used + remaining;
  if (buffer.size() < size) return NeedMore{};
  const std::uint8_t first = buffer[0];
  const std::uint8_t type = first >> 4;
  if (type == 0 || type == 15) return MqttError::unknown_type(type);
  // The span ends where this packet ends, so a wrong inner length gives Truncated and can't reach
  // into the next packet in the buffer.
  auto body = read_body(first, buffer.subspan(1 + used, remaining), version);
  if (auto* e = std::get_if<MqttError>(&body)) return *e;
  return Parsed{std::move(std::get<Packet>(body)), size};
}

}  // namespace korvidane::io::mqtt
