/*
 * Translates between the bytes on a Firmata link and typed messages, keeping no state between
 * calls. Incoming bytes go to try_parse, which finds a command byte, checks that its data has
 * arrived and returns the message with the number of bytes to remove; the I2C, OneWire, stepper
 * and encoder payloads inside a sysex are read by separate parse functions. The other functions
 * build whole messages, requests for a board as well as the replies a board gives. Bytes from 0x80
 * up mark commands, so wider values travel in groups of seven bits, lowest first.
 */
#include "io/firmata/codec.hpp"

#include <algorithm>
#include <cstdlib>

namespace korvidane::io::firmata {

// 1000 becomes 0x68 and 0x07, since 7 * 128 + 104 is 1000. Bits above the fourteenth are dropped,
// so the largest value that survives is 16383.
std::pair<std::uint8_t, std::uint8_t> encode14(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value & 0x7F), static_cast<std::uint8_t>((value >> 7) & 0x7F)};
}

std::uint16_t decode14(std::uint8_t lsb, std::uint8_t msb) {
  return static_cast<std::uint16_t>((lsb & 0x7F) | ((msb & 0x7F) << 7));
}

// Each byte becomes two, the low seven bits and then the top bit: 0xC8 is sent as 0x48 0x01.
Bytes pack_pairs(std::span<const std::uint8_t> bytes) {
  Bytes out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(b & 0x7F);
    out.push_back((b >> 7) & 0x01);
  }
  return out;
}

Bytes unpack_pairs(std::span<const std::uint8_t> pairs) {
  Bytes out;
  out.reserve((pairs.size() + 1) / 2);
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    if (i + 1 < pairs.size()) {
      // The cast to eight bits leaves only the lowest bit of the second byte in play, so 0x48 0x01
      // gives 0xC8 again.
      out.push_back(static_cast<std::uint8_t>((pairs[i] & 0x7F) | (pairs[i + 1] << 7)));
    } else {
      // An odd length leaves a low half without its partner; it is kept with its top bit taken as
      // 0.
      out.push_back(pairs[i] & 0x7F);
    }
  }
  return out;
}

// Each pair is one character code of up to 14 bits, written out as UTF-8: the pair 0x69 0x01 is
// 0xE9 and becomes the bytes 0xC3 0xA9. Three bytes are enough for the highest code, 0x3FFF. Zero
// codes are skipped, so the result holds no NUL characters.
std::string decode_string(std::span<const std::uint8_t> pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    std::uint32_t code = pairs[i] & 0x7F;
    if (i + 1 < pairs.size()) code |= static_cast<std::uint32_t>(pairs[i + 1] & 0x7F) << 7;
    if (code == 0) continue;
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

// The buffer's size is the answer for "none found", so callers compare with it before indexing.
std::size_t next_command(std::span<const std::uint8_t> buffer, std::size_t from) {
  for (std::size_t i = from; i < buffer.size(); ++i) {
    if (is_command(buffer[i])) return i;
  }
  return buffer.size();
}

namespace {

// The body comes without the start and end bytes. An empty one is reported as Other with command 0
// rather than as an error, so the caller still removes its bytes.
FirmataMessage parse_sysex(std::span<const std::uint8_t> body) {
  if (body.empty()) return Other{0, {}, true};
  const std::uint8_t command = body[0];
  const auto data = body.subspan(1);
  switch (command) {
    case kReportFirmwareCmd: {
      ReportFirmware fw;
      // Each part is optional: a short reply leaves the remaining fields at their defaults.
      if (!data.empty()) fw.major = data[0];
      if (data.size() > 1) fw.minor = data[1];
      if (data.size() > 2) fw.name = decode_string(data.subspan(2));
      return fw;
    }
    case kCapabilityResponse: return CapabilityResponse{Bytes(data.begin(), data.end())};
    case kAnalogMappingResponse: return AnalogMappingResponse{Bytes(data.begin(), data.end())};
    default: return Other{command, Bytes(data.begin(), data.end()), true};
  }
}

}  // namespace

// Data bytes before the first command are skipped and counted in consumed, so a caller that
// removes consumed bytes drops them as well. NeedMore and FirmataError carry no count. After an
// error the caller has to step past the command byte itself, as take_board_messages does, or it
// would meet the same error again.
ParseResult try_parse(std::span<const std::uint8_t> buffer) {
  const std::size_t start = next_command(buffer, 0);
  if (start == buffer.size()) return NeedMore{};
  const std::uint8_t m = buffer[start];
  const auto rest = buffer.subspan(start + 1);

  // The data bytes a channel or system message needs: need more, cut short, or there.
  auto data = [&](std::size_t n) -> std::optional<ParseResult> {
    // Bytes are checked in order of arrival, so a command byte in the first data position is an
    // error at once, even while the second byte is still to come. Waiting for the full count would
    // hold back a message that can never be completed.
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= rest.size()) return ParseResult{NeedMore{}};
      if (is_command(rest[i])) return ParseResult{FirmataError{}};
    }
    return std::nullopt;
  };
  auto done = [&](FirmataMessage msg, std::size_t length) {
    // The length covers the message alone; start adds the skipped bytes. Two stray bytes before a
    // three-byte message give 5.
    return ParseResult{Parsed{std::move(msg), start + length}};
  };

  // In this range the high four bits name the message and the low four carry its port or pin, so
  // the kind is separated before the switch.
  if (m >= 0x90 && m <= 0xEF) {
    const std::uint8_t kind = m & 0xF0;
    const std::uint8_t low = m & 0x0F;
    switch (kind) {
      case kDigitalMessage:
        if (auto r = data(2)) return *r;
        // A port has eight pins but a data byte only seven bits, so the eighth pin travels in the
        // second byte: 0x05 0x01 is 0x85.
        return done(DigitalMessage{low, static_cast<std::uint8_t>((rest[0] & 0x7F) | ((rest[1] & 0x01) << 7))}, 3);
      case kAnalogMessage:
        if (auto r = data(2)) return *r;
        return done(AnalogMessage{low, decode14(rest[0], rest[1])}, 3);
      case kReportAnalog:
        if (auto r = data(1)) return *r;
        return done(ReportAnalog{low, rest[0] != 0}, 2);
      case kReportDigital:
        if (auto r = data(1)) return *r;
        return done(ReportDigital{low, rest[0] != 0}, 2);
      // Only the command byte is consumed, as its data length is not known here. Any data bytes
      // after it are skipped by the next call.
      default: return done(Other{m, {}, false}, 1);
    }
  }
  if (m < 0x90) return done(Other{m, {}, false}, 1);
  switch (m) {
    case kSetPinMode:
      if (auto r = data(2)) return *r;
      return done(SetPinMode{rest[0], rest[1]}, 3);
    case kSetDigitalPinValue:
      if (auto r = data(2)) return *r;
      return done(SetDigitalPinValue{rest[0], rest[1] != 0}, 3);
    case kReportVersion:
      if (auto r = data(2)) return *r;
      return done(ReportVersion{rest[0], rest[1]}, 3);
    case kSystemReset: return done(SystemReset{}, 1);
    case kStartSysex: {
      // Everything up to the end byte belongs to the sysex, even bytes from 0x80 up, so a lost end
      // byte makes it run on to the next one. The 2 added to the length below stands for the start
      // and end bytes.
      const auto end = std::find(rest.begin(), rest.end(), kEndSysex);
      if (end == rest.end()) return NeedMore{};
      const auto body_len = static_cast<std::size_t>(end - rest.begin());
      return done(parse_sysex(rest.first(body_len)), body_len + 2);
    }
    default: return done(Other{m, {}, false}, 1);
  }
}

namespace encode {
// The data goes out as given, so callers must have cut it to seven bits; a larger byte would be
// read as a command or as the end. The 3 reserved bytes are start, command and end.
Bytes sysex(std::uint8_t command, std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(data.size() + 3);
  out.push_back(kStartSysex);
  out.push_back(command);
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(kEndSysex);
  return out;
}
}  // namespace encode

namespace {
// Lets the builders below pass braced lists. The span is only valid during the call, which is
// enough because the bytes are copied.
Bytes sysex(std::uint8_t command, std::initializer_list<std::uint8_t> data) {
  return encode::sysex(command, std::span<const std::uint8_t>(data.begin(), data.size()));
}
std::uint8_t lo7(unsigned v) { return static_cast<std::uint8_t>(v & 0x7F); }
}  // namespace

Bytes query_firmware() { return sysex(kReportFirmwareCmd, {}); }
Bytes capability_query() { return sysex(kCapabilityQuery, {}); }
Bytes analog_mapping_query() { return sysex(kAnalogMappingQuery, {}); }

// The mode is not masked, so it must be below 0x80, as the values from mode_wire are.
Bytes set_pin_mode(std::uint8_t pin, std::uint8_t mode) { return {kSetPinMode, lo7(pin), mode}; }

Bytes sampling_interval(std::uint16_t ms) { return sysex(kSamplingInterval, {lo7(ms), lo7(ms >> 7)}); }

Bytes report_analog(std::uint8_t pin) { return {static_cast<std::uint8_t>(kReportAnalog | (pin & 0x0F)), 0x01}; }

Bytes report_digital(std::uint8_t port) { return {static_cast<std::uint8_t>(kReportDigital | (port & 0x0F)), 0x01}; }

// The counterpart of the DigitalMessage case in try_parse: 0x85 goes out as 0x05 0x01. All eight
// pins of the port are written at once, so bits must also hold the state of the pins that should
// not change.
Bytes digital_port_write(std::uint8_t port, std::uint8_t bits) {
  return {static_cast<std::uint8_t>(kDigitalMessage | (port & 0x0F)), lo7(bits),
          static_cast<std::uint8_t>((bits >> 7) & 0x01)};
}

Bytes set_digital_pin(std::uint8_t pin, bool on) {
  return {kSetDigitalPinValue, lo7(pin), static_cast<std::uint8_t>(on ? 1 : 0)};
}

Bytes analog_write(std::uint8_t pin, std::uint16_t value) {
  // Capped rather than cut, because 0x4000 would otherwise lose its only set bit and be sent as 0.
  value = std::min<std::uint16_t>(value, 0x3FFF);
  // The short form has four bits for the pin. Pin 20 with value 300 needs the sysex, with the data
  // 0x14 0x2C 0x02.
  if (pin < 16) return {static_cast<std::uint8_t>(kAnalogMessage | pin), lo7(value), lo7(value >> 7)};
  return sysex(kExtendedAnalog, {lo7(pin), lo7(value), lo7(value >> 7)});
}

Bytes encoder_report_auto() { return sysex(kEncoderData, {0x04, 0x01}); }

Bytes onewire_config(std::uint8_t pin) { return sysex(kOneWireData, {kOneWireConfig, lo7(pin), 0x00}); }

Bytes onewire_read(std::uint8_t pin, std::uint16_t count) {
  return sysex(kOneWireData, {kOneWireResetWriteRead, lo7(pin), lo7(count)});
}

Bytes stepper_report_position(std::uint8_t device) {
  return sysex(kStepperData, {kStepperReportPosition, lo7(device)});
}

// Four groups of seven bits and a last one of four make up the 32 bits.
Bytes encode_7bit_u32(std::uint32_t value) {
  return {lo7(value), lo7(value >> 7), lo7(value >> 14), lo7(value >> 21),
          static_cast<std::uint8_t>((value >> 28) & 0x0F)};
}

// The last byte holds the top three bits of the magnitude and the sign in 0x08, so -300 becomes
// 0x2C 0x02 0x00 0x00 0x08. The negation is done in 64 bits, where it cannot overflow.
Bytes encode_sign_magnitude(std::int32_t value) {
  const std::uint32_t magnitude =
      value < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(value)) : static_cast<std::uint32_t>(value);
  Bytes out{lo7(magnitude), lo7(magnitude >> 7), lo7(magnitude >> 14), lo7(magnitude >> 21),
            static_cast<std::uint8_t>((magnitude >> 28) & 0x07)};
  if (value < 0) out[4] |= 0x08;
  return out;
}

// The inverse of encode_sign_magnitude. The magnitude has at most 31 bits, so the result fits
// either way; a zero with the sign bit set reads as plain 0.
std::int32_t decode_sign_magnitude(std::span<const std::uint8_t, 5> g) {
  const std::int64_t magnitude = (g[0] & 0x7F) | (g[1] & 0x7F) << 7 | (g[2] & 0x7F) << 14 |
                                 static_cast<std::int64_t>(g[3] & 0x7F) << 21 |
                                 static_cast<std::int64_t>(g[4] & 0x07) << 28;
  return static_cast<std::int32_t>((g[4] & 0x08) != 0 ? -magnitude : magnitude);
}

Bytes stepper_step_to(std::uint8_t device, std::int32_t position) {
  Bytes data{kStepperTo, lo7(device)};
  const auto v = encode_sign_magnitude(position);
  data.insert(data.end(), v.begin(), v.end());
  return encode::sysex(kStepperData, data);
}

// Unlike the stepper form, the sign sits in the first byte at 0x40 beside the six-bit device
// number, and four groups leave 28 bits for the magnitude. Device 2 at -300 is 0x42 0x2C 0x02 0x00
// 0x00.
Bytes encode_signed_7bit(std::uint8_t device, std::int32_t position) {
  const std::uint32_t magnitude = position < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(position))
                                               : static_cast<std::uint32_t>(position);
  return {static_cast<std::uint8_t>((device & 0x3F) | (position < 0 ? 0x40 : 0)), lo7(magnitude), lo7(magnitude >> 7),
          lo7(magnitude >> 14), lo7(magnitude >> 21)};
}

namespace i2c {
Bytes config() { return sysex(kI2cConfig, {0x00, 0x00}); }

Bytes write(std::uint8_t address, std::span<const std::uint8_t> bytes) {
  Bytes data{lo7(address), kWrite};
  const auto packed = pack_pairs(bytes);
  data.insert(data.end(), packed.begin(), packed.end());
  return encode::sysex(kI2cRequest, data);
}

Bytes read(std::uint8_t address, std::uint8_t reg, std::uint16_t count) {
  return sysex(kI2cRequest, {lo7(address), kReadContinuously, lo7(reg), lo7(reg >> 7), lo7(count), lo7(count >> 7)});
}

std::optional<Reply> parse_reply(std::span<const std::uint8_t> data) {
  core::WireReader in(data);
  const auto address = in.bytes(2);
  const auto reg = in.bytes(2);
  // Checked before the indexing below, which needs all four bytes. A reply that ends right after
  // the register is valid and has empty data.
  if (!in.ok()) return std::nullopt;
  Reply r;
  r.address = static_cast<std::uint16_t>((address[0] & 0x7F) | ((address[1] & 0x01) << 7));
  r.reg = decode14(reg[0], reg[1]);
  r.data = unpack_pairs(in.rest());
  return r;
}

// Must keep the layout parse_reply reads: address and register as pairs, then one pair per data
// byte.
Bytes reply(std::uint8_t address, std::uint8_t reg, std::span<const std::uint8_t> bytes) {
  Bytes data{lo7(address), static_cast<std::uint8_t>(address >> 7), lo7(reg), static_cast<std::uint8_t>(reg >> 7)};
  const auto packed = pack_pairs(bytes);
  data.insert(data.end(), packed.begin(), packed.end());
  return encode::sysex(kI2cReply, data);
}
}  // namespace i2c

Bytes protocol_version_reply() { return {kReportVersion, 0x02, 0x06}; }

Bytes firmware_reply(std::string_view name) {
  Bytes data{0x02, 0x06};
  // One pair per character (its code point below 0x4000; UTF-8 of up to three bytes).
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    unsigned code = c;
    std::size_t len = 1;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      code = c & 0x0F;
    }
    // Each continuation byte adds six bits: 0xC3 0xA9 gives 0xE9, sent as 0x69 0x01, which
    // decode_string turns back. The second condition stops at the end of a name cut off inside a
    // character.
    for (std::size_t k = 1; k < len && i + k < name.size(); ++k) code = (code << 6) | (name[i + k] & 0x3F);
    i += len;
    data.push_back(lo7(code));
    data.push_back(lo7(code >> 7));
  }
  return encode::sysex(kReportFirmwareCmd, data);
}

Bytes capability_reply(const std::vector<PinCapabilities>& pins) {
  Bytes data;
  for (const auto& pin : pins) {
    for (const auto& [mode, resolution] : pin) {
      data.push_back(lo7(mode));
      data.push_back(lo7(resolution));
    }
    // Closes the pin's list. A pin without capabilities still gets this byte, as pins are told
    // apart only by their position.
    data.push_back(0x7F);
  }
  return encode::sysex(kCapabilityResponse, data);
}

Bytes analog_mapping_reply(std::span<const std::uint8_t> channels) {
  Bytes data;
  for (const auto c : channels) data.push_back(lo7(c));
  return encode::sysex(kAnalogMappingResponse, data);
}

Bytes onewire_read_reply(std::uint8_t pin, std::uint8_t value) {
  Bytes data{kOneWireReadReply, lo7(pin)};
  const std::uint8_t one[1] = {value};
  const auto packed = pack_pairs(one);
  data.insert(data.end(), packed.begin(), packed.end());
  return encode::sysex(kOneWireData, data);
}

// The kind must be kStepperReportPosition or kStepperMoveComplete for parse_stepper_position to
// accept the reply.
Bytes stepper_position_reply(std::uint8_t device, std::int32_t position, std::uint8_t kind) {
  Bytes data{kind, lo7(device)};
  const auto v = encode_sign_magnitude(position);
  data.insert(data.end(), v.begin(), v.end());
  return encode::sysex(kStepperData, data);
}

Bytes encoder_position_reply(std::uint8_t device, std::int32_t position) {
  return encode::sysex(kEncoderData, encode_signed_7bit(device, position));
}

std::vector<std::pair<std::uint8_t, std::int32_t>> parse_encoder_positions(std::span<const std::uint8_t> data) {
  // The firmware sends groups of five bytes straight after the command, one per
  // attached encoder; a trailing incomplete group is ignored.
  std::vector<std::pair<std::uint8_t, std::int32_t>> out;
  core::WireReader in(data);
  // Whole groups only, so empty data gives an empty list. The group 0x42 0x2C 0x02 0x00 0x00 reads
  // as device 2 at -300.
  while (in.has(5)) {
    const std::uint8_t head = in.u8();
    std::int64_t magnitude = 0;
    for (int group = 0; group < 4; ++group) magnitude |= static_cast<std::int64_t>(in.u8() & 0x7F) << (7 * group);
    const bool negative = (head & 0x40) != 0;
    out.emplace_back(static_cast<std::uint8_t>(head & 0x3F), static_cast<std::int32_t>(negative ? -magnitude : magnitude));
  }
  return out;
}

std::optional<std::pair<std::uint8_t, std::int32_t>> parse_stepper_position(std::span<const std::uint8_t> data) {
  // A position cut short is no position: its missing groups never arrived.
  core::WireReader in(data);
  const std::uint8_t kind = in.u8();
  const std::uint8_t device = in.u8() & 0x7F;
  const auto groups = in.bytes(5);
  // One check after all the reads covers each of them, and it must come before first<5>(), which
  // requires five bytes to be there.
  if (!in.ok() || (kind != kStepperReportPosition && kind != kStepperMoveComplete)) return std::nullopt;
  return std::pair{device, decode_sign_magnitude(groups.first<5>())};
}

std::optional<std::pair<std::uint8_t, Bytes>> parse_onewire_read(std::span<const std::uint8_t> data) {
  core::WireReader in(data);
  const std::uint8_t kind = in.u8();
  const std::uint8_t pin = in.u8() & 0x7F;
  // Other OneWire messages share the sysex command, so the kind decides. A read that brought no
  // bytes is still a reply, with empty data.
  if (!in.ok() || kind != kOneWireReadReply) return std::nullopt;
  return std::pair{pin, unpack_pairs(in.rest())};
}

}  // namespace korvidane::io::firmata
