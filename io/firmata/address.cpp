/*
 * Turns configured variables into FirmataVar records that say which pin, I2C register or device
 * each one uses. For every variable, to_firmata_var first settles the mode from its PinMode text,
 * since the mode decides both the default type and which address keys are read. The facts about a
 * mode come from one table, which the small mode functions look up. A bad address does not stop
 * the conversion: its message is stored in the record, and the other variables go on.
 */
#include "io/firmata/address.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/decoder.hpp"

namespace korvidane::io::firmata {

namespace {

// The texts must be lower case without spaces, underscores or hyphens, because parse_mode reduces
// its input to that form before comparing.
struct ModeRow {
  EFirmataMode mode;
  std::uint8_t wire;
  std::string_view default_type;
  bool input;
  std::string_view name;
  std::vector<std::string_view> texts;
};

// Rows must stand in the order of the EFirmataMode values, as row() uses the enum value as an
// index. A new mode needs its row at the matching place.
const std::vector<ModeRow>& modes() {
  static const std::vector<ModeRow> rows = {
      {EFirmataMode::DigitalInput, 0x00, "bool", true, "DigitalInput", {"digitalinput", "input", "din"}},
      {EFirmataMode::DigitalInputPullup,
       0x0B,
       "bool",
       true,
       "DigitalInputPullup",
       {"digitalinputpullup", "inputpullup", "pullup"}},
      {EFirmataMode::DigitalOutput, 0x01, "bool", false, "DigitalOutput", {"digitaloutput", "output", "dout"}},
      {EFirmataMode::AnalogInput, 0x02, "UInt16 LittleEndian", true, "AnalogInput", {"analoginput", "analog", "ain"}},
      {EFirmataMode::PWM, 0x03, "UInt8", false, "PWM", {"pwm", "analogoutput"}},
      {EFirmataMode::Servo, 0x04, "UInt8", false, "Servo", {"servo"}},
      {EFirmataMode::I2C, 0x06, "UInt8", false, "I2C", {"i2c"}},
      {EFirmataMode::OneWire, 0x07, "UInt8", false, "OneWire", {"onewire", "1wire"}},
      {EFirmataMode::Stepper, 0x08, "Int32 LittleEndian", false, "Stepper", {"stepper"}},
      {EFirmataMode::Encoder, 0x09, "Int32 LittleEndian", true, "Encoder", {"encoder"}},
  };
  return rows;
}

const ModeRow& row(EFirmataMode mode) { return modes()[static_cast<std::size_t>(mode)]; }

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::uint8_t mode_wire(EFirmataMode mode) { return row(mode).wire; }
std::string_view mode_default_type(EFirmataMode mode) { return row(mode).default_type; }
bool mode_is_input(EFirmataMode mode) { return row(mode).input; }
std::string_view mode_name(EFirmataMode mode) { return row(mode).name; }

// "Input_Pull-Up" becomes "inputpullup" and finds DigitalInputPullup. An empty or unknown text
// falls through to DigitalInput, so a misspelt mode raises no error.
EFirmataMode parse_mode(std::string_view text) {
  std::string key;
  for (const char c : trim(text)) {
    if (c == ' ' || c == '_' || c == '-') continue;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (const auto& r : modes()) {
    if (std::find(r.texts.begin(), r.texts.end(), key) != r.texts.end()) return r.mode;
  }
  return EFirmataMode::DigitalInput;
}

std::expected<std::uint8_t, std::string> parse_u8(std::optional<std::string_view> text, std::string_view key,
                                                  unsigned max) {
  const std::string_view original = trim(text.value_or(""));
  std::string_view s = original;
  while (!s.empty() && (s.front() == 'A' || s.front() == 'a' || s.front() == 'D' || s.front() == 'd'))
    s.remove_prefix(1);
  // Only a text that was blank from the start counts as 0. A lone "A" or "D" has nothing left
  // after its letters and fails below.
  if (s.empty() && original.empty()) return 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check refuses trailing characters as in "5x", and a minus sign fails because the
  // target is unsigned. The message quotes the text as given, letters included.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || value > max) {
    return std::unexpected(fmt::format("{} '{}' is not a number from 0 to {}", key, original, max));
  }
  return static_cast<std::uint8_t>(value);
}

// A known decoder's own size wins over the variable's. Bits are rounded up to bytes, so 12 bits
// ask for 2; an unknown size asks for 1, and 16 is the ceiling.
std::size_t byte_width(const FirmataVar& var) {
  std::uint32_t bits = var.size_in_bits;
  if (const auto* d = core::decoder_by_id_cached(var.type_name); d != nullptr && d->size_in_bits() != 0) {
    bits = d->size_in_bits();
  }
  if (bits == 0) return 1;
  return std::min<std::size_t>((bits + 7) / 8, 16);
}

std::vector<FirmataVar> to_firmata_var(const std::vector<core::Variable>& variables) {
  std::vector<FirmataVar> out;
  out.reserve(variables.size());
  for (const auto& v : variables) {
    FirmataVar f;
    f.name = v.name;
    f.size_in_bits = v.size_in_bits;
    f.mode = parse_mode(v.param("PinMode").value_or(""));
    const auto type = trim(v.type_name);
    f.type_name = type.empty() ? std::string(mode_default_type(f.mode)) : std::string(type);
    // Only the keys the mode uses are read; a bad one marks the variable.
    auto take = [&](std::string_view key, unsigned max, std::uint8_t& into) {
      auto n = parse_u8(v.param(key), key, max);
      if (n) {
        into = *n;
      } else if (!f.error) {
        f.error = n.error();
      }
    };
    switch (f.mode) {
      case EFirmataMode::I2C:
        take("I2cAddress", 127, f.i2c_address);
        take("I2cRegister", 255, f.i2c_register);
        break;
      case EFirmataMode::Stepper: take("Device", 127, f.device); break;
      // The limit is 63 because an encoder's number shares its byte with the sign bit, leaving six
      // bits for it.
      case EFirmataMode::Encoder: take("Device", 63, f.device); break;
      default: take("Pin", 127, f.pin); break;
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace korvidane::io::firmata
