/*
 * Supplies the shared behaviour behind the driver interfaces: names for enum values, building and
 * copying of poll results, the settings map, and defaults for operations a driver does not
 * override. Those defaults either answer with nothing or fail with a fixed text, so a driver
 * implements only what its protocol has. The settings of a new connection are gathered field by
 * field from a freshly created system object, then setting_default, then the field's type.
 */
#include "core/io.hpp"

#include "core/json.hpp"
#include "core/memory_view.hpp"

namespace korvidane::core {

std::string_view io_system_type_name(EIoSystemType type) {
  switch (type) {
    case EIoSystemType::Virtual: return "Virtual";
    case EIoSystemType::Plc: return "Plc";
    case EIoSystemType::Field: return "Field";
    case EIoSystemType::Remote: return "Remote";
    case EIoSystemType::Capture: return "Capture";
    case EIoSystemType::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Other";
}

std::string_view delivery_name(EDelivery delivery) {
  switch (delivery) {
    case EDelivery::Poll: return "Poll";
    case EDelivery::Datagram: return "Datagram";
    case EDelivery::Event: return "Event";
  }
  return "Poll";
}

PollValue PollValue::good(SharedName name, JsonValue value) {
  return PollValue{std::move(name), std::move(value), true, {}};
}

PollValue PollValue::bad(SharedName name, std::string error) {
  // A bad result carries null beside its error, so no earlier value can pass for a current one.
  return PollValue{std::move(name), JsonValue(nullptr), false, std::move(error)};
}

PollValue PollValue::good(std::string_view name, JsonValue value) {
  // Allocates a new shared string on each call; the SharedName overload reuses the one the caller
  // holds.
  return good(std::make_shared<const std::string>(name), std::move(value));
}

PollValue PollValue::bad(std::string_view name, std::string error) {
  return bad(std::make_shared<const std::string>(name), std::move(error));
}

void copy_poll_value(PollValue& to, const PollValue& from) {
  // This compares the shared pointers, not the texts; when both already share one string, the
  // reference count is left untouched.
  if (to.name != from.name) to.name = from.name;
  assign_json(to.value, from.value);
  to.ok = from.ok;
  if (to.error != from.error) to.error = from.error;
  to.repeated = from.repeated;
}

const std::string& PollValue::name_text() const {
  // Static because the function returns a reference, which must outlive the call when name is
  // null.
  static const std::string empty;
  return name ? *name : empty;
}

JsonValue IoSystem::get(std::string_view key) const {
  auto it = settings_.find(key);
  return it == settings_.end() ? JsonValue(nullptr) : it->second;
}

void IoSystem::set(std::string_view key, JsonValue value) {
  // The map's std::less<> allows a lookup by string_view, so a string is built only for a new key.
  auto it = settings_.find(key);
  if (it == settings_.end())
    settings_.emplace(std::string(key), std::move(value));
  else
    it->second = std::move(value);
}

boost::asio::awaitable<std::expected<void, IoError>> IoSystem::initialize() {
  co_return std::expected<void, IoError>{};
}

std::vector<PollRequestBlock> ProtocolSession::poll_blocks() const { return {}; }

std::vector<MemoryArea> ProtocolSession::memory_blocks() const { return {}; }

boost::asio::awaitable<std::expected<void, IoError>> ProtocolSession::write_memory(std::uint64_t, std::uint64_t,
                                                                                   std::vector<std::uint8_t>) {
  co_return std::unexpected(IoError::other("protocol does not support memory write"));
}

boost::asio::awaitable<void> ProtocolSession::end() { co_return; }

boost::asio::awaitable<void> ServerHandler::serve_datagram(DatagramTransportPtr) { co_return; }

// This system starts with an empty settings map, so for a driver that keeps this default
// new_connection_settings goes straight on to setting_default.
std::unique_ptr<IoSystem> IoFactory::create() const { return std::make_unique<DescribedSystem>(descriptor_); }

JsonValue IoFactory::new_connection_settings() const {
  const std::unique_ptr<IoSystem> created = create();
  JsonValue settings = JsonValue::object();
  for (const FieldDescriptor& f : settings_fields()) {
    // get answers null for a missing key and for a stored null alike, so either falls through to
    // the next source.
    JsonValue value = created ? created->get(f.name) : JsonValue();
    if (value.is_null()) value = setting_default(f.name);
    if (value.is_null()) {
      switch (f.field_type.kind) {
        // An integer field from 1 to 247 with no default elsewhere starts at 1.
        case FieldType::Kind::Integer: value = f.field_type.min; break;
        case FieldType::Kind::Bool: value = false; break;
        case FieldType::Kind::String:
        // A dropdown also starts with an empty text, not with its first option.
        case FieldType::Kind::Dropdown: value = ""; break;
      }
    }
    settings[f.name] = std::move(value);
  }
  return settings;
}

JsonValue IoFactory::setting_default(std::string_view) const { return JsonValue(); }

std::optional<std::uint16_t> IoFactory::default_port(ECommType) const { return std::nullopt; }

boost::asio::awaitable<std::expected<ProtocolSessionPtr, IoError>> IoFactory::build_session(
    CommPtr comm, const SessionConfig&) const {
  // Gives up the link before the error reaches the caller, not whenever the coroutine's frame is
  // destroyed.
  comm.reset();
  co_return std::unexpected(IoError::other("protocol has no session builder"));
}

boost::asio::awaitable<std::expected<ProtocolSessionPtr, IoError>> IoFactory::build_datagram_session(
    DatagramTransportPtr transport, const SessionConfig&) const {
  transport.reset();
  co_return std::unexpected(IoError::other("protocol has no datagram transport"));
}

boost::asio::awaitable<std::expected<ProtocolSessionPtr, IoError>> IoFactory::build_session_direct(
    const SessionConfig&) const {
  co_return std::unexpected(IoError::other("protocol does not manage its own transport"));
}

std::expected<ServerHandlerPtr, IoError> IoFactory::build_server(const SessionConfig&,
                                                                 std::shared_ptr<ServerState> state) const {
  // Drops only this reference; the state lives on while another owner holds one. Unlike the
  // session builders, this runs during the call itself.
  state.reset();
  return std::unexpected(IoError::other("protocol has no server"));
}

}  // namespace korvidane::core
