/*
 * Builds the PCCC commands that read and write a controller's data tables, and takes the replies
 * apart. Each command builder starts with encode_pccc_header, then adds its function code, an
 * address in the PLC-5 or SLC layout, and counts, masks or data in that function's own order. For
 * an answer, reply_matches compares it with the command sent, and decode_pccc_reply splits it into
 * data or an AbxError carrying the status text. The functions keep no state, so the caller
 * supplies the transaction number.
 */
#include "io/abx/pccc.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace korvidane::io::abx {

std::string AbxError::display() const {
  switch (kind) {
    case Kind::Link: return "comm error: " + text;
    case Kind::Closed: return "connection closed by peer";
    case Kind::Protocol: return "protocol error: " + text;
    case Kind::Status: return fmt::format("PCCC status 0x{:02x}/0x{:02x}: {}", sts, ext_sts, text);
    case Kind::Other: break;
  }
  return text;
}

Bytes encode_pccc_header(std::uint16_t tns, std::uint8_t cmd) {
  // CMD, STS and the two TNS bytes form the 4-byte head that commands and replies share; STS is 0
  // in a command.
  Bytes out{cmd, kStsOk};
  core::WireWriter(out).u16le(tns);
  return out;
}

void encode_address_field(Bytes& out, std::uint16_t n) {
  core::WireWriter w(out);
  // 255 itself takes the wide form because a lone 0xFF is the marker: 254 becomes FE, 255 becomes
  // FF FF 00 and 300 becomes FF 2C 01.
  if (n < kWideAddressField) {
    w.u8(static_cast<std::uint8_t>(n));
    return;
  }
  w.u8(kWideAddressField);
  w.u16le(n);
}

void encode_plc5_address(Bytes& out, std::uint16_t file, std::uint16_t element, std::optional<std::uint16_t> sub) {
  // An explicit sub-element of 0 still selects the 0x0F form; only nullopt leaves the level out.
  out.push_back(sub ? 0x0F : 0x07);
  out.push_back(0x00);
  encode_address_field(out, file);
  encode_address_field(out, element);
  if (sub) encode_address_field(out, *sub);
}

void encode_slc_address(Bytes& out, PcccFileType type, std::uint16_t file, std::uint16_t element, std::uint8_t sub) {
  encode_address_field(out, file);
  out.push_back(file_type_code(type));
  encode_address_field(out, element);
  out.push_back(sub);
}

Bytes plc5_read_command(std::uint16_t tns, std::uint16_t file, std::uint16_t element, std::uint8_t count) {
  Bytes out = encode_pccc_header(tns);
  core::WireWriter w(out);
  w.u8(kFncPlc5Read);
  w.u16le(0);  // packet offset
  // Bytes round up to words, so a count of 5 asks for 3. The sum is done in int, so 255 gives 128
  // and does not wrap.
  w.u16le(static_cast<std::uint16_t>((count + 1) / 2));
  encode_plc5_address(out, file, element);
  // The byte count closes the command, whereas slc_read_command has it before the address.
  out.push_back(count);
  return out;
}

Bytes plc5_write_command(std::uint16_t tns, std::uint16_t file, std::uint16_t element, std::uint16_t word_offset,
                         std::span<const std::uint8_t> data) {
  Bytes out = encode_pccc_header(tns);
  core::WireWriter w(out);
  w.u8(kFncPlc5Write);
  w.u16le(word_offset);
  // The total counts from the element's first word and not from this packet: offset 3 with 5 data
  // bytes gives 3 + 3 = 6.
  w.u16le(static_cast<std::uint16_t>(word_offset + (data.size() + 1) / 2));
  encode_plc5_address(out, file, element);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Bits to keep are 1 in and_mask and 0 in or_mask: 0xFF0F with 0x0050 turns a word 0x1234 into
// 0x1254.
Bytes plc5_rmw_command(std::uint16_t tns, std::uint16_t file, std::uint16_t element, std::optional<std::uint16_t> sub,
                       std::uint16_t and_mask, std::uint16_t or_mask) {
  Bytes out = encode_pccc_header(tns);
  out.push_back(kFncPlc5ReadModifyWrite);
  encode_plc5_address(out, file, element, sub);
  core::WireWriter w(out);
  w.u16le(and_mask);
  w.u16le(or_mask);
  return out;
}

Bytes slc_read_command(std::uint16_t tns, PcccFileType type, std::uint16_t file, std::uint16_t element,
                       std::uint8_t count) {
  Bytes out = encode_pccc_header(tns);
  out.push_back(kFncSlcRead);
  out.push_back(count);
  encode_slc_address(out, type, file, element, 0);
  return out;
}

Bytes slc_write_command(std::uint16_t tns, PcccFileType type, std::uint16_t file, std::uint16_t element,
                        std::uint8_t sub, std::span<const std::uint8_t> data) {
  Bytes out = encode_pccc_header(tns);
  out.push_back(kFncSlcWrite);
  // The count is a single byte, so data must hold at most 255 bytes; a block within kMaxDataBytes
  // fits.
  out.push_back(static_cast<std::uint8_t>(data.size()));
  encode_slc_address(out, type, file, element, sub);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The mask has the opposite sense of the PLC-5 and_mask, a 1 marking a bit to change: mask 0x00F0
// with data 0x0050 turns 0x1234 into 0x1254.
Bytes slc_masked_write_command(std::uint16_t tns, PcccFileType type, std::uint16_t file, std::uint16_t element,
                               std::uint8_t sub, std::uint16_t mask, std::uint16_t data) {
  Bytes out = encode_pccc_header(tns);
  out.push_back(kFncSlcMaskedWrite);
  // The byte count covers the one data word, not the mask in front of it.
  out.push_back(2);
  encode_slc_address(out, type, file, element, sub);
  core::WireWriter w(out);
  w.u16le(mask);
  w.u16le(data);
  return out;
}

std::string_view sts_text(std::uint8_t sts) {
  // The texts belong to the high four bits, so a status with a low bit set has none. 0xF0 is not
  // listed because decode_pccc_reply looks up its extended byte instead.
  if (sts & 0x0F) return "Unknown PCCC status";
  switch (sts) {
    case 0x10: return "Illegal command or format";
    case 0x20: return "Host has a problem and will not communicate";
    case 0x30: return "Remote node host is missing, disconnected, or shut down";
    case 0x40: return "Host could not complete function due to hardware fault";
    case 0x50: return "Addressing problem or memory protect rungs";
    case 0x60: return "Function not allowed due to command protection selection";
    case 0x70: return "Processor is in Program mode";
    case 0x80: return "Compatibility mode file missing or communication zone problem";
    case 0x90: return "Remote node cannot buffer command";
    case 0xA0: return "Wait ACK (1775-KA buffer full)";
    case 0xB0: return "Remote node problem due to download";
    case 0xC0: return "Wait ACK (1775-KA buffer full)";
    default: return "Unknown PCCC status";
  }
}

std::string_view ext_sts_text(std::uint8_t ext) {
  switch (ext) {
    case 0x00: return "No error (EXT STS not used)";
    case 0x01: return "A field has an illegal value";
    case 0x02: return "Less levels specified in address than minimum for any address";
    case 0x03: return "More levels specified in address than system supports";
    case 0x04: return "Symbol not found";
    case 0x05: return "Symbol is of improper format";
    case 0x06: return "Address doesn't point to something usable";
    case 0x07: return "File is wrong size";
    case 0x08: return "Cannot complete request, situation has changed since start";
    case 0x09: return "Data or file is too large";
    case 0x0A: return "Transaction size plus word address is too large";
    case 0x0B: return "Access denied, improper privilege";
    case 0x0C: return "Condition cannot be generated - resource is not available";
    case 0x0D: return "Condition already exists - resource is already available";
    case 0x0E: return "Command cannot be executed";
    case 0x0F: return "Histogram overflow";
    case 0x10: return "No access";
    case 0x11: return "Illegal data type";
    case 0x12: return "Invalid parameter or invalid data";
    case 0x13: return "Address reference exists to deleted area";
    case 0x14: return "Command execution failure for unknown reason";
    case 0x15: return "Data conversion error";
    case 0x16: return "Scanner not able to communicate with 1771 rack adapter";
    case 0x17: return "Type mismatch";
    case 0x18: return "1771 module response was not valid";
    case 0x19: return "Duplicated label";
    case 0x1A: return "File is open; another node owns it";
    case 0x1B: return "Another node is the program owner";
    case 0x1C: return "Reserved";
    case 0x1D: return "Reserved";
    case 0x1E: return "Data table element protection violation";
    case 0x1F: return "Temporary internal problem";
    case 0x22: return "Remote rack fault";
    case 0x23: return "Timeout";
    case 0x24: return "Unknown error";
    default: return "Unknown PCCC extended status";
  }
}

// Neither the reply flag nor the TNS is checked here; pairing an answer with its command is the
// work of reply_matches.
std::expected<PcccReply, AbxError> decode_pccc_reply(std::span<const std::uint8_t> reply) {
  // Four bytes are enough, since the reply to a successful write is the bare head with no data.
  if (reply.size() <= 3) return std::unexpected(AbxError::protocol("PCCC reply too short"));
  core::WireReader in(reply);
  const std::uint8_t cmd = in.u8();
  const std::uint8_t sts = in.u8();
  const std::uint16_t tns = in.u16le();
  if (sts == kStsOk) {
    const core::ByteSpan data = in.rest();
    return PcccReply{cmd, tns, Bytes(data.begin(), data.end())};
  }
  if (sts == kStsExtended) {
    // A missing EXT STS byte reads as 0x00, so the caller still gets a status error and not a
    // protocol error.
    const std::uint8_t ext = in.has(1) ? in.u8() : 0x00;
    return std::unexpected(AbxError::status(sts, ext, std::string(ext_sts_text(ext))));
  }
  return std::unexpected(AbxError::status(sts, 0x00, std::string(sts_text(sts))));
}

bool reply_matches(std::span<const std::uint8_t> command, std::span<const std::uint8_t> reply) {
  if (reply.size() < 4 || command.size() < 4) return true;
  core::WireReader asked(command), answered(reply);
  // A command 0x0F expects 0x4F back, with the TNS unchanged.
  return answered.u8_at(0) == (asked.u8_at(0) | kReplyFlag) && answered.u16le_at(2) == asked.u16le_at(2);
}

void swap_words(std::span<std::uint8_t> bytes, std::uint32_t element_size) {
  // Sizes below 4 hold at most one word and odd sizes do not divide into words, so these bytes
  // stay as they are.
  if (element_size < 4 || element_size % 2) return;
  const std::size_t words = element_size / 2;
  // A partial element at the end is left untouched.
  for (std::size_t e = 0; e + element_size <= bytes.size(); e += element_size) {
    // Words trade places from both ends inward while the bytes inside each word keep their order:
    // 01 02 03 04 becomes 03 04 01 02, and in a 6-byte element the middle word stays.
    for (std::size_t k = 0; k < words / 2; ++k) {
      std::swap(bytes[e + 2 * k], bytes[e + 2 * (words - 1 - k)]);
      std::swap(bytes[e + 2 * k + 1], bytes[e + 2 * (words - 1 - k) + 1]);
    }
  }
}

}  // namespace korvidane::io::abx
