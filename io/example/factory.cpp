// The Example driver's descriptor and the session it builds on a link.

#include "io/example/factory.hpp"

#include "io/example/session.hpp"
#include "io/example/settings.hpp"

namespace korvidane::io::example {

// The session tests look the driver up in the registry by this exact name, so a rename here has to
// be matched there.
core::IoDescriptor example_descriptor() {
  core::IoDescriptor d;
  d.name = "Example";
  d.io_type = core::EIoSystemType::Other;
  d.settings_view_id = "io.example.settings";
  d.default_comm_type = core::ECommType::TcpClient;
  d.supported_comm_types = {core::ECommType::TcpClient};
  d.settings_fields = {core::setting_field(kRequestWord, "Request word")};
  return d;
}

core::JsonValue ExampleFactory::setting_default(std::string_view key) const {
  return core::default_of(key, kRequestWord);
}

// Nothing is sent or read here: the session only takes over the link and copies what it needs from
// the config. A silent device therefore shows up in the first poll(), not as a failed build.
boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> ExampleFactory::build_session(
    core::CommPtr comm, const core::SessionConfig& config) const {
  co_return std::make_unique<ExampleSession>(std::move(comm), config);
}

}  // namespace korvidane::io::example
