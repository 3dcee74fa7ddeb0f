/*
 * Describes the Firmata driver to the host and builds its two ends: a client session over an open
 * link, and the simulated board that serves clients. The descriptor supplies the name, links and
 * form fields. The factory answers for setting defaults and passes the configuration on to
 * FirmataSession or FirmataServer.
 */
#include "io/firmata/factory.hpp"

#include "io/firmata/server.hpp"
#include "io/firmata/session.hpp"
#include "io/firmata/settings.hpp"

namespace korvidane::io::firmata {

using core::ECommType;
using core::FieldDescriptor;
using core::FieldType;

core::IoDescriptor firmata_descriptor() {
  core::IoDescriptor d;
  d.name = "Firmata";
  d.io_type = core::EIoSystemType::Field;
  d.settings_view_id = "io.firmata.settings";
  d.default_comm_type = ECommType::Serial;
  d.supported_comm_types = {ECommType::Serial, ECommType::TcpClient, ECommType::WebSerial, ECommType::TcpServer};
  // One form serves every pin mode, so each variable uses only some of these fields. Pin, address
  // and device stop at 127, the largest value a 7-bit data byte holds.
  d.variable_fields = {
      FieldDescriptor("Pin", "Pin", FieldType::make_integer(0, 127)),
      FieldDescriptor("PinMode", "Mode",
                      FieldType::make_dropdown({"DigitalInput", "DigitalInputPullup", "DigitalOutput", "AnalogInput",
                                                "PWM", "Servo", "I2C", "OneWire", "Stepper", "Encoder"})),
      FieldDescriptor("I2cAddress", "I2C addr", FieldType::make_integer(0, 127)),
      FieldDescriptor("I2cRegister", "I2C reg", FieldType::make_integer(0, 255)),
      FieldDescriptor("Device", "Device", FieldType::make_integer(0, 127)),
  };
  d.settings_fields = {
      core::setting_field(kSamplingIntervalMs, "Sampling interval (ms)"),
      core::setting_field(kUseSetDigitalPin, "Use SET_DIGITAL_PIN"),
  };
  return d;
}

core::JsonValue SystemFirmataFactory::setting_default(std::string_view key) const {
  // Both settings here also appear in settings_fields; a new setting has to be added in both
  // places.
  return core::default_of(key, kSamplingIntervalMs, kUseSetDigitalPin);
}

boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> SystemFirmataFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  // The coroutine holds config by reference, so the caller must keep it alive until the awaited
  // result arrives.
  co_return co_await FirmataSession::connect(std::move(comm), config);
}

std::expected<core::ServerHandlerPtr, core::IoError> SystemFirmataFactory::build_server(
    const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const {
  return std::make_shared<FirmataServer>(config, std::move(state));
}

}  // namespace korvidane::io::firmata
