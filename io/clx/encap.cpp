/*
 * Turns encapsulation frames and CPF item lists into little-endian bytes and back. A receiver asks
 * complete_frame_size where the front frame ends, passes just those bytes to EncapHeader::parse,
 * then the frame's data to CpfPacket::parse. Both parsers return a value on short input instead of
 * an error; for CPF the cut flag reports the shortfall.
 */
#include "io/clx/encap.hpp"

#include <algorithm>

namespace korvidane::io::clx {

core::Bytes EncapHeader::encode() const {
  core::Bytes out;
  out.reserve(kEncapHeaderSize + data.size());
  core::WireWriter w(out);
  w.u16le(command);
  w.u16le(static_cast<std::uint16_t>(data.size()));
  w.u32le(session_handle);
  w.u32le(status);
  w.u64le(sender_context);
  w.u32le(options);
  w.bytes(data);
  return out;
}

EncapHeader EncapHeader::parse(std::span<const std::uint8_t> bytes) {
  // A short header is zero-padded: its missing fields read as 0.
  std::uint8_t head[kEncapHeaderSize] = {};
  std::copy_n(bytes.begin(), std::min(bytes.size(), kEncapHeaderSize), head);
  core::WireReader r(head);
  EncapHeader h;
  h.command = r.u16le();
  r.skip(2);  // the length: the data is what follows the header
  h.session_handle = r.u32le();
  h.status = r.u32le();
  h.sender_context = r.u64le();
  h.options = r.u32le();
  // Takes all that follows the header, whatever the length field says, so the caller must pass one
  // frame and not a whole receive buffer.
  if (bytes.size() > kEncapHeaderSize) h.data.assign(bytes.begin() + kEncapHeaderSize, bytes.end());
  return h;
}

core::Bytes CpfPacket::encode() const {
  core::Bytes out;
  core::WireWriter w(out);
  w.u32le(interface_handle);
  w.u16le(timeout);
  w.u16le(static_cast<std::uint16_t>(items.size()));
  for (const CpfItem& item : items) {
    w.u16le(item.type_id);
    w.u16le(static_cast<std::uint16_t>(item.data.size()));
    w.bytes(item.data);
  }
  return out;
}

CpfPacket CpfPacket::parse(std::span<const std::uint8_t> bytes) {
  core::WireReader r(bytes);
  CpfPacket p;
  p.interface_handle = r.u32le();
  p.timeout = r.u16le();
  const std::uint16_t count = r.u16le();
  if (!r.ok()) {
    p.cut = true;
    return p;
  }
  while (p.items.size() < count) {
    // An item needs 4 bytes for its type and length, so a count larger than the input can hold
    // ends the loop here.
    if (r.remaining() < 4) {
      p.cut = true;
      break;
    }
    CpfItem item;
    item.type_id = r.u16le();
    const std::size_t len = r.u16le();
    if (len > r.remaining()) {
      const core::ByteSpan kept = r.rest();
      item.data.assign(kept.begin(), kept.end());
      p.items.push_back(std::move(item));
      p.cut = true;
      break;
    }
    const core::ByteSpan data = r.bytes(len);
    item.data.assign(data.begin(), data.end());
    p.items.push_back(std::move(item));
  }
  return p;
}

// The first match wins when a type occurs twice; the pointer leads into items and is valid only as
// long as they are.
const CpfItem* CpfPacket::find_item(std::uint16_t type_id) const {
  for (const CpfItem& item : items)
    if (item.type_id == type_id) return &item;
  return nullptr;
}

std::optional<std::size_t> complete_frame_size(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < kEncapHeaderSize) return std::nullopt;
  // A length field of 4 gives 28: a buffer of 27 bytes yields none, one of 30 yields 28 and leaves
  // 2 bytes for the next frame.
  const std::size_t need = kEncapHeaderSize + core::WireReader(buffer).u16le_at(kEncapLengthAt);
  if (buffer.size() < need) return std::nullopt;
  return need;
}

}  // namespace korvidane::io::clx
