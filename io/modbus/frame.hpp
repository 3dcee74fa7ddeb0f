#pragma once
// The Modbus wire layer: request frames in the three framings, reply parsing,
// reply checks, CRC-16 and LRC.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/modbus/error.hpp"

namespace korvidane::io::modbus {

// Appends `v` big-endian, as every Modbus field is sent.
inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

enum class ModbusFraming : std::uint8_t { MbapStream = 0, MbapDatagram = 1, Rtu = 2, Ascii = 3 };

struct ModbusRequest {
  std::vector<std::uint8_t> data;  // PDU data after the function code
  std::uint16_t transaction_id = 0;
  std::uint8_t unit_id = 0;
  std::uint8_t function = 0;
};

struct ModbusReply {
  std::vector<std::uint8_t> data;
  std::uint16_t transaction_id = 0;
  std::uint8_t unit_id = 0;
  std::uint8_t function = 0;
};

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);
std::uint8_t modbus_lrc(std::span<const std::uint8_t> bytes);
std::expected<void, ModbusError> check_rtu_crc(std::span<const std::uint8_t> bytes, std::uint16_t received);

std::vector<std::uint8_t> build_request_frame(const ModbusRequest& request, ModbusFraming framing,
                                              std::uint16_t protocol_id);

std::expected<ModbusReply, ModbusError> decode_mbap_datagram(std::span<const std::uint8_t> datagram);

// Receives the text of an exception notice for the session's log (level warning).
using ExceptionNotice = std::function<void(const std::string&)>;

// Accepts a reply for a request with `expected_function`, or turns it into the error
// it stands for. An exception reply is reported through `notice` first.
std::expected<ModbusReply, ModbusError> check_reply(ModbusReply reply, std::uint8_t expected_function,
                                                    const ExceptionNotice& notice = {});

// Reads one reply off a byte stream, step by step: the caller reads exactly
// `need()` bytes and hands them to `feed`, until `done()`. The length of every
// step follows from the bytes seen so far, so no byte beyond the reply is consumed.
class ReplyParser {
 public:
  explicit ReplyParser(ModbusFraming framing);

  std::size_t need() const { return need_; }
  bool done() const { return result_.has_value(); }
  // Feeds exactly need() bytes.
  void feed(std::span<const std::uint8_t> bytes);
  std::expected<ModbusReply, ModbusError> take() { return std::move(*result_); }

 private:
  enum class Step : std::uint8_t {
    MbapHeader,
    MbapBody,
    RtuHead,
    RtuException,
    RtuCount,
    RtuReadBody,
    RtuWriteBody,
    AsciiHunt,
    AsciiBody
  };
  void finish_ascii();

  ModbusFraming framing_;
  Step step_;
  std::size_t need_ = 0;
  std::vector<std::uint8_t> buf_;
  std::uint16_t tid_ = 0;
  std::optional<std::expected<ModbusReply, ModbusError>> result_;
};

// Splits a byte stream of MBAP requests into whole frames (the server side).
class MbapFrameAssembler {
 public:
  // Appends one byte; returns true when the frame buffer now holds one whole frame.
  bool push(std::uint8_t byte);
  const std::vector<std::uint8_t>& frame() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  std::vector<std::uint8_t> buf_;
};

}  // namespace korvidane::io::modbus
