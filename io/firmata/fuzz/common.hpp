#pragma once
// The variables both Firmata targets use: one of every pin mode, so that every
// kind of report a board sends reaches a decoder.
#include <string>
#include <vector>

#include "core/variable.hpp"

namespace korvidane::io::firmata::fuzz_vars {

inline core::Variable var(std::string name, std::string mode, core::VariableParameters params, bool write = false) {
  core::Variable v;
  v.name = std::move(name);
  v.write = write;
  v.parameters = std::move(params);
  v.parameters["PinMode"] = std::move(mode);
  return v;
}

inline std::vector<core::Variable> board_variables() {
  return {
      var("din", "DigitalInput", {{"Pin", "2"}}),
      var("pullup", "DigitalInputPullup", {{"Pin", "11"}}),
      var("dout", "DigitalOutput", {{"Pin", "13"}}, true),
      var("ain", "AnalogInput", {{"Pin", "A0"}}),
      var("pwm", "PWM", {{"Pin", "9"}}, true),
      var("servo", "Servo", {{"Pin", "10"}}, true),
      var("i2c", "I2C", {{"I2cAddress", "64"}, {"I2cRegister", "3"}}, true),
      var("onewire", "OneWire", {{"Pin", "4"}}),
      var("stepper", "Stepper", {{"Device", "1"}}, true),
      var("encoder", "Encoder", {{"Device", "2"}}),
  };
}

}  // namespace korvidane::io::firmata::fuzz_vars
