#pragma once
// PCCC: the command and reply bytes of the data-table commands, the
// transaction-number counter, the status texts and the word swap.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/wire.hpp"
#include "io/abx/address.hpp"

namespace korvidane::io::abx {

using core::Bytes;

inline constexpr std::uint8_t kCmdData = 0x0F;
inline constexpr std::uint8_t kCmdEcho = 0x06;
inline constexpr std::uint8_t kFncPlc5Write = 0x00;
inline constexpr std::uint8_t kFncPlc5Read = 0x01;
inline constexpr std::uint8_t kFncPlc5ReadModifyWrite = 0x26;
inline constexpr std::uint8_t kFncSlcRead = 0xA2;
inline constexpr std::uint8_t kFncSlcWrite = 0xAA;
inline constexpr std::uint8_t kFncSlcMaskedWrite = 0xAB;
// Set in a reply's CMD.
inline constexpr std::uint8_t kReplyFlag = 0x40;
// STS values: success, and "see the EXT STS byte".
inline constexpr std::uint8_t kStsOk = 0x00;
inline constexpr std::uint8_t kStsExtended = 0xF0;
// An address field of 0xFF is followed by the number, 16 bits little-endian.
inline constexpr std::uint8_t kWideAddressField = 0xFF;

// Data bytes one command carries at most.
inline constexpr std::size_t kMaxDataBytes = 240;

struct AbxError {
  enum class Kind : std::uint8_t { Link, Closed, Protocol, Status, Other };

  Kind kind = Kind::Other;
  std::string text;  // Link: the link error's display; Protocol/Other: the message; Status: the status text
  std::uint8_t sts = 0;
  std::uint8_t ext_sts = 0;

  static AbxError link(const core::CommError& e) { return {Kind::Link, e.display(), 0, 0}; }
  static AbxError closed() { return {Kind::Closed, {}, 0, 0}; }
  static AbxError protocol(std::string t) { return {Kind::Protocol, std::move(t), 0, 0}; }
  static AbxError status(std::uint8_t sts, std::uint8_t ext, std::string t) {
    return {Kind::Status, std::move(t), sts, ext};
  }
  static AbxError other(std::string t) { return {Kind::Other, std::move(t), 0, 0}; }

  // "comm error: …", "connection closed by peer", "protocol error: …",
  // "PCCC status 0x10/0x00: Illegal command or format", or the text.
  std::string display() const;
};

// Transaction numbers 1 .. 0x7FFF, then 1 again; never 0.
class TnsCounter {
 public:
  std::uint16_t next() {
    value_ = (value_ & 0x7FFF) == 0x7FFF ? 1 : static_cast<std::uint16_t>((value_ + 1) & 0x7FFF);
    return value_;
  }
  std::uint16_t current() const { return value_; }

 private:
  std::uint16_t value_ = 0;
};

Bytes encode_pccc_header(std::uint16_t tns, std::uint8_t cmd = kCmdData);
// One byte below 255, else 0xFF and the number little-endian.
void encode_address_field(Bytes& out, std::uint16_t n);
// 0x07 0x00 file element, or with a sub-element level 0x0F 0x00 file element sub.
void encode_plc5_address(Bytes& out, std::uint16_t file, std::uint16_t element,
                         std::optional<std::uint16_t> sub_element = std::nullopt);
void encode_slc_address(Bytes& out, PcccFileType type, std::uint16_t file, std::uint16_t element,
                        std::uint8_t sub_element);

// PLC-5 word range read: packet offset 0, total transaction in words, address, byte count.
Bytes plc5_read_command(std::uint16_t tns, std::uint16_t file, std::uint16_t element, std::uint8_t count);
// PLC-5 word range write: packet offset (words from the element's first word),
// total transaction (packet offset + words), address, then the data.
Bytes plc5_write_command(std::uint16_t tns, std::uint16_t file, std::uint16_t element, std::uint16_t word_offset,
                         std::span<const std::uint8_t> data);
// PLC-5 read-modify-write of one word: word = (word AND and_mask) OR or_mask.
Bytes plc5_rmw_command(std::uint16_t tns, std::uint16_t file, std::uint16_t element,
                       std::optional<std::uint16_t> sub_element, std::uint16_t and_mask, std::uint16_t or_mask);
Bytes slc_read_command(std::uint16_t tns, PcccFileType type, std::uint16_t file, std::uint16_t element,
                       std::uint8_t count);
Bytes slc_write_command(std::uint16_t tns, PcccFileType type, std::uint16_t file, std::uint16_t element,
                        std::uint8_t sub_element, std::span<const std::uint8_t> data);
// SLC masked write of one word: word = (data AND mask) OR (word AND NOT mask).
Bytes slc_masked_write_command(std::uint16_t tns, PcccFileType type, std::uint16_t file, std::uint16_t element,
                               std::uint8_t sub_element, std::uint16_t mask, std::uint16_t data);

struct PcccReply {
  std::uint8_t cmd = 0;
  std::uint16_t tns = 0;
  Bytes data;
};

std::expected<PcccReply, AbxError> decode_pccc_reply(std::span<const std::uint8_t> reply);

// Whether `reply` answers `command`: its CMD is the command's with 0x40 set and
// it carries the same TNS. Replies too short to tell are taken as answers.
bool reply_matches(std::span<const std::uint8_t> command, std::span<const std::uint8_t> reply);

std::string_view sts_text(std::uint8_t sts);
std::string_view ext_sts_text(std::uint8_t ext);

// Reverses the order of the 16-bit words inside each whole element (for
// controllers that keep 32-bit values high word first); its own inverse.
void swap_words(std::span<std::uint8_t> bytes, std::uint32_t element_size);

}  // namespace korvidane::io::abx
