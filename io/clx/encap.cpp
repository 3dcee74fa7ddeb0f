#include "io/clx/encap.hpp"

namespace korvidane::io::clx {

Bytes EncapHeader::encode() const {
  Bytes out;
  out.reserve(kEncapHeaderSize + data.size());
  put_u16(out, command);
  put_u16(out, static_cast<std::uint16_t>(data.size()));
  put_u32(out, session_handle);
  put_u32(out, status);
  for (int s = 0; s < 64; s += 8) out.push_back(static_cast<std::uint8_t>(sender_context >> s));
  put_u32(out, options);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

EncapHeader EncapHeader::parse(std::span<const std::uint8_t> bytes) {
  EncapHeader h;
  h.command = get_u16(bytes, 0);
  h.session_handle = get_u32(bytes, 4);
  h.status = get_u32(bytes, 8);
  h.sender_context = get_u32(bytes, 12) | static_cast<std::uint64_t>(get_u32(bytes, 16)) << 32;
  h.options = get_u32(bytes, 20);
  if (bytes.size() > kEncapHeaderSize) h.data.assign(bytes.begin() + kEncapHeaderSize, bytes.end());
  return h;
}

Bytes CpfPacket::encode() const {
  Bytes out;
  put_u32(out, interface_handle);
  put_u16(out, timeout);
  put_u16(out, static_cast<std::uint16_t>(items.size()));
  for (const CpfItem& item : items) {
    put_u16(out, item.type_id);
    put_u16(out, static_cast<std::uint16_t>(item.data.size()));
    out.insert(out.end(), item.data.begin(), item.data.end());
  }
  return out;
}

CpfPacket CpfPacket::parse(std::span<const std::uint8_t> bytes) {
  CpfPacket p;
  p.interface_handle = get_u32(bytes, 0);
  p.timeout = get_u16(bytes, 4);
  const std::uint16_t count = get_u16(bytes, 6);
  std::size_t pos = 8;
  while (p.items.size() < count && pos + 4 <= bytes.size()) {
    CpfItem item;
    item.type_id = get_u16(bytes, pos);
    const std::size_t len = get_u16(bytes, pos + 2);
    const std::size_t begin = pos + 4;
    const std::size_t end = std::min(begin + len, bytes.size());
    item.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                     bytes.begin() + static_cast<std::ptrdiff_t>(end));
    p.items.push_back(std::move(item));
    pos = begin + len;
  }
  return p;
}

const CpfItem* CpfPacket::find_item(std::uint16_t type_id) const {
  for (const CpfItem& item : items)
    if (item.type_id == type_id) return &item;
  return nullptr;
}

std::optional<std::size_t> complete_frame_size(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < kEncapHeaderSize) return std::nullopt;
  const std::size_t need = kEncapHeaderSize + get_u16(buffer, 2);
  if (buffer.size() < need) return std::nullopt;
  return need;
}

}  // namespace korvidane::io::clx
