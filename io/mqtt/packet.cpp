#include "io/mqtt/packet.hpp"

#include <fmt/format.h>

namespace korvidane::io::mqtt {

namespace {

std::string_view trim_line_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_binary(Bytes& out, const Bytes& bytes) {
  put_u16(out, static_cast<std::uint16_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Walks one packet body; every read past its end fails with Truncated.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}

  std::size_t remaining() const { return body_.size() - pos_; }

  std::optional<MqttError> u8(std::uint8_t& out) {
    if (remaining() < 1) return MqttError::truncated();
    out = body_[pos_++];
    return std::nullopt;
  }
  std::optional<MqttError> u16(std::uint16_t& out) {
    if (remaining() < 2) return MqttError::truncated();
    out = static_cast<std::uint16_t>((body_[pos_] << 8) | body_[pos_ + 1]);
    pos_ += 2;
    return std::nullopt;
  }
  std::optional<MqttError> bytes(Bytes& out) {
    std::uint16_t n = 0;
    if (auto e = u16(n)) return e;
    if (remaining() < n) return MqttError::truncated();
    out.assign(body_.begin() + static_cast<long>(pos_), body_.begin() + static_cast<long>(pos_ + n));
    pos_ += n;
    return std::nullopt;
  }
  std::optional<MqttError> string(std::string& out) {
    std::uint16_t n = 0;
    if (auto e = u16(n)) return e;
    if (remaining() < n) return MqttError::truncated();
    out.assign(reinterpret_cast<const char*>(body_.data() + pos_), n);
    pos_ += n;
    if (!valid_utf8(out)) return MqttError::invalid_utf8();
    return std::nullopt;
  }
  Bytes rest() {
    Bytes out(body_.begin() + static_cast<long>(pos_), body_.end());
    pos_ = body_.size();
    return out;
  }
  std::optional<MqttError> skip_properties() {
    auto count = parse_varint(body_, pos_);
    if (std::holds_alternative<NeedMore>(count)) return MqttError::truncated();
    if (auto* e = std::get_if<MqttError>(&count)) return *e;
    auto [length, used] = std::get<std::pair<std::uint32_t, std::size_t>>(count);
    pos_ += used;
    if (remaining() < length) return MqttError::truncated();
    pos_ += length;
    return std::nullopt;
  }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

#define KV_TRY(expr)            \
  if (auto kv_err_ = (expr)) {  \
    return std::move(*kv_err_); \
  }

bool has_wildcard(std::string_view topic) { return topic.find_first_of("+#") != std::string_view::npos; }

// The low four bits that 3.1.1 and 5.0 require for each kind but PUBLISH.
std::uint8_t required_flags(std::uint8_t type) { return (type == 6 || type == 8 || type == 10) ? 0x2 : 0x0; }

std::variant<Packet, MqttError> read_body(std::uint8_t first, std::span<const std::uint8_t> body,
                                          ProtocolVersion version) {
  const std::uint8_t type = first >> 4;
  Reader r(body);
  const bool v5 = version == ProtocolVersion::V5;
  switch (type) {
    case 1: {
      Connect c;
      std::string name;
      std::uint8_t level = 0, flags = 0;
      KV_TRY(r.string(name));
      KV_TRY(r.u8(level));
      KV_TRY(r.u8(flags));
      KV_TRY(r.u16(c.keep_alive));
      c.version = level == 3 ? ProtocolVersion::V31 : level == 5 ? ProtocolVersion::V5 : ProtocolVersion::V311;
      if (level == 5) KV_TRY(r.skip_properties());
      KV_TRY(r.string(c.client_id));
      if (flags & 0x04) {
        Will w;
        if (level == 5) KV_TRY(r.skip_properties());
        KV_TRY(r.string(w.topic));
        KV_TRY(r.bytes(w.payload));
        w.qos = (flags >> 3) & 3;
        w.retain = (flags & 0x20) != 0;
        if (w.qos == 3) return MqttError::malformed("will QoS 3");
        if (has_wildcard(w.topic)) return MqttError::malformed("wildcard in will topic");
        c.will = std::move(w);
      }
      if (flags & 0x80) {
        std::string user;
        KV_TRY(r.string(user));
        c.username = std::move(user);
      }
      if (flags & 0x40) {
        std::string pass;
        KV_TRY(r.string(pass));
        c.password = std::move(pass);
      }
      c.clean_session = (flags & 0x02) != 0;
      return c;
    }
    case 2: {
      if (body.size() < 2) return MqttError::truncated();
      ConnAck a;
      std::uint8_t sp = 0;
      KV_TRY(r.u8(sp));
      KV_TRY(r.u8(a.code));
      a.session_present = (sp & 1) != 0;
      if (v5 && body.size() > 2) KV_TRY(r.skip_properties());
      return a;
    }
    case 3: {
      Publish p;
      KV_TRY(r.string(p.topic));
      p.qos = (first >> 1) & 3;
      if (p.qos == 3) return MqttError::malformed("PUBLISH with QoS 3");
      if (has_wildcard(p.topic)) return MqttError::malformed("wildcard in PUBLISH topic");
      if (p.qos != 0) {
        std::uint16_t id = 0;
        KV_TRY(r.u16(id));
        p.packet_id = id;
      }
      if (v5) KV_TRY(r.skip_properties());
      p.payload = r.rest();
      p.retain = (first & 1) != 0;
      p.dup = (first & 8) != 0;
      return p;
    }
    case 4: {
      PubAck a;
      KV_TRY(r.u16(a.packet_id));
      if (r.remaining() > 0) KV_TRY(r.u8(a.reason));
      return a;
    }
    case 5: {
      PubRec p;
      KV_TRY(r.u16(p.packet_id));
      return p;
    }
    case 6: {
      PubRel p;
      KV_TRY(r.u16(p.packet_id));
      return p;
    }
    case 7: {
      PubComp p;
      KV_TRY(r.u16(p.packet_id));
      return p;
    }
    case 8: {
      Subscribe s;
      KV_TRY(r.u16(s.packet_id));
      if (v5) KV_TRY(r.skip_properties());
      while (r.remaining() > 0) {
        std::string filter;
        std::uint8_t options = 0;
        KV_TRY(r.string(filter));
        KV_TRY(r.u8(options));
        s.filters.emplace_back(std::move(filter), options & 3);
      }
      return s;
    }
    case 9: {
      SubAck s;
      KV_TRY(r.u16(s.packet_id));
      if (v5) KV_TRY(r.skip_properties());
      s.codes = r.rest();
      return s;
    }
    case 10: {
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
    case 11: {
      UnsubAck u;
      KV_TRY(r.u16(u.packet_id));
      return u;
    }
    case 12: return PingReq{};
    case 13: return PingResp{};
    case 14: {
      Disconnect d;
      if (r.remaining() > 0) KV_TRY(r.u8(d.reason));
      return d;
    }
    default: return MqttError::unknown_type(type);
  }
}

}  // namespace

ProtocolVersion parse_protocol_version(std::string_view text) {
  const auto t = trim_line_blanks(text);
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
  switch (kind_) {
    case Kind::MalformedVarint: return "malformed remaining-length varint";
    case Kind::Truncated: return "truncated packet body";
    case Kind::InvalidUtf8: return "invalid UTF-8 string in packet";
    case Kind::UnknownType: return fmt::format("unknown control packet type {}", code_);
    case Kind::ConnectRefused: return fmt::format("CONNECT refused, reason code 0x{:02X}", code_);
    case Kind::SubscribeFailed: return fmt::format("SUBSCRIBE failed, reason code 0x{:02X}", code_);
    case Kind::Malformed: return fmt::format("malformed packet: {}", detail_);
    case Kind::PacketTooLarge: return fmt::format("packet too large: {} bytes", detail_);
  }
  return {};
}

std::uint8_t MqttError::disconnect_reason() const {
  switch (kind_) {
    case Kind::PacketTooLarge: return kReasonPacketTooLarge;
    case Kind::UnknownType: return kReasonProtocolError;
    case Kind::Malformed:
      return detail_.find("topic") != std::string::npos ? kReasonTopicNameInvalid : kReasonMalformed;
    default: return kReasonMalformed;
  }
}

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0)
      len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      len = 4, cp = c & 0x07;
    else
      return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void put_varint(Bytes& out, std::uint32_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

void put_string(Bytes& out, std::string_view bytes) {
  put_u16(out, static_cast<std::uint16_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_empty_properties(Bytes& out) { out.push_back(0x00); }

Bytes frame(std::uint8_t first, const Bytes& body) {
  Bytes out;
  out.reserve(body.size() + 5);
  out.push_back(first);
  put_varint(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes encode(const Packet& packet, ProtocolVersion version) {
  const bool v5 = version == ProtocolVersion::V5;
  Bytes body;
  return std::visit(
      [&](const auto& p) -> Bytes {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Connect>) {
          const bool cv5 = p.version == ProtocolVersion::V5;
          put_string(body, p.version == ProtocolVersion::V31 ? "MQIsdp" : "MQTT");
          body.push_back(protocol_level(p.version));
          std::uint8_t flags = 0;
          if (p.clean_session) flags |= 0x02;
          if (p.will) flags |= 0x04 | static_cast<std::uint8_t>((p.will->qos & 3) << 3) | (p.will->retain ? 0x20 : 0);
          if (p.password) flags |= 0x40;
          if (p.username) flags |= 0x80;
          body.push_back(flags);
          put_u16(body, p.keep_alive);
          if (cv5) {
            if (p.session_expiry) {
              const std::uint32_t e = *p.session_expiry;
              body.insert(body.end(),
                          {0x05, 0x11, static_cast<std::uint8_t>(e >> 24), static_cast<std::uint8_t>(e >> 16),
                           static_cast<std::uint8_t>(e >> 8), static_cast<std::uint8_t>(e)});
            } else {
              put_empty_properties(body);
            }
          }
          put_string(body, p.client_id);
          if (p.will) {
            if (cv5) put_empty_properties(body);
            put_string(body, p.will->topic);
            put_binary(body, p.will->payload);
          }
          if (p.username) put_string(body, *p.username);
          if (p.password) put_string(body, *p.password);
          return frame(0x10, body);
        } else if constexpr (std::is_same_v<T, ConnAck>) {
          body = {static_cast<std::uint8_t>(p.session_present ? 1 : 0), p.code};
          if (v5) put_empty_properties(body);
          return frame(0x20, body);
        } else if constexpr (std::is_same_v<T, Subscribe>) {
          put_u16(body, p.packet_id);
          if (v5) put_empty_properties(body);
          for (const auto& [filter, qos] : p.filters) {
            put_string(body, filter);
            body.push_back(qos & 3);
          }
          return frame(0x82, body);
        } else if constexpr (std::is_same_v<T, SubAck>) {
          put_u16(body, p.packet_id);
          if (v5) put_empty_properties(body);
          body.insert(body.end(), p.codes.begin(), p.codes.end());
          return frame(0x90, body);
        } else if constexpr (std::is_same_v<T, Unsubscribe>) {
          put_u16(body, p.packet_id);
          if (v5) put_empty_properties(body);
          for (const auto& filter : p.filters) put_string(body, filter);
          return frame(0xA2, body);
        } else if constexpr (std::is_same_v<T, UnsubAck>) {
          put_u16(body, p.packet_id);
          if (v5) {
            put_empty_properties(body);
            body.insert(body.end(), std::max<std::size_t>(p.filter_count, 1), 0x00);
          }
          return frame(0xB0, body);
        } else if constexpr (std::is_same_v<T, Publish>) {
          put_string(body, p.topic);
          if (p.qos != 0) put_u16(body, p.packet_id.value_or(0));
          if (v5) put_empty_properties(body);
          body.insert(body.end(), p.payload.begin(), p.payload.end());
          const auto first =
              static_cast<std::uint8_t>(0x30 | (p.dup ? 8 : 0) | ((p.qos & 3) << 1) | (p.retain ? 1 : 0));
          return frame(first, body);
        } else if constexpr (std::is_same_v<T, PubAck>) {
          put_u16(body, p.packet_id);
          return frame(0x40, body);
        } else if constexpr (std::is_same_v<T, PubRec>) {
          put_u16(body, p.packet_id);
          return frame(0x50, body);
        } else if constexpr (std::is_same_v<T, PubRel>) {
          put_u16(body, p.packet_id);
          return frame(0x62, body);
        } else if constexpr (std::is_same_v<T, PubComp>) {
          put_u16(body, p.packet_id);
          return frame(0x70, body);
        } else if constexpr (std::is_same_v<T, PingReq>) {
          return frame(0xC0, body);
        } else if constexpr (std::is_same_v<T, PingResp>) {
          return frame(0xD0, body);
        } else {
          if (v5 && p.reason != 0) body.push_back(p.reason);
          return frame(0xE0, body);
        }
      },
      packet);
}

std::variant<NeedMore, std::pair<std::uint32_t, std::size_t>, MqttError> parse_varint(
    std::span<const std::uint8_t> buffer, std::size_t start) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (start + i >= buffer.size()) return NeedMore{};
    const std::uint8_t byte = buffer[start + i];
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return std::pair{value, i + 1};
  }
  return MqttError::malformed_varint();
}

ParseResult try_parse(std::span<const std::uint8_t> buffer, ProtocolVersion version, std::size_t max_body) {
  if (buffer.size() < 2) return NeedMore{};
  auto length = parse_varint(buffer, 1);
  if (std::holds_alternative<NeedMore>(length)) return NeedMore{};
  if (auto* e = std::get_if<MqttError>(&length)) return *e;
  const auto [remaining, used] = std::get<std::pair<std::uint32_t, std::size_t>>(length);
  if (remaining > max_body) return MqttError::too_large(remaining);
  const std::size_t size = 1 + used + remaining;
  if (buffer.size() < size) return NeedMore{};
  const std::uint8_t first = buffer[0];
  const std::uint8_t type = first >> 4;
  if (type == 0 || type == 15) return MqttError::unknown_type(type);
  if (type != 3) {
    const std::uint8_t flags = first & 0x0F;
    if (version != ProtocolVersion::V31) {
      if (flags != required_flags(type)) return MqttError::malformed("wrong fixed-header flags");
    }
  }
  auto body = read_body(first, buffer.subspan(1 + used, remaining), version);
  if (auto* e = std::get_if<MqttError>(&body)) return *e;
  return Parsed{std::move(std::get<Packet>(body)), size};
}

}  // namespace korvidane::io::mqtt
