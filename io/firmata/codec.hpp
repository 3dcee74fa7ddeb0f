#pragma once
// The Firmata wire format: the parser that cuts one message at a time out of a
// receive buffer, the builders of the requests a host sends and of the replies a
// board sends, and the parsers of the feature replies (encoder, stepper, OneWire,
// I2C). No state and no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/wire.hpp"

namespace korvidane::io::firmata {

using core::Bytes;

// Command bytes and sysex commands.
inline constexpr std::uint8_t kDigitalMessage = 0x90;
inline constexpr std::uint8_t kAnalogMessage = 0xE0;
inline constexpr std::uint8_t kReportAnalog = 0xC0;
inline constexpr std::uint8_t kReportDigital = 0xD0;
inline constexpr std::uint8_t kSetPinMode = 0xF4;
inline constexpr std::uint8_t kSetDigitalPinValue = 0xF5;
inline constexpr std::uint8_t kReportVersion = 0xF9;
inline constexpr std::uint8_t kSystemReset = 0xFF;
inline constexpr std::uint8_t kStartSysex = 0xF0;
inline constexpr std::uint8_t kEndSysex = 0xF7;

inline constexpr std::uint8_t kEncoderData = 0x61;
inline constexpr std::uint8_t kStepperData = 0x62;
inline constexpr std::uint8_t kAnalogMappingQuery = 0x69;
inline constexpr std::uint8_t kAnalogMappingResponse = 0x6A;
inline constexpr std::uint8_t kCapabilityQuery = 0x6B;
inline constexpr std::uint8_t kCapabilityResponse = 0x6C;
inline constexpr std::uint8_t kExtendedAnalog = 0x6F;
inline constexpr std::uint8_t kOneWireData = 0x73;
inline constexpr std::uint8_t kI2cRequest = 0x76;
inline constexpr std::uint8_t kI2cReply = 0x77;
inline constexpr std::uint8_t kI2cConfig = 0x78;
inline constexpr std::uint8_t kReportFirmwareCmd = 0x79;
inline constexpr std::uint8_t kSamplingInterval = 0x7A;

// OneWire sub-commands: a bus's configuration, a request made of the reset,
// write and read flags (0x01 | 0x20 | 0x08), and the reply carrying what was read.
inline constexpr std::uint8_t kOneWireConfig = 0x41;
inline constexpr std::uint8_t kOneWireResetWriteRead = 0x29;
inline constexpr std::uint8_t kOneWireReadReply = 0x43;

// Stepper sub-commands (AccelStepperFirmata).
inline constexpr std::uint8_t kStepperTo = 0x03;
inline constexpr std::uint8_t kStepperReportPosition = 0x06;
inline constexpr std::uint8_t kStepperMoveComplete = 0x0A;

inline constexpr bool is_command(std::uint8_t b) { return (b & 0x80) != 0; }

// A 14-bit value as a 7-bit pair, low group first.
std::pair<std::uint8_t, std::uint8_t> encode14(std::uint16_t value);
std::uint16_t decode14(std::uint8_t lsb, std::uint8_t msb);
// 8-bit bytes as 7-bit pairs (bits 0-6, then bit 7) and back.
Bytes pack_pairs(std::span<const std::uint8_t> bytes);
Bytes unpack_pairs(std::span<const std::uint8_t> pairs);
// Characters sent as 7-bit pairs; the zero character is dropped.
std::string decode_string(std::span<const std::uint8_t> pairs);

struct ReportVersion {
  std::uint8_t major = 0, minor = 0;
  bool operator==(const ReportVersion&) const = default;
};
struct AnalogMessage {
  std::uint8_t pin = 0;
  std::uint16_t value = 0;
  bool operator==(const AnalogMessage&) const = default;
};
struct DigitalMessage {
  std::uint8_t port = 0;
  std::uint8_t value = 0;
  bool operator==(const DigitalMessage&) const = default;
};
struct ReportAnalog {
  std::uint8_t pin = 0;
  bool enable = false;
  bool operator==(const ReportAnalog&) const = default;
};
struct ReportDigital {
  std::uint8_t port = 0;
  bool enable = false;
  bool operator==(const ReportDigital&) const = default;
};
struct SetPinMode {
  std::uint8_t pin = 0, mode = 0;
  bool operator==(const SetPinMode&) const = default;
};
struct SetDigitalPinValue {
  std::uint8_t pin = 0;
  bool value = false;
  bool operator==(const SetDigitalPinValue&) const = default;
};
struct SystemReset {
  bool operator==(const SystemReset&) const = default;
};
struct ReportFirmware {
  std::uint8_t major = 0, minor = 0;
  std::string name;
  bool operator==(const ReportFirmware&) const = default;
};
struct CapabilityResponse {
  Bytes data;
  bool operator==(const CapabilityResponse&) const = default;
};
struct AnalogMappingResponse {
  Bytes data;
  bool operator==(const AnalogMappingResponse&) const = default;
};
// Any other sysex (command and data), or one lone command byte (no data).
struct Other {
  std::uint8_t command = 0;
  Bytes data;
  bool sysex = false;
  bool operator==(const Other&) const = default;
};

using FirmataMessage =
    std::variant<ReportVersion, AnalogMessage, DigitalMessage, ReportAnalog, ReportDigital, SetPinMode,
                 SetDigitalPinValue, SystemReset, ReportFirmware, CapabilityResponse, AnalogMappingResponse, Other>;

struct NeedMore {};
// A channel or system message cut short by a new command byte.
struct FirmataError {};
struct Parsed {
  FirmataMessage message;
  std::size_t consumed = 0;  // from the start of the buffer, data bytes ahead of the message included
};
using ParseResult = std::variant<NeedMore, Parsed, FirmataError>;

ParseResult try_parse(std::span<const std::uint8_t> buffer);

// The index of the first byte after `from` that starts a message (high bit set),
// or the buffer size. Used to end a sysex that never sees its end byte.
std::size_t next_command(std::span<const std::uint8_t> buffer, std::size_t from);

namespace encode {
Bytes sysex(std::uint8_t command, std::span<const std::uint8_t> data);
}  // namespace encode

// Requests.
Bytes query_firmware();
Bytes set_pin_mode(std::uint8_t pin, std::uint8_t mode);
Bytes sampling_interval(std::uint16_t ms);
Bytes report_analog(std::uint8_t pin);
Bytes report_digital(std::uint8_t port);
Bytes digital_port_write(std::uint8_t port, std::uint8_t bits);
Bytes set_digital_pin(std::uint8_t pin, bool on);
Bytes analog_write(std::uint8_t pin, std::uint16_t value);
Bytes encoder_report_auto();
Bytes onewire_config(std::uint8_t pin);
Bytes onewire_read(std::uint8_t pin, std::uint16_t count);
Bytes stepper_report_position(std::uint8_t device);
// Moves a stepper to an absolute position (AccelStepperFirmata's "to").
Bytes stepper_step_to(std::uint8_t device, std::int32_t position);
Bytes capability_query();
Bytes analog_mapping_query();

namespace i2c {
inline constexpr std::uint8_t kWrite = 0x00;
inline constexpr std::uint8_t kReadContinuously = 0x10;
Bytes config();
Bytes write(std::uint8_t address, std::span<const std::uint8_t> bytes);
// Reads `count` bytes from `reg` on, again and again.
Bytes read(std::uint8_t address, std::uint8_t reg, std::uint16_t count);
struct Reply {
  std::uint16_t address = 0;
  std::uint16_t reg = 0;
  Bytes data;
};
std::optional<Reply> parse_reply(std::span<const std::uint8_t> data);
Bytes reply(std::uint8_t address, std::uint8_t reg, std::span<const std::uint8_t> bytes);
}  // namespace i2c

// Five 7-bit groups of a 32-bit value, low group first.
Bytes encode_7bit_u32(std::uint32_t value);
// Five 7-bit groups of a signed value as sign and magnitude, the sign in bit 3 of
// the fifth group (AccelStepperFirmata).
Bytes encode_sign_magnitude(std::int32_t value);
std::int32_t decode_sign_magnitude(std::span<const std::uint8_t, 5> groups);
// One encoder position as the firmware sends it: device | 0x40 when negative, then
// the magnitude in four 7-bit groups.
Bytes encode_signed_7bit(std::uint8_t device, std::int32_t position);

// Board replies.
Bytes protocol_version_reply();
Bytes firmware_reply(std::string_view name);
// One pin's modes: (mode byte, resolution) pairs.
using PinCapabilities = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
Bytes capability_reply(const std::vector<PinCapabilities>& pins);
// For each pin its analog channel, or 0x7F when it has none.
Bytes analog_mapping_reply(std::span<const std::uint8_t> channels);
Bytes onewire_read_reply(std::uint8_t pin, std::uint8_t value);
Bytes stepper_position_reply(std::uint8_t device, std::int32_t position, std::uint8_t kind = kStepperReportPosition);
Bytes encoder_position_reply(std::uint8_t device, std::int32_t position);

// Feature replies, each from the data bytes of a sysex.
std::vector<std::pair<std::uint8_t, std::int32_t>> parse_encoder_positions(std::span<const std::uint8_t> data);
std::optional<std::pair<std::uint8_t, std::int32_t>> parse_stepper_position(std::span<const std::uint8_t> data);
std::optional<std::pair<std::uint8_t, Bytes>> parse_onewire_read(std::span<const std::uint8_t> data);

}  // namespace korvidane::io::firmata
