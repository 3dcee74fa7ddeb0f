/*
 * Builds Modbus request frames and takes reply frames apart for the MBAP, RTU and ASCII framings.
 * Whole datagrams are decoded in one call, while stream replies go through ReplyParser, a state
 * machine that says in need_ how many bytes it wants next and sets need_ to 0 once result_ holds a
 * reply or an error. Either way the outcome is a ModbusReply whose data starts after the function
 * code, with checksums verified and removed. check_reply then separates device exceptions and
 * mismatched functions from usable replies.
 */
#include "io/modbus/frame.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "core/wire.hpp"

namespace korvidane::io::modbus {

namespace {

// Bounds the body buffer when a peer never sends the CR LF that ends an ASCII frame.
constexpr std::size_t kAsciiMaxFrame = 600;

// Takes both letter cases, although build_request_frame writes upper case only; -1 marks any other
// byte.
int hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// The register starts at 0xFFFF, which is also the result for empty input. For 01 03 00 00 00 01
// it ends as 0x0A84.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

std::uint8_t modbus_lrc(std::span<const std::uint8_t> bytes) {
  std::uint8_t lrc = 0;
  // Subtracting modulo 256 gives the two's complement of the sum, so the bytes and their LRC add
  // up to 0: 01 03 00 00 00 01 sums to 5 and gives 0xFB.
  for (std::uint8_t b : bytes) lrc = static_cast<std::uint8_t>(lrc - b);
  return lrc;
}

std::expected<void, ModbusError> check_rtu_crc(std::span<const std::uint8_t> bytes, std::uint16_t received) {
  std::uint16_t calc = crc16_modbus(bytes);
  if (calc != received)
    return std::unexpected(
        ModbusError::protocol(fmt::format("RTU CRC mismatch: received {:#06x}, calculated {:#06x}", received, calc)));
  return {};
}

// protocol_id is used by the two MBAP framings only, and the transaction id likewise: RTU and
// ASCII frames carry neither.
core::Bytes build_request_frame(const ModbusRequest& r, ModbusFraming framing, std::uint16_t protocol_id) {
  core::Bytes out;
  switch (framing) {
    case ModbusFraming::MbapStream:
    case ModbusFraming::MbapDatagram: {
      out.reserve(kMbapPduAt + r.data.size());
      // The fixed part must exist before it is patched; the request data is then appended behind
      // it.
      out.resize(kMbapPduAt);
      core::WireWriter w(out);
      w.patch_u16be(0, r.transaction_id);
      w.patch_u16be(2, protocol_id);
      // The length counts what follows the field, so unit id and function add 2: four data bytes
      // give 6.
      w.patch_u16be(kMbapLengthAt, static_cast<std::uint16_t>(r.data.size() + 2));
      out[kMbapHeader] = r.unit_id;
      out[kMbapHeader + 1] = r.function;
      w.bytes(r.data);
      break;
    }
    case ModbusFraming::Rtu: {
      out.reserve(4 + r.data.size());
      out.push_back(r.unit_id);
      out.push_back(r.function);
      out.insert(out.end(), r.data.begin(), r.data.end());
      std::uint16_t crc = crc16_modbus(out);
      // RTU sends the CRC low byte first, unlike the big-endian fields elsewhere: 0x0A84 goes out
      // as 84 0A.
      out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
      out.push_back(static_cast<std::uint8_t>(crc >> 8));
      break;
    }
    case ModbusFraming::Ascii: {
      core::Bytes raw;
      raw.reserve(2 + r.data.size() + 1);
      raw.push_back(r.unit_id);
      raw.push_back(r.function);
      raw.insert(raw.end(), r.data.begin(), r.data.end());
      // The LRC is taken over the binary bytes before hex encoding, so the colon and CR LF stay
      // outside it. 01 03 00 00 00 01 becomes ":010300000001FB" plus CR LF, 17 bytes.
      raw.push_back(modbus_lrc(raw));
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.reserve(2 * raw.size() + 3);
      out.push_back(':');
      for (std::uint8_t b : raw) {
        out.push_back(static_cast<std::uint8_t>(kHex[b >> 4]));
        out.push_back(static_cast<std::uint8_t>(kHex[b & 0x0F]));
      }
      out.push_back('\r');
      out.push_back('\n');
      break;
    }
  }
  return out;
}

std::expected<ModbusReply, ModbusError> decode_mbap_datagram(std::span<const std::uint8_t> d) {
  if (d.size() < kMbapPduAt) return std::unexpected(ModbusError::protocol("short MBAP reply"));
  core::WireReader in(d);
  ModbusReply r;
  r.transaction_id = in.u16be();
  in.skip(2);  // protocol id
  const std::size_t len = in.u16be();
  // The length includes unit id and function, so anything below 2 cannot hold a reply.
  if (len < 2) return std::unexpected(ModbusError::protocol("empty reply"));
  // Bytes after the frame the length announces are not part of the reply.
  core::WireReader body = in.sub(len);
  r.unit_id = body.u8();
  r.function = body.u8();
  const core::ByteSpan data = body.rest();
  // The reads above are judged together here, before any data is copied into the reply.
  if (!body.ok()) return std::unexpected(ModbusError::protocol("truncated MBAP body"));
  r.data.assign(data.begin(), data.end());
  return r;
}

std::expected<ModbusReply, ModbusError> check_reply(ModbusReply reply, std::uint8_t expected_function,
                                                    const ExceptionNotice& notice) {
  // Tested before the function comparison, because a flagged code would otherwise be reported as
  // an unexpected function. A request 0x03 answered by 0x83 with data 02 gives "ILLEGAL DATA
  // ADDRESS"; missing data counts as code 0.
  if (reply.function & kExceptionFlag) {
    std::uint8_t code = reply.data.empty() ? 0 : reply.data[0];
    const char* name = modbus_exception_name(code);
    if (notice) notice(fmt::format("Modbus exception {:#04x}: {}", code, name));
    return std::unexpected(ModbusError::exception(code, name));
  }
  if (reply.function != expected_function)
    return std::unexpected(ModbusError::protocol(
        fmt::format("unexpected function {:#04x} in reply (wanted {:#04x})", reply.function, expected_function)));
  return reply;
}

ReplyParser::ReplyParser(ModbusFraming framing) : framing_(framing) {
  switch (framing) {
    case ModbusFraming::Rtu:
      step_ = Step::RtuHead;
      need_ = 2;
      break;
    case ModbusFraming::Ascii:
      step_ = Step::AsciiHunt;
      need_ = 1;
      break;
    default:
      step_ = Step::MbapHeader;
      need_ = 6;
      break;
  }
}

// Each call must bring exactly the need_ bytes last asked for, since the body steps take
// everything they are given. A call either finishes the reply or sets up the next step; the ASCII
// steps leave need_ at 1.
void ReplyParser::feed(std::span<const std::uint8_t> b) {
  core::WireReader in(b);
  auto ok = [&](std::uint8_t unit, std::uint8_t fn, core::Bytes data) {
    ModbusReply r;
    r.transaction_id = tid_;
    r.unit_id = unit;
    r.function = fn;
    r.data = std::move(data);
    result_ = std::move(r);
    need_ = 0;
  };
  auto fail = [&](ModbusError e) {
    result_ = std::unexpected(std::move(e));
    need_ = 0;
  };
  auto rtu_finish = [&](std::size_t data_len) {
    // buf_ = unit, function, data..., crc lo, crc hi
    core::WireReader frame(buf_);
    const std::uint8_t unit = frame.u8();
    const std::uint8_t fn = frame.u8();
    const core::ByteSpan data = frame.bytes(data_len);
    const std::uint16_t received = frame.u16le();
    if (!frame.ok()) return fail(ModbusError::protocol("truncated RTU reply"));
    // position() stands just past the CRC, so stepping back 2 leaves the bytes it covers, from the
    // unit id to the last data byte.
    if (auto c = check_rtu_crc(frame.whole().first(frame.position() - 2), received); !c) return fail(c.error());
    ok(unit, fn, core::Bytes(data.begin(), data.end()));
  };

  switch (step_) {
    case Step::MbapHeader: {
      tid_ = in.u16be();
      in.skip(2);  // protocol id
      const std::size_t len = in.u16be();
      if (!in.ok()) return fail(ModbusError::protocol("short MBAP reply"));
      if (len < 2) return fail(ModbusError::protocol("empty reply"));
      step_ = Step::MbapBody;
      // The length field counts from the unit id, so it is exactly the number of bytes still to
      // come.
      need_ = len;
      return;
    }
    case Step::MbapBody: {
      const std::uint8_t unit = in.u8();
      const std::uint8_t fn = in.u8();
      const core::ByteSpan data = in.rest();
      if (!in.ok()) return fail(ModbusError::protocol("truncated MBAP body"));
      return ok(unit, fn, core::Bytes(data.begin(), data.end()));
    }
    case Step::RtuHead: {
      // Kept from the first byte on, because the CRC covers unit id and function as well.
      buf_.assign(b.begin(), b.end());
      in.skip(1);  // unit id
      const std::uint8_t fn = in.u8();
      // RTU has no length field, so the function code decides how much follows. An exception has
      // one code byte and the CRC; a read reply announces its byte count; any other function is
      // taken to echo four bytes before the CRC.
      if (fn & kExceptionFlag) {
        step_ = Step::RtuException;
        need_ = 3;
      } else if (fn >= kFcReadCoils && fn <= kFcReadInputRegisters) {
        step_ = Step::RtuCount;
        need_ = 1;
      } else {
        step_ = Step::RtuWriteBody;
        need_ = 6;
      }
      return;
    }
    case Step::RtuException: buf_.insert(buf_.end(), b.begin(), b.end()); return rtu_finish(1);
    case Step::RtuCount: {
      const std::uint8_t count = in.u8();
      buf_.push_back(count);
      step_ = Step::RtuReadBody;
      // The extra 2 are the CRC. For 01 03 02 00 0A the count is 2, so 4 more bytes are requested.
      need_ = static_cast<std::size_t>(count) + 2;
      return;
    }
    case Step::RtuReadBody:
      buf_.insert(buf_.end(), b.begin(), b.end());
      // The count sits at index 2 and stays in the data, hence the added 1: a count of 2 gives
      // three data bytes, 02 00 0A.
      return rtu_finish(1 + static_cast<std::size_t>(core::WireReader(buf_).u8_at(2)));
    case Step::RtuWriteBody: buf_.insert(buf_.end(), b.begin(), b.end()); return rtu_finish(4);
    case Step::AsciiHunt:
      // Bytes before the colon are dropped, so line noise between frames does not spoil the next
      // reply.
      if (b.front() == ':') {  // one byte a step while hunting and in the body
        step_ = Step::AsciiBody;
        buf_.clear();
      }
      return;
    case Step::AsciiBody:
      buf_.push_back(b.front());
      if (buf_.size() >= 2 && buf_[buf_.size() - 2] == '\r' && buf_.back() == '\n') return finish_ascii();
      if (buf_.size() > kAsciiMaxFrame) return fail(ModbusError::protocol("ASCII frame too long"));
      return;
  }
}

// Runs once buf_ ends in CR LF; the colon was never stored. "010302000AF0" decodes to six bytes,
// whose last, F0, is the LRC, leaving 02 00 0A as data.
void ReplyParser::finish_ascii() {
  auto fail = [&](const char* t) {
    result_ = std::unexpected(ModbusError::protocol(t));
    need_ = 0;
  };
  if (buf_.size() < 6) return fail("invalid ASCII frame terminator");
  std::span<const std::uint8_t> hex(buf_.data(), buf_.size() - 2);
  if (hex.size() % 2) return fail("ASCII frame hex length is odd");
  // hex_digit would refuse such bytes too; checking first only gives them a message of their own.
  if (!core::is_well_formed_utf8(core::as_chars(hex))) return fail("ASCII frame not valid UTF-8");
  core::Bytes bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("ASCII hex decode failed");
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  // Unit id, function and LRC are the least a frame can hold, which also keeps the indexing below
  // in range.
  if (bytes.size() <= 2) return fail("ASCII frame payload too short");
  std::uint8_t received = bytes.back();
  std::uint8_t calc = modbus_lrc(std::span<const std::uint8_t>(bytes).first(bytes.size() - 1));
  if (received != calc) {
    result_ = std::unexpected(
        ModbusError::protocol(fmt::format("ASCII LRC mismatch: received {:#04x}, calculated {:#04x}", received, calc)));
    need_ = 0;
    return;
  }
  ModbusReply r;
  r.unit_id = bytes[0];
  r.function = bytes[1];
  r.data.assign(bytes.begin() + 2, bytes.end() - 1);
  result_ = std::move(r);
  need_ = 0;
}

bool MbapFrameAssembler::push(std::uint8_t byte) {
  buf_.push_back(byte);
  if (buf_.size() < kMbapHeader) return false;
  // True only on the byte that completes the frame. One more byte pushed onto the same buffer
  // makes the sizes differ and returns false, so the frame has to be taken at once.
  return buf_.size() == kMbapHeader + core::WireReader(buf_).u16be_at(kMbapLengthAt);
}

}  // namespace korvidane::io::modbus
