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

#include "core/wire.hpp"
#include "io/modbus/error.hpp"

namespace korvidane::io::modbus {

// Function codes.
inline constexpr std::uint8_t kFcReadCoils = 1;
inline constexpr std::uint8_t kFcReadDiscreteInputs = 2;
inline constexpr std::uint8_t kFcReadHoldingRegisters = 3;
inline constexpr std::uint8_t kFcReadInputRegisters = 4;
inline constexpr std::uint8_t kFcWriteSingleCoil = 5;
inline constexpr std::uint8_t kFcWriteSingleRegister = 6;
inline constexpr std::uint8_t kFcReadExceptionStatus = 7;
inline constexpr std::uint8_t kFcDiagnostics = 8;
inline constexpr std::uint8_t kFcGetCommEventCounter = 11;
inline constexpr std::uint8_t kFcWriteMultipleCoils = 15;
inline constexpr std::uint8_t kFcWriteMultipleRegisters = 16;
inline constexpr std::uint8_t kFcReportServerId = 17;
inline constexpr std::uint8_t kFcMaskWriteRegister = 22;
inline constexpr std::uint8_t kFcReadWriteMultipleRegisters = 23;
inline constexpr std::uint8_t kFcReadFifoQueue = 24;
inline constexpr std::uint8_t kFcEncapsulatedInterface = 43;
// Set in the function code of an exception reply.
inline constexpr std::uint8_t kExceptionFlag = 0x80;

// MBAP header: transaction id, protocol id, length (of unit id, function code
// and data); the unit id and function code follow it.
inline constexpr std::size_t kMbapHeader = 6;
inline constexpr std::size_t kMbapLengthAt = 4;
inline constexpr std::size_t kMbapPduAt = 8;

enum class ModbusFraming : std::uint8_t { MbapStream = 0, MbapDatagram = 1, Rtu = 2, Ascii = 3 };

struct ModbusRequest {
  core::Bytes data;  // PDU data after the function code
  std::uint16_t transaction_id = 0;
  std::uint8_t unit_id = 0;
  std::uint8_t function = 0;
};

struct ModbusReply {
  core::Bytes data;
  std::uint16_t transaction_id = 0;
  std::uint8_t unit_id = 0;
  std::uint8_t function = 0;
};

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);
std::uint8_t modbus_lrc(std::span<const std::uint8_t> bytes);
std::expected<void, ModbusError> check_rtu_crc(std::span<const std::uint8_t> bytes, std::uint16_t received);

core::Bytes build_request_frame(const ModbusRequest& request, ModbusFraming framing,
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
  core::Bytes buf_;
  std::uint16_t tid_ = 0;
  std::optional<std::expected<ModbusReply, ModbusError>> result_;
};

// Splits a byte stream of MBAP requests into whole frames (the server side).
class MbapFrameAssembler {
 public:
  // Appends one byte; returns true when the frame buffer now holds one whole frame.
  bool push(std::uint8_t byte);
  const core::Bytes& frame() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  core::Bytes buf_;
};

}  // namespace korvidane::io::modbus
