/*
 * Translates transport kinds between enum value, name and address form, and connection records
 * between JSON and structs. One table of kinds, indexed by the enum's numeric value, is the source
 * of the names. Each record has a compile-time field table pairing JSON keys with members; the
 * _from_json functions read through it, and the _from_text functions pass their _from_json
 * counterpart to read_from_text. Only Connection is also written back to JSON here.
 */
#include "core/connection.hpp"

#include <array>

#include "core/record_fields.hpp"

namespace korvidane::core {

namespace {

using enum AddressForm;

// The 18 transport kinds in id order: the name, then the form of the target in
// the endpoint text and in the connection summary.
constexpr std::array<CommKindText, kCommTypeCount> kCommKinds{{
    {"None", HostPort, HostPort},
    {"TcpClient", HostPort, HostPort},
    {"TcpServer", Server, Server},
    {"Udp", HostPort, HostPort},
    {"Serial", SerialPort, SerialPort},
    {"WebSocket", Endpoint, Endpoint},
    {"WsServer", Server, Endpoint},
    {"WebSerial", SerialPort, SerialPort},
    {"WebRtc", Endpoint, Endpoint},
    {"WebNfc", Endpoint, Endpoint},
    {"WebEvents", Endpoint, Endpoint},
    {"Bluetooth", HostPort, HostPort},
    {"NamedPipe", HostPort, HostPort},
    {"RawEther", HostPort, HostPort},
    {"MqttTopic", Endpoint, Endpoint},
    {"Program", Endpoint, Endpoint},
    {"QrScanner", Endpoint, Endpoint},
    {"Ssh", HostPort, HostPort},
}};

// Derived from kCommKinds at compile time, so the two cannot disagree. The order is kept, which
// lets an index found in this list be cast straight to ECommType.
constexpr std::array<std::string_view, kCommTypeCount> kCommTypeNames = [] {
  std::array<std::string_view, kCommTypeCount> names{};
  for (std::size_t i = 0; i < kCommTypeCount; ++i) names[i] = kCommKinds[i].name;
  return names;
}();

OrderedJson write_object(const JsonValue& value) {
  // Anything but an object, such as null or an array, is written as an empty object.
  return value.is_object() ? to_ordered(value) : OrderedJson::object();
}
// A value outside the table is written as "None", because comm_type_name falls back to that.
OrderedJson write_comm_type(ECommType type) { return OrderedJson(comm_type_name(type)); }

}  // namespace

std::string_view comm_type_name(ECommType type) {
  auto i = static_cast<std::size_t>(type);
  // An enum may hold a number outside its named values, so the index is checked: 18 is past the
  // last entry, 17, and yields "None".
  return i < kCommTypeNames.size() ? kCommTypeNames[i] : std::string_view{"None"};
}

// The span points at a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const std::string_view> comm_type_names() { return kCommTypeNames; }

const CommKindText& comm_kind_text(ECommType type) {
  const auto i = static_cast<std::size_t>(type);
  // An index past the table falls back to entry 0, "None", so the returned reference is valid for
  // any value.
  return kCommKinds[i < kCommKinds.size() ? i : 0];
}

JsonResult<ECommType> comm_type_from_name(std::string_view name) {
  // The match is exact, including case: "Serial" is found at index 4 and becomes the enum value 4,
  // while "serial" matches nothing and gives the error that is built from the list of names.
  for (std::size_t i = 0; i < kCommTypeNames.size(); ++i)
    if (kCommTypeNames[i] == name) return static_cast<ECommType>(i);
  return std::unexpected(unknown_variant(name, kCommTypeNames));
}

JsonResult<ECommType> comm_type_from_json(const JsonValue& value) {
  // The reader yields a position in kCommTypeNames, which is the enum value itself; an error is
  // passed on unchanged.
  auto index = read_enum_name(value, kCommTypeNames, "enum ECommType");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ECommType>(*index);
}

namespace {

// The only field table here that is used in both directions, so the kind and the two object fields
// name a writer beside their reader. The kind travels as its name, not its number; reordering the
// enum therefore leaves stored text readable as long as kCommKinds follows the same order.
constexpr auto kConnectionFields = record_fields<Connection>(
    "Connection", field("id", &Connection::id), field("name", &Connection::name),
    field("ioName", &Connection::io_name), field("commType", &Connection::comm_type, comm_type_from_json, write_comm_type),
    optional_field("connection", &Connection::connection, read_object, write_object),
    field("pollPeriodMs", &Connection::poll_period_ms),
    optional_field("settings", &Connection::settings, read_object, write_object),
    field("variables", &Connection::variables, variable_defs_from_json),
    optional_field("signalGen", &Connection::signal_gen, signal_program_from_json),
    optional_field("createdAt", &Connection::created_at), optional_field("updatedAt", &Connection::updated_at));

// Used for reading only, so its fields name no writers.
constexpr auto kPollConfigFields = record_fields<PollConfig>(
    "PollConfig", field("ioName", &PollConfig::io_name), field("commType", &PollConfig::comm_type, comm_type_from_json),
    optional_field("connection", &PollConfig::connection, read_object),
    field("pollPeriodMs", &PollConfig::poll_period_ms), optional_field("settings", &PollConfig::settings, read_object),
    field("variables", &PollConfig::variables, variable_defs_from_json),
    optional_field("signalGen", &PollConfig::signal_gen, signal_program_from_json));

// Wraps the plain reader to give an optional, so that an input without a kind stays distinct from
// one that names "None".
JsonResult<std::optional<ECommType>> read_optional_comm_type(const JsonValue& value) {
  return read_optional<ECommType>(value, comm_type_from_json);
}

constexpr auto kCreateFields = record_fields<CreateConnectionInput>(
    "CreateConnectionInput", field("name", &CreateConnectionInput::name),
    field("ioName", &CreateConnectionInput::io_name),
    optional_field("commType", &CreateConnectionInput::comm_type, read_optional_comm_type));

constexpr auto kWriteFields =
    record_fields<WriteRequest>("WriteRequest", field("name", &WriteRequest::name), field("value", &WriteRequest::value));

}  // namespace

JsonResult<Connection> connection_from_json(const JsonValue& value, const ReadContext& ctx) {
  return kConnectionFields.read(value, ctx);
}

JsonResult<Connection> connection_from_text(std::string_view text) {
  // The JSON reader is passed along as a function, so text and parsed input go through the same
  // field table.
  return read_from_text<Connection>(text, connection_from_json);
}

JsonResult<PollConfig> poll_config_from_json(const JsonValue& value, const ReadContext& ctx) {
  return kPollConfigFields.read(value, ctx);
}

JsonResult<PollConfig> poll_config_from_text(std::string_view text) {
  return read_from_text<PollConfig>(text, poll_config_from_json);
}

JsonResult<CreateConnectionInput> create_connection_input_from_json(const JsonValue& value, const ReadContext& ctx) {
  return kCreateFields.read(value, ctx);
}

JsonResult<CreateConnectionInput> create_connection_input_from_text(std::string_view text) {
  return read_from_text<CreateConnectionInput>(text, create_connection_input_from_json);
}

JsonResult<WriteRequest> write_request_from_json(const JsonValue& value, const ReadContext& ctx) {
  return kWriteFields.read(value, ctx);
}

JsonResult<WriteRequest> write_request_from_text(std::string_view text) {
  return read_from_text<WriteRequest>(text, write_request_from_json);
}

// Both text forms below start from this value, so a change to the field table reaches the compact
// and the pretty output alike.
OrderedJson to_ordered_json(const Connection& c) { return kConnectionFields.write(c); }

std::string serialize_connection(const Connection& connection) { return write_compact(to_ordered_json(connection)); }

std::string connection_to_pretty_json(const Connection& connection) {
  return write_pretty(to_ordered_json(connection));
}

}  // namespace korvidane::core
