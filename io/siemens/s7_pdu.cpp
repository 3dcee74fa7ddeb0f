#include "io/siemens/s7_pdu.hpp"

#include <fmt/format.h>

namespace korvidane::io::siemens {

namespace {

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

bool has_error_bytes(S7Rosctr t) { return t == S7Rosctr::Ack || t == S7Rosctr::AckData; }

constexpr std::size_t kItemSize = 12;

}  // namespace

Bytes S7Packet::encode() const {
  Bytes out;
  out.reserve(12 + parameter.size() + data.size());
  out.push_back(0x32);
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(0);
  out.push_back(0);
  put16(out, pdu_ref);
  put16(out, static_cast<std::uint16_t>(parameter.size()));
  put16(out, static_cast<std::uint16_t>(data.size()));
  if (has_error_bytes(type)) {
    out.push_back(error_class);
    out.push_back(error_code);
  }
  out.insert(out.end(), parameter.begin(), parameter.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::expected<S7Packet, SiemensError> S7Packet::parse(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 10) return std::unexpected(SiemensError::protocol("S7 packet must be at least 10 bytes"));
  S7Packet p;
  switch (b[1]) {
    case 2: p.type = S7Rosctr::Ack; break;
    case 3: p.type = S7Rosctr::AckData; break;
    case 7: p.type = S7Rosctr::Userdata; break;
    default: p.type = S7Rosctr::Job; break;
  }
  std::size_t pos = 10;
  if (has_error_bytes(p.type) && n >= 12) {
    p.error_class = b[10];
    p.error_code = b[11];
    pos = 12;
  }
  p.pdu_ref = get16(b, 4);
  const std::size_t plen = get16(b, 6);
  const std::size_t dlen = get16(b, 8);
  if (plen > 0 && pos + plen <= n) {
    p.parameter.assign(b.begin() + static_cast<std::ptrdiff_t>(pos),
                       b.begin() + static_cast<std::ptrdiff_t>(pos + plen));
    pos += plen;
  }
  if (dlen > 0 && pos + dlen <= n) {
    p.data.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + dlen));
  }
  return p;
}

void S7VariableItem::encode_into(Bytes& out) const {
  out.push_back(0x12);
  out.push_back(0x0A);
  out.push_back(syntax_id);
  out.push_back(transport_size);
  put16(out, length);
  put16(out, db);
  out.push_back(area);
  out.push_back(static_cast<std::uint8_t>(address >> 16));
  out.push_back(static_cast<std::uint8_t>(address >> 8));
  out.push_back(static_cast<std::uint8_t>(address));
}

std::vector<S7VariableItem> S7VariableItem::parse(std::span<const std::uint8_t> b) {
  std::vector<S7VariableItem> items;
  if (b.size() < 2) return items;
  const std::size_t count = b[1];
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t at = 2 + kItemSize * k;
    if (at + kItemSize > b.size()) break;
    S7VariableItem item;
    const std::uint8_t ts = b[at + 3];
    switch (ts) {
      case kTsBit:
      case kTsWord:
      case kTsDWord:
      case kTsReal:
      case kTsCounter:
      case kTsTimer: item.transport_size = ts; break;
      default: item.transport_size = kTsByte; break;
    }
    item.length = get16(b, at + 4);
    item.db = get16(b, at + 6);
    const std::uint8_t area = b[at + 8];
    item.area = (area == 0x1C || area == 0x1D || (area >= 0x80 && area <= 0x86)) ? area : 0x84;
    item.address =
        static_cast<std::uint32_t>(b[at + 9]) << 16 | static_cast<std::uint32_t>(b[at + 10]) << 8 | b[at + 11];
    items.push_back(item);
  }
  return items;
}

std::vector<std::uint8_t> S7VariableItem::raw_transport_sizes(std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> out;
  if (b.size() < 2) return out;
  for (std::size_t k = 0; k < b[1]; ++k) {
    const std::size_t at = 2 + kItemSize * k;
    if (at + kItemSize > b.size()) break;
    out.push_back(b[at + 3]);
  }
  return out;
}

std::size_t S7ResponseItem::byte_count(std::uint8_t ts, std::uint16_t length) {
  switch (ts) {
    case kDataBit: return (static_cast<std::size_t>(length) + 7) / 8;
    case kDataByte:
    case kDataInt: return length / 8;
    default: return length;
  }
}

std::expected<S7ResponseItem, SiemensError> S7ResponseItem::parse(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return std::unexpected(SiemensError::protocol("insufficient data for S7ResponseItem"));
  S7ResponseItem item;
  item.return_code = b[0];
  const std::uint8_t ts = b[1];
  item.length = get16(b, 2);
  switch (ts) {
    case kDataBit:
    case kDataByte:
    case kDataInt:
    case kDataReal:
    case kDataOctet: item.transport_size = ts; break;
    default: item.transport_size = 0; break;
  }
  const std::size_t count = std::min(byte_count(ts, item.length), b.size() - 4);
  item.data.assign(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(count));
  return item;
}

std::vector<S7ResponseItem> S7ResponseItem::parse_list(std::span<const std::uint8_t> b, std::size_t count) {
  std::vector<S7ResponseItem> items;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < count && pos + 4 <= b.size(); ++k) {
    auto item = parse(b.subspan(pos));
    if (!item) break;
    const std::size_t full = byte_count(b[pos + 1], item->length);
    // A refused read item carries no data, whatever its length says.
    const std::size_t used = item->return_code == kRcSuccess ? full : item->data.size();
    if (item->return_code == kRcSuccess && item->data.size() < full) break;
    pos += 4 + used;
    if (used % 2 == 1 && k + 1 < count) ++pos;  // fill byte
    items.push_back(std::move(*item));
  }
  return items;
}

Bytes encode_var_param(std::uint8_t function, const S7VariableItem& item) {
  Bytes out;
  out.reserve(14);
  out.push_back(function);
  out.push_back(1);
  item.encode_into(out);
  return out;
}

Bytes encode_setup_param(std::uint16_t jobs_calling, std::uint16_t jobs_called, std::uint16_t pdu_length) {
  Bytes out{kFuncSetup, 0x00};
  put16(out, jobs_calling);
  put16(out, jobs_called);
  put16(out, pdu_length);
  return out;
}

std::optional<std::uint16_t> setup_pdu_length(std::span<const std::uint8_t> parameter) {
  if (parameter.size() < 8 || parameter[0] != kFuncSetup) return std::nullopt;
  return get16(parameter, 6);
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
  return fmt::format("{} (0x{:02X})", name, code);
}

std::string header_error_name(std::uint8_t error_class, std::uint8_t error_code) {
  const char* name = "unknown error class";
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
