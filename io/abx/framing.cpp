/*
 * Wraps PCCC bytes for the wire and unwraps them again. On serial links encode_df1_frame doubles
 * each 0x10 in the body and adds a check, and Df1Receiver undoes this one byte at a time, so a
 * frame may be spread over several chunks. On TCP, CspHeader::encode and parse convert whole
 * messages, while csp_length tells a stream reader how many payload bytes to wait for. Both DF1
 * directions compute the check over the undoubled body.
 */
#include "io/abx/framing.hpp"

#include <algorithm>

namespace korvidane::io::abx {

// The two's complement of the byte sum, so body and check add up to 0 modulo 256: 01 02 sums to 03
// and gives FD.
std::uint8_t df1_bcc(std::span<const std::uint8_t> body) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : body) sum = static_cast<std::uint8_t>(sum + b);
  return static_cast<std::uint8_t>(-sum);
}

std::uint16_t df1_crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    // 0xA001 is the polynomial in bit-reversed form, so the bits are shifted out to the right,
    // lowest first.
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

namespace {

// The CRC also covers the closing ETX, though not the DLE before it; the BCC covers the body
// alone.
std::uint16_t crc_of_body(std::span<const std::uint8_t> body) {
  Bytes with_etx(body.begin(), body.end());
  with_etx.push_back(kEtx);
  return df1_crc16(with_etx);
}

}  // namespace

Bytes encode_df1_frame(std::span<const std::uint8_t> body, Df1Check check) {
  Bytes out{kDle, kStx};
  out.reserve(body.size() + 8);
  for (std::uint8_t b : body) {
    out.push_back(b);
    if (b == kDle) out.push_back(kDle);
  }
  out.push_back(kDle);
  out.push_back(kEtx);
  // Check bytes go out undoubled even when one of them is 0x10, since the receiver takes them by
  // count and not by marker.
  if (check == Df1Check::Bcc) {
    out.push_back(df1_bcc(body));
  } else {
    const std::uint16_t crc = crc_of_body(body);
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
  }
  return out;
}

void Df1Receiver::append(std::uint8_t b) {
  if (body_.size() >= kMaxDf1Body) {
    // Runaway frame (no DLE ETX in sight): drop it and wait for the next start.
    body_.clear();
    state_ = State::Idle;
    return;
  }
  body_.push_back(b);
}

std::vector<Df1Event> Df1Receiver::receive(std::span<const std::uint8_t> chunk) {
  using K = Df1Event::Kind;
  std::vector<Df1Event> events;
  for (std::uint8_t b : chunk) {
    switch (state_) {
      case State::Idle:
        if (b == kDle) state_ = State::AfterDle;
        break;
      case State::AfterDle:
        state_ = State::Idle;
        if (b == kStx) {
          body_.clear();
          state_ = State::InFrame;
        } else if (b == kEnq) {
          events.push_back({K::Enq, {}});
        } else if (b == kAck) {
          events.push_back({K::Ack, {}});
        } else if (b == kNak) {
          events.push_back({K::Nak, {}});
        }
        break;
      case State::InFrame:
        if (b == kDle)
          state_ = State::InFrameDle;
        else
          append(b);
        break;
      case State::InFrameDle:
        // DLE STX inside a frame starts a new one and discards the partial body.
        if (b == kStx) {
          body_.clear();
          state_ = State::InFrame;
        } else if (b == kEtx) {
          check_bytes_.clear();
          state_ = State::Checksum;
        } else if (b == kDle) {
          // The state is set before append, which may itself go to Idle on an overlong body; the
          // other order would undo that.
          state_ = State::InFrame;
          append(kDle);
        } else {
          body_.clear();
          state_ = State::Idle;
        }
        break;
      case State::Checksum: {
        check_bytes_.push_back(b);
        const std::size_t need = check_ == Df1Check::Bcc ? 1 : 2;
        if (check_bytes_.size() < need) break;
        bool good = false;
        if (check_ == Df1Check::Bcc) {
          good = check_bytes_[0] == df1_bcc(body_);
        } else {
          const std::uint16_t crc = crc_of_body(body_);
          good = check_bytes_[0] == (crc & 0xFF) && check_bytes_[1] == (crc >> 8);
        }
        if (good)
          events.push_back({K::Frame, std::move(body_)});
        else
          events.push_back({K::ChecksumError, {}});
        // Puts the moved-from vector back into a known empty state for the next frame.
        body_.clear();
        state_ = State::Idle;
        break;
      }
    }
  }
  return events;
}

Bytes CspHeader::encode() const {
  // Cutting the payload here keeps the length field and the bytes sent in step: 70000 bytes go out
  // as 65535.
  const std::size_t len = std::min<std::size_t>(payload.size(), 0xFFFF);
  Bytes out;
  out.reserve(kCspHeaderSize + len);
  core::WireWriter w(out);
  w.u8(mode);
  w.u8(function);
  w.u16be(static_cast<std::uint16_t>(len));
  w.u32be(session);
  w.u32be(status);
  w.bytes(context);
  w.bytes(std::span<const std::uint8_t>(payload).first(len));
  return out;
}

namespace {

// The header's bytes as far as they arrived, the rest zero.
std::array<std::uint8_t, kCspHeaderSize> csp_header_bytes(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, kCspHeaderSize> head{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), head.size()), head.begin());
  return head;
}

}  // namespace

// With fewer than 4 bytes the missing part reads as 0, so a caller must have the header before
// relying on the result.
std::uint16_t csp_length(std::span<const std::uint8_t> header) {
  return core::WireReader(csp_header_bytes(header)).u16be_at(2);
}

CspHeader CspHeader::parse(std::span<const std::uint8_t> bytes) {
  const auto head = csp_header_bytes(bytes);
  core::WireReader in(head);
  CspHeader h;
  h.mode = in.u8();
  h.function = in.u8();
  const std::size_t len = in.u16be();
  h.session = in.u32be();
  h.status = in.u32be();
  // The context and payload only when all of them arrived.
  if (bytes.size() >= kCspHeaderSize) in.copy(h.context);
  // Bytes after the announced length are ignored; a message cut short keeps its header fields and
  // gets an empty payload.
  core::WireReader message(bytes, kCspHeaderSize);
  if (bytes.size() >= kCspHeaderSize && message.has(len)) {
    const core::ByteSpan payload = message.bytes(len);
    h.payload.assign(payload.begin(), payload.end());
  }
  return h;
}

Bytes csp_pccc_payload(std::span<const std::uint8_t> pccc) {
  Bytes out{0x00, 0x05, 0x00, 0x00};
  out.insert(out.end(), pccc.begin(), pccc.end());
  return out;
}

Bytes csp_pccc_of(std::span<const std::uint8_t> payload) {
  core::WireReader in(payload);
  // The four leading bytes are skipped without being compared.
  if (!in.skip(4)) return {};  // 00 05 00 00
  const core::ByteSpan pccc = in.rest();
  return Bytes(pccc.begin(), pccc.end());
}

}  // namespace korvidane::io::abx
