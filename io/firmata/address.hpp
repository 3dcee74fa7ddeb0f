#pragma once
// Firmata pin modes and the address of a variable on a board: its pin, I2C
// address and register, or encoder and stepper device.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/variable.hpp"

namespace korvidane::io::firmata {

enum class EFirmataMode : std::uint8_t {
  DigitalInput,
  DigitalInputPullup,
  DigitalOutput,
  AnalogInput,
  PWM,
  Servo,
  I2C,
  OneWire,
  Stepper,
  Encoder,
};

// The Firmata pin-mode byte.
std::uint8_t mode_wire(EFirmataMode mode);
// The decoder a variable of the mode uses when it names none.
std::string_view mode_default_type(EFirmataMode mode);
// The board reports values of the mode by itself.
bool mode_is_input(EFirmataMode mode);
std::string_view mode_name(EFirmataMode mode);
// Any letter case, spaces, underscores and hyphens ignored; anything else is DigitalInput.
EFirmataMode parse_mode(std::string_view text);

struct FirmataVar {
  std::string name;
  std::string type_name;
  std::uint32_t size_in_bits = 0;
  EFirmataMode mode = EFirmataMode::DigitalInput;
  std::uint8_t pin = 0;
  std::uint8_t i2c_address = 0;
  std::uint8_t i2c_register = 0;
  std::uint8_t device = 0;
  // Set when an address key the mode needs does not read: the variable is left
  // out of the board's set-up and shows this error.
  std::optional<std::string> error;

  std::uint8_t port() const { return pin >> 3; }
  std::uint8_t port_bit() const { return pin & 7; }
  bool ok() const { return !error; }
};

// The number in a pin, address, register or device text: leading A and D
// letters are skipped (A5 and D5 are 5), a leading plus sign too; an empty or
// missing text is 0. Fails for anything that is not a decimal number up to `max`.
std::expected<std::uint8_t, std::string> parse_u8(std::optional<std::string_view> text, std::string_view key,
                                                  unsigned max);

// How many bytes an I2C or OneWire read asks for (1 to 16).
std::size_t byte_width(const FirmataVar& var);

std::vector<FirmataVar> to_firmata_var(const std::vector<core::Variable>& variables);

}  // namespace korvidane::io::firmata
