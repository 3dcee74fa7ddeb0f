/*
 * Translates between S7 PDUs and their bytes, for both the requesting and the answering side. A
 * packet is split into header, parameter and data; the parameter is then read as variable items or
 * a setup request, and the data as response items. The functions keep no state and work on the
 * spans they are given. Short input yields an error, a shorter list or an empty part, depending on
 * the function, so callers need to compare what they got with what they expected.
 */
#include "io/siemens/s7_pdu.hpp"

#include <fmt/format.h>

namespace korvidane::io::siemens {

namespace {

// These two types carry an error class and code after the common 10 bytes, making their header 12
// bytes long. encode and parse both ask here, so the two directions agree.
bool has_error_bytes(S7Rosctr t) { return t == S7Rosctr::Ack || t == S7Rosctr::AckData; }

constexpr std::size_t kItemSize = 12;
constexpr std::uint8_t kProtocolId = 0x32;
constexpr std::uint8_t kItemSpec = 0x12;
// Counts the bytes after itself: syntax id 1, transport size 1, length 2, DB 2, area 1 and address
// 3 make 10, and with the two leading bytes kItemSize.
constexpr std::uint8_t kItemSpecLength = 0x0A;
constexpr std::size_t kHeaderSize = 10;     // without the error class and code
constexpr std::size_t kItemHeaderSize = 4;  // return code, transport size, length

}  // namespace

Bytes S7Packet::encode() const {
  Bytes out;
  out.reserve(kHeaderSize + 2 + parameter.size() + data.size());
  core::WireWriter w(out);
  w.u8(kProtocolId);
  w.u8(static_cast<std::uint8_t>(type));
  w.u16be(0);  // redundancy identification
  w.u16be(pdu_ref);
  // Both lengths are 16-bit fields, so parameter and data must each stay within 65535 bytes.
  w.u16be(static_cast<std::uint16_t>(parameter.size()));
  w.u16be(static_cast<std::uint16_t>(data.size()));
  if (has_error_bytes(type)) {
    w.u8(error_class);
    w.u8(error_code);
  }
  w.bytes(parameter);
  w.bytes(data);
  return out;
}

std::expected<S7Packet, SiemensError> S7Packet::parse(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize) return std::unexpected(SiemensError::protocol("S7 packet must be at least 10 bytes"));
  core::WireReader in(b);
  S7Packet p;
  in.skip(1);  // protocol id
  // Type codes other than 2, 3 and 7 are taken as Job, so parse does not fail on them.
  switch (in.u8()) {
    case 2: p.type = S7Rosctr::Ack; break;
    case 3: p.type = S7Rosctr::AckData; break;
    case 7: p.type = S7Rosctr::Userdata; break;
    default: p.type = S7Rosctr::Job; break;
  }
  in.skip(2);  // redundancy identification
  p.pdu_ref = in.u16be();
  const std::size_t plen = in.u16be();
  const std::size_t dlen = in.u16be();
  // An acknowledgement that ends after 10 bytes is still accepted, with class and code left at 0.
  if (has_error_bytes(p.type) && in.has(2)) {
    p.error_class = in.u8();
    p.error_code = in.u8();
  }
  // A part whose length runs past the packet is left empty.
  if (plen > 0 && in.has(plen)) {
    const core::ByteSpan parameter = in.bytes(plen);
    p.parameter.assign(parameter.begin(), parameter.end());
  }
  if (dlen > 0 && in.has(dlen)) {
    const core::ByteSpan data = in.bytes(dlen);
    p.data.assign(data.begin(), data.end());
  }
  return p;
}

void S7VariableItem::encode_into(Bytes& out) const {
  core::WireWriter w(out);
  w.u8(kItemSpec);
  w.u8(kItemSpecLength);
  w.u8(syntax_id);
  w.u8(transport_size);
  w.u16be(length);
  w.u16be(db);
  w.u8(area);
  // The address goes out as its high byte and then the low 16 bits; anything above 24 bits is
  // lost. Byte 10000, bit 0 is bit address 80000, or 0x013880, sent as 01 38 80.
  w.u8(static_cast<std::uint8_t>(address >> 16));  // 24-bit bit address
  w.u16be(static_cast<std::uint16_t>(address));
}

std::vector<S7VariableItem> S7VariableItem::parse(std::span<const std::uint8_t> b) {
  std::vector<S7VariableItem> items;
  if (b.size() < 2) return items;
  core::WireReader in(b);
  in.skip(1);  // function
  const std::size_t count = in.u8();
  // Both limits matter: an announced count of 3 with 30 bytes of items yields 2, and the last 6
  // bytes are ignored.
  for (std::size_t k = 0; k < count && in.has(kItemSize); ++k) {
    core::WireReader field = in.sub(kItemSize);
    field.skip(3);  // the item's 0x12 marker, its length, the addressing syntax id
    S7VariableItem item;
    const std::uint8_t ts = field.u8();
    // Char, Int and DInt are not in this list and come out as kTsByte with the length field
    // unchanged. A caller that must tell them apart uses raw_transport_sizes.
    switch (ts) {
      case kTsBit:
      case kTsWord:
      case kTsDWord:
      case kTsReal:
      case kTsCounter:
      case kTsTimer: item.transport_size = ts; break;
      default: item.transport_size = kTsByte; break;
    }
    item.length = field.u16be();
    item.db = field.u16be();
    const std::uint8_t area = field.u8();
    // Accepts 0x1C, 0x1D and 0x80 to 0x86; another code, such as 0x87, becomes 0x84, the default
    // of the struct.
    item.area = (area == 0x1C || area == 0x1D || (area >= 0x80 && area <= 0x86)) ? area : 0x84;
    item.address = static_cast<std::uint32_t>(field.u8()) << 16;
    item.address |= field.u16be();
    items.push_back(item);
  }
  return items;
}

std::vector<std::uint8_t> S7VariableItem::raw_transport_sizes(std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> out;
  if (b.size() < 2) return out;
  core::WireReader in(b);
  in.skip(1);  // function
  const std::size_t count = in.u8();
  // Runs under the same limits as parse, so entry k here belongs to item k there. The transport
  // size is the fourth byte of an item.
  for (std::size_t k = 0; k < count && in.has(kItemSize); ++k) out.push_back(in.sub(kItemSize).u8_at(3));
  return out;
}

std::size_t S7ResponseItem::byte_count(std::uint8_t ts, std::uint16_t length) {
  switch (ts) {
    // Bits round up to whole bytes, so 9 bits take 2. The byte and integer sizes below divide
    // without rounding up, so 24 gives 3, and the remaining sizes already count bytes.
    case kDataBit: return (static_cast<std::size_t>(length) + 7) / 8;
    case kDataByte:
    case kDataInt: return length / 8;
    default: return length;
  }
}

std::expected<S7ResponseItem, SiemensError> S7ResponseItem::parse(std::span<const std::uint8_t> b) {
  if (b.size() < kItemHeaderSize)
    return std::unexpected(SiemensError::protocol("insufficient data for S7ResponseItem"));
  core::WireReader in(b);
  S7ResponseItem item;
  item.return_code = in.u8();
  const std::uint8_t ts = in.u8();
  item.length = in.u16be();
  switch (ts) {
    case kDataBit:
    case kDataByte:
    case kDataInt:
    case kDataReal:
    case kDataOctet: item.transport_size = ts; break;
    default: item.transport_size = 0; break;
  }
  // The copy is limited to what arrived while item.length keeps the announced value, which lets
  // parse_list notice a truncated item.
  const core::ByteSpan data = in.bytes(std::min(byte_count(ts, item.length), in.remaining()));
  item.data.assign(data.begin(), data.end());
  return item;
}

std::vector<S7ResponseItem> S7ResponseItem::parse_list(std::span<const std::uint8_t> b, std::size_t count) {
  std::vector<S7ResponseItem> items;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < count && pos + kItemHeaderSize <= b.size(); ++k) {
    auto item = parse(b.subspan(pos));
    if (!item) break;
    // Uses the transport size byte as sent, the same value parse sized the data with.
    const std::size_t full = byte_count(b[pos + 1], item->length);
    // A refused read item carries no data, whatever its length says.
    const std::size_t used = item->return_code == kRcSuccess ? full : item->data.size();
    // A successful item with missing data is dropped and ends the list, so a result shorter than
    // count tells the caller that the data part was incomplete.
    if (item->return_code == kRcSuccess && item->data.size() < full) break;
    pos += kItemHeaderSize + used;
    // Items start at even offsets: 3 data bytes after the 4-byte header end at 7, and the next
    // item begins at 8. The last expected item has no fill byte to skip.
    if (used % 2 == 1 && k + 1 < count) ++pos;  // fill byte
    items.push_back(std::move(*item));
  }
  return items;
}

Bytes encode_var_param(std::uint8_t function, const S7VariableItem& item) {
  Bytes out;
  out.reserve(14);
  out.push_back(function);
  // The item count, fixed at 1; with the function byte and the 12-byte item this gives the 14
  // bytes reserved.
  out.push_back(1);
  item.encode_into(out);
  return out;
}

Bytes encode_setup_param(std::uint16_t jobs_calling, std::uint16_t jobs_called, std::uint16_t pdu_length) {
  Bytes out;
  core::WireWriter w(out);
  w.u8(kFuncSetup);
  w.u8(0x00);
  w.u16be(jobs_calling);
  w.u16be(jobs_called);
  // The length lands in bytes 6 and 7, where setup_pdu_length looks for it. One job each way and
  // 480 give F0 00 00 01 00 01 01 E0.
  w.u16be(pdu_length);
  return out;
}

std::optional<std::uint16_t> setup_pdu_length(std::span<const std::uint8_t> parameter) {
  core::WireReader in(parameter);
  // The size is tested first, so neither the function byte nor the length is read from a parameter
  // that is too short.
  if (parameter.size() < 8 || in.u8() != kFuncSetup) return std::nullopt;
  return in.u16be_at(6);
}

std::string return_code_name(std::uint8_t code) {
  const char* name = "unknown return code";
  switch (code) {
    case 0x00: name = "reserved"; break;
    case kRcHardwareFault: name = "hardware fault"; break;
    case kRcAccessDenied: name = "accessing the object not allowed"; break;
    case kRcAddressOutOfRange: name = "address out of range"; break;
    case kRcTypeNotSupported: name = "data type not supported"; break;
    case kRcTypeInconsistent: name = "data type inconsistent"; break;
    case kRcObjectMissing: name = "object does not exist"; break;
    case kRcSuccess: name = "success"; break;
    default: break;
  }
  // The number is always printed, so a code without a name can still be identified, as in "unknown
  // return code (0x02)".
  return fmt::format("{} (0x{:02X})", name, code);
}

std::string header_error_name(std::uint8_t error_class, std::uint8_t error_code) {
  const char* name = "unknown error class";
  // Only the class selects the name; the code appears as a number alone.
  switch (error_class) {
    case 0x00: name = "no error"; break;
    case 0x81: name = "application relationship error"; break;
    case 0x82: name = "object definition error"; break;
    case 0x83: name = "no resources available"; break;
    case 0x84: name = "error on service processing"; break;
    case 0x85: name = "error on supplies"; break;
    case 0x87: name = "access error"; break;
    default: break;
  }
  return fmt::format("error class 0x{:02X} code 0x{:02X} ({})", error_class, error_code, name);
}

}  // namespace korvidane::io::siemens
