/*
 * Turns tag paths, routes and variable types into CIP request bytes, and reply bytes back into
 * results. A tag path is parsed into named parts with indices; encoded as a symbolic path, these
 * go to the read and write encoders, which all finish in one shared request builder. Finished
 * requests can be packed into a multiple-service request or wrapped with a route. Replies take the
 * opposite way: the general header is split off first, then the service data is interpreted. No
 * function keeps state, and malformed input comes back as an empty optional or an error value.
 */
#include "io/clx/cip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/decoder.hpp"
#include "core/decoder_rules.hpp"

namespace korvidane::io::clx {

namespace {

// The result is a view into the caller's text, so it lives only as long as that text.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty piece.
// parse_tag_path relies on this to reject doubled, leading and trailing dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Reads one piece between dots, a name with an optional index list: "Arr[1, 2]" gives the name Arr
// and the indices 1 and 2. Anything malformed rejects the whole piece.
std::optional<TagPart> parse_part(std::string_view piece) {
  std::size_t open = piece.find('[');
  if (open == std::string_view::npos) {
    // The symbolic segment stores the name's length in one byte, hence the limit of 255.
    if (!is_tag_identifier(piece) || piece.size() > 255) return std::nullopt;
    return TagPart{std::string(piece), {}};
  }
  std::string_view name = piece.substr(0, open);
  if (!is_tag_identifier(name) || name.size() > 255) return std::nullopt;
  // Besides the missing bracket, this rules out lengths for which the subtraction below would wrap
  // around.
  if (piece.back() != ']' || open + 1 >= piece.size()) return std::nullopt;
  TagPart part{std::string(name), {}};
  // Takes the text between the brackets: for "A[12]" the size is 5 and open is 1, so two
  // characters are taken from position 2. Blanks around each index are allowed.
  for (std::string_view index : split(piece.substr(open + 1, piece.size() - open - 2), ',')) {
    auto v = core::parse_uint_text(trim(index), UINT32_MAX);
    if (!v) return std::nullopt;
    part.indices.push_back(static_cast<std::uint32_t>(*v));
  }
  return part;
}

}  // namespace

bool is_tag_identifier(std::string_view text) {
  if (text.empty()) return false;
  // Explicit ranges keep the answer independent of the locale and well defined for negative char
  // values.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Splits off a trailing bit number and parses the rest: "Motor.Flags.3" gives the parts Motor and
// Flags, bit 3 and the text "Motor.Flags". One bad piece rejects the whole path.
std::optional<TagPath> parse_tag_path(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string_view> pieces = split(text, '.');
  TagPath path;
  // A number on its own is no bit of anything, so "5" stays a piece and fails as a name. After a
  // dot there is no ambiguity, because a name cannot start with a digit.
  if (pieces.size() >= 2) {
    std::string_view last = pieces.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      auto bit = core::parse_uint_text(last, 255);
      // A bit number above 255 rejects the path; treating it as a member name instead would fail
      // anyway.
      if (!bit) return std::nullopt;
      path.bit = static_cast<std::uint8_t>(*bit);
      pieces.pop_back();
    }
  }
  for (std::string_view piece : pieces) {
    auto part = parse_part(piece);
    if (!part) return std::nullopt;
    if (!path.text.empty()) path.text += '.';
    path.text.append(piece);
    path.parts.push_back(std::move(*part));
  }
  return path;
}

// Every segment comes out with an even number of bytes, which encode_request needs to count the
// path in words. Arr[300] becomes the symbol code, 3, the three letters and a pad byte, then the
// 16-bit element code, a pad byte and 2C 01: ten bytes, or five words. Names must not exceed 255
// bytes, which parse_part ensures.
core::Bytes encode_symbolic_path(std::span<const TagPart> parts) {
  core::Bytes out;
  core::WireWriter w(out);
  for (const TagPart& part : parts) {
    w.u8(segment::kAnsiSymbol);
    // The length excludes the pad byte, so the receiver can tell padding from the name.
    w.u8(static_cast<std::uint8_t>(part.name.size()));
    w.chars(part.name);
    if (part.name.size() % 2) w.u8(0);
    // The smallest element segment that holds the index; the wider two carry
    // a pad byte so that the index starts on a 16-bit word.
    for (std::uint32_t index : part.indices) {
      if (index <= 0xFF) {
        w.u8(segment::kElement8);
        w.u8(static_cast<std::uint8_t>(index));
      } else if (index <= 0xFFFF) {
        w.u8(segment::kElement16);
        w.u8(0);
        w.u16le(static_cast<std::uint16_t>(index));
      } else {
        w.u8(segment::kElement32);
        w.u8(0);
        w.u32le(index);
      }
    }
  }
  return out;
}

// Reads a comma-separated route such as "1,0" into one byte for each number. A blank text is a
// valid, empty route, and the first bad number ends the parse with an error that quotes it.
std::expected<core::Bytes, std::string> parse_route_path(std::string_view text) {
  core::Bytes out;
  // Without this check, split would return one blank piece to be parsed as a number.
  if (trim(text).empty()) return out;
  for (std::string_view piece : split(text, ',')) {
    auto v = core::parse_uint_text(trim(piece), 255);
    if (!v) {
      return std::unexpected(fmt::format("routePath '{}': '{}' is not a number from 0 to 255", text, trim(piece)));
    }
    out.push_back(static_cast<std::uint8_t>(*v));
  }
  // The connection path is counted in 16-bit words; an odd route would push
  // the Message Router's last byte past the declared size.
  if (out.size() % 2) out.push_back(0);
  return out;
}

// Maps a variable's type name to its CIP type. A name that is not in the table gives no type;
// parse_clx_variables stores that as it is and does not mark the variable as left out.
std::optional<CipType> clx_data_type(std::string_view type_name) {
  std::string_view id = core::resolve_id_endian(type_name, core::Endian::Little);
  struct Entry {
    std::string_view name;
    CipType type;
  };
  static constexpr Entry kTable[] = {
      {"Bool", {0xC1, 0}},
      {"Int8", {0xC2, 0}},
      {"Int16 LittleEndian", {0xC3, 0}},
      {"Int32 LittleEndian", {0xC4, 0}},
      {"Int64 LittleEndian", {0xC5, 0}},
      {"UInt8", {0xC6, 0}},
      {"UInt16 LittleEndian", {0xC7, 0}},
      {"UInt32 LittleEndian", {0xC8, 0}},
      {"UInt64 LittleEndian", {0xC9, 0}},
      {"Single LittleEndian", {0xCA, 0}},
      {"Double LittleEndian", {0xCB, 0}},
      // The controller's STRING is a structure: a DINT length, then the characters.
      {"Logix STRING", {kStructType, kLogixStringHandle}},
      {"UTF-8", {0xDA, 0}},
  };
  for (const Entry& e : kTable)
    if (e.name == id) return e.type;
  return std::nullopt;
}

// Bytes that one element takes on the wire, or 0 where no fixed size is known. The 0 covers
// "UTF-8" (0xDA), although the table above maps it, and every structure but the controller's
// STRING, so callers must check before dividing or multiplying by it.
std::size_t cip_element_size(CipType type) {
  switch (type.code) {
    case 0xC1:
    case 0xC2:
    case 0xC6: return 1;
    case 0xC3:
    case 0xC7: return 2;
    case 0xC4:
    case 0xC8:
    case 0xCA:
    case 0xD3: return 4;
    case 0xC5:
    case 0xC9:
    case 0xCB: return 8;
    case kStructType: return type.handle == kLogixStringHandle ? kLogixStringSize : 0;
    default: return 0;
  }
}

// An elementary type takes two bytes and a structure four, since its handle follows the code.
// parse_read_tag_reply reads the same layout back.
void put_type(core::Bytes& out, CipType type) {
  core::WireWriter w(out);
  w.u16le(type.code);
  if (type.code == kStructType) w.u16le(type.handle);
}

// Returns one entry for each variable in the same order, including those without a usable path, so
// positions still match the input. An unusable entry has an empty path and its reason in left_out.
std::vector<ClxVar> parse_clx_variables(const std::vector<core::Variable>& vars) {
  std::vector<ClxVar> out;
  out.reserve(vars.size());
  for (const core::Variable& v : vars) {
    ClxVar kept{v.name, {}, v.type_name, std::nullopt, v.size_in_bits, std::nullopt, {}};
    auto text = v.param("ClxPath");
    if (!text) {
      kept.left_out = "no ClxPath parameter";
      out.push_back(std::move(kept));
      continue;
    }
    auto path = parse_tag_path(*text);
    if (!path) {
      kept.left_out = fmt::format("ClxPath '{}' is not a tag path", *text);
      out.push_back(std::move(kept));
      continue;
    }
    // The path text no longer contains the bit number, which travels separately: several bits of
    // one tag therefore carry the same path.
    out.push_back(ClxVar{v.name, path->text, v.type_name, clx_data_type(v.type_name), v.size_in_bits, path->bit, {}});
  }
  return out;
}

// Common frame of all requests: service, path length in words, path, data. The path must have an
// even size of at most 510 bytes, because the halved length is stored in a single byte.
core::Bytes encode_request(std::uint8_t service, std::span<const std::uint8_t> path, std::span<const std::uint8_t> data) {
  core::Bytes out;
  out.reserve(2 + path.size() + data.size());
  out.push_back(service);
  out.push_back(static_cast<std::uint8_t>(path.size() / 2));
  out.insert(out.end(), path.begin(), path.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

core::Bytes encode_read_tag(std::span<const std::uint8_t> epath, std::uint16_t count) {
  core::Bytes d;
  core::WireWriter w(d);
  w.u16le(count);
  return encode_request(svc::kReadTag, epath, d);
}

// Reads a value too large for one reply piece by piece. The offset counts the bytes of the value
// already received, so a first request uses 0.
core::Bytes encode_read_tag_fragmented(std::span<const std::uint8_t> epath, std::uint16_t count, std::uint32_t offset) {
  core::Bytes d;
  core::WireWriter w(d);
  w.u16le(count);
  w.u32le(offset);
  return encode_request(svc::kReadTagFragmented, epath, d);
}

// The value must already be in wire byte order, as it is appended unchanged.
core::Bytes encode_write_tag(std::span<const std::uint8_t> epath, CipType type, std::uint16_t count,
                       std::span<const std::uint8_t> value) {
  core::Bytes d;
  core::WireWriter w(d);
  // put_type and w append to the same buffer, so the order of the calls is the order on the wire.
  put_type(d, type);
  w.u16le(count);
  d.insert(d.end(), value.begin(), value.end());
  return encode_request(svc::kWriteTag, epath, d);
}

// Differs from the plain write only by the offset between count and value, which tells where in
// the whole value this piece belongs.
core::Bytes encode_write_tag_fragmented(std::span<const std::uint8_t> epath, CipType type, std::uint16_t count,
                                  std::uint32_t offset, std::span<const std::uint8_t> value) {
  core::Bytes d;
  core::WireWriter w(d);
  put_type(d, type);
  w.u16le(count);
  w.u32le(offset);
  d.insert(d.end(), value.begin(), value.end());
  return encode_request(svc::kWriteTagFragmented, epath, d);
}

// The controller ORs the tag with the first mask and then ANDs it with the second, so single bits
// change without a separate read. To set bit 3 of a byte the masks are 08 and FF, to clear it 00
// and F7. Only one size is sent, so both masks must have the same length.
core::Bytes encode_read_modify_write(std::span<const std::uint8_t> epath, std::span<const std::uint8_t> or_mask,
                               std::span<const std::uint8_t> and_mask) {
  core::Bytes d;
  core::WireWriter w(d);
  w.u16le(static_cast<std::uint16_t>(or_mask.size()));
  d.insert(d.end(), or_mask.begin(), or_mask.end());
  d.insert(d.end(), and_mask.begin(), and_mask.end());
  return encode_request(svc::kReadModifyWrite, epath, d);
}

core::Bytes encode_multiple_service(std::span<const core::Bytes> requests) {
  core::Bytes d;
  core::WireWriter w(d);
  w.u16le(static_cast<std::uint16_t>(requests.size()));
  // Offsets count from the start of the count field, so the first request begins after the count
  // and the offset table. With two requests of 10 and 8 bytes the offsets are 6 and 16. They are
  // stored in 16 bits, which limits the size of the whole packet.
  std::size_t offset = 2 + 2 * requests.size();
  for (const core::Bytes& r : requests) {
    w.u16le(static_cast<std::uint16_t>(offset));
    offset += r.size();
  }
  for (const core::Bytes& r : requests) d.insert(d.end(), r.begin(), r.end());
  return encode_request(svc::kMultipleService, kMessageRouterPath, d);
}

// Wraps a finished request so that the connection manager forwards it along the route. The route
// must have an even size, as parse_route_path provides.
core::Bytes encode_unconnected_send(std::span<const std::uint8_t> message, std::span<const std::uint8_t> route) {
  core::Bytes d{0x0A, 0x0E};  // priority / time tick, time-out ticks
  core::WireWriter w(d);
  // The size is that of the message alone. A message of 7 bytes is announced as 7 but followed by
  // a pad byte, so that the route starts on a 16-bit word.
  w.u16le(static_cast<std::uint16_t>(message.size()));
  d.insert(d.end(), message.begin(), message.end());
  if (message.size() % 2) d.push_back(0);
  d.push_back(static_cast<std::uint8_t>(route.size() / 2));
  d.push_back(0);
  d.insert(d.end(), route.begin(), route.end());
  return encode_request(svc::kUnconnectedSend, kConnectionManagerPath, d);
}

// Asks for a connection to the message router at the end of the route. The connection parameters
// are 32 bits wide here, which is what sets the large form apart from the ordinary Forward Open
// and allows bigger packets.
core::Bytes encode_large_forward_open(const ForwardOpenParams& p) {
  core::Bytes d;
  core::WireWriter w(d);
  d.push_back(0x0A);  // priority / time tick
  d.push_back(0x0E);  // time-out ticks
  w.u32le(p.o2t_id);
  w.u32le(p.t2o_id);
  w.u16le(p.connection_serial);
  w.u16le(p.vendor_id);
  w.u32le(p.originator_serial);
  d.push_back(3);  // time-out multiplier
  d.insert(d.end(), 3, 0);
  w.u32le(p.o2t_rpi);
  w.u32le(p.o2t_params);
  w.u32le(p.t2o_rpi);
  w.u32le(p.t2o_params);
  d.push_back(0xA3);  // class 3, application triggered, server
  // The route comes first because each hop consumes its part; the message router is the final
  // target.
  core::Bytes path = p.route;
  path.insert(path.end(), kMessageRouterPath.begin(), kMessageRouterPath.end());
  d.push_back(static_cast<std::uint8_t>(path.size() / 2));
  d.insert(d.end(), path.begin(), path.end());
  return encode_request(svc::kLargeForwardOpen, kConnectionManagerPath, d);
}

// The connection is identified by its serial number, the vendor and the originator's serial, so
// the same parameters must be passed as for opening it. Unlike the open request, a reserved byte
// stands between the path size and the path.
core::Bytes encode_forward_close(const ForwardOpenParams& p) {
  core::Bytes d;
  core::WireWriter w(d);
  d.push_back(0x0A);
  d.push_back(0x0E);
  w.u16le(p.connection_serial);
  w.u16le(p.vendor_id);
  w.u32le(p.originator_serial);
  core::Bytes path = p.route;
  path.insert(path.end(), kMessageRouterPath.begin(), kMessageRouterPath.end());
  d.push_back(static_cast<std::uint8_t>(path.size() / 2));
  d.push_back(0);  // reserved
  d.insert(d.end(), path.begin(), path.end());
  return encode_request(svc::kForwardClose, kConnectionManagerPath, d);
}

// Splits a reply into service, status and data. A CIP error status is no failure here and is left
// to the caller; only a truncated reply is. The additional status is skipped: with one such word
// the data starts at byte 6 instead of 4.
std::expected<CipReply, ClxError> parse_cip_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::unexpected(ClxError::protocol("CIP reply too short"));
  core::WireReader r(bytes);
  CipReply reply;
  reply.service = r.u8();
  r.skip(1);  // reserved
  reply.status = r.u8();
  const std::size_t extra_words = r.u8();
  if (!r.skip(2 * extra_words))
    return std::unexpected(ClxError::protocol(fmt::format(
        "CIP reply's additional status of {} words runs past its {} bytes", extra_words, bytes.size())));
  const core::ByteSpan data = r.rest();
  reply.data.assign(data.begin(), data.end());
  return reply;
}

std::expected<ReadTagReply, ClxError> parse_read_tag_reply(const CipReply& reply) {
  // A partial transfer carries valid data as well, so it passes and is flagged in the result for
  // the caller to fetch the rest.
  if (reply.status != status::kSuccess && reply.status != status::kPartialTransfer)
    return std::unexpected(ClxError::cip(reply.status));
  core::WireReader r(reply.data);
  ReadTagReply out;
  out.type.code = r.u16le();
  // A structure's type carries its handle.
  if (out.type.code == kStructType) out.type.handle = r.u16le();
  // One check covers both the type code and the handle. A reply with a type but no value bytes
  // still passes, with an empty value.
  if (!r.ok()) return std::unexpected(ClxError::protocol("read reply has no type/value"));
  const core::ByteSpan value = r.rest();
  out.value.assign(value.begin(), value.end());
  out.partial = reply.status == status::kPartialTransfer;
  return out;
}

// Cuts the packet into its single replies, in the order of the requests. A reply that carries an
// error status stays in the list, but one malformed reply fails the whole packet.
std::expected<std::vector<CipReply>, ClxError> parse_multiple_service_reply(std::span<const std::uint8_t> data,
                                                                            std::size_t expected) {
  const auto out_of_range = [] { return ClxError::protocol("multi-service reply offset out of range"); };
  core::WireReader r(data);
  const std::size_t count = r.u16le();
  core::WireReader offsets = r.sub(2 * count);
  if (!r.ok()) return std::unexpected(out_of_range());
  std::vector<CipReply> replies;
  replies.reserve(count);
  std::size_t begin = offsets.u16le();
  for (std::size_t i = 0; i < count; ++i) {
    // A reply ends where the next begins, and the last one ends with the data. Offsets 6 and 16 in
    // 24 bytes give the ranges 6 to 16 and 16 to 24.
    const std::size_t end = i + 1 < count ? offsets.u16le() : data.size();
    // Rejects descending offsets and any beyond the data. This must precede subspan, which does
    // not check its bounds.
    if (end < begin || end > data.size()) return std::unexpected(out_of_range());
    auto reply = parse_cip_reply(data.subspan(begin, end - begin));
    if (!reply) return std::unexpected(reply.error());
    replies.push_back(std::move(*reply));
    begin = end;
  }
  // Callers can match replies to requests only by position, so a different count makes the whole
  // packet unusable.
  if (replies.size() != expected)
    return std::unexpected(
        ClxError::protocol(fmt::format("multi-service reply count {} != {}", replies.size(), expected)));
  return replies;
}

}  // namespace korvidane::io::clx
