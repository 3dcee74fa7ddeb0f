#include "core/connection.hpp"

#include <array>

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

constexpr std::array<std::string_view, kCommTypeCount> kCommTypeNames = [] {
  std::array<std::string_view, kCommTypeCount> names{};
  for (std::size_t i = 0; i < kCommTypeCount; ++i) names[i] = kCommKinds[i].name;
  return names;
}();

constexpr std::array<std::string_view, 11> kConnectionKeys{"id",         "name",         "ioName",   "commType",
                                                           "connection", "pollPeriodMs", "settings", "variables",
                                                           "signalGen",  "createdAt",    "updatedAt"};
constexpr std::array<bool, 11> kConnectionRequired{true,  true, true,  true,  false, true,
                                                   false, true, false, false, false};
constexpr RecordShape kConnectionShape{"Connection", kConnectionKeys, kConnectionRequired};

constexpr std::array<std::string_view, 7> kPollConfigKeys{"ioName",   "commType",  "connection", "pollPeriodMs",
                                                          "settings", "variables", "signalGen"};
constexpr std::array<bool, 7> kPollConfigRequired{true, true, false, true, false, true, false};
constexpr RecordShape kPollConfigShape{"PollConfig", kPollConfigKeys, kPollConfigRequired};

constexpr std::array<std::string_view, 3> kCreateKeys{"name", "ioName", "commType"};
constexpr std::array<bool, 3> kCreateRequired{true, true, false};
constexpr RecordShape kCreateShape{"CreateConnectionInput", kCreateKeys, kCreateRequired};

constexpr std::array<std::string_view, 2> kWriteKeys{"name", "value"};
constexpr std::array<bool, 2> kWriteRequired{true, true};
constexpr RecordShape kWriteShape{"WriteRequest", kWriteKeys, kWriteRequired};

JsonResult<JsonValue> read_any(const JsonValue& value) { return value; }

#define KV_TRY_FIELD(reader_call) \
  if (auto e_ = (reader_call)) return std::unexpected(std::move(*e_))

}  // namespace

std::string_view comm_type_name(ECommType type) {
  auto i = static_cast<std::size_t>(type);
  return i < kCommTypeNames.size() ? kCommTypeNames[i] : std::string_view{"None"};
}

std::span<const std::string_view> comm_type_names() { return kCommTypeNames; }

const CommKindText& comm_kind_text(ECommType type) {
  const auto i = static_cast<std::size_t>(type);
  return kCommKinds[i < kCommKinds.size() ? i : 0];
}

JsonResult<ECommType> comm_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCommTypeNames.size(); ++i)
    if (kCommTypeNames[i] == name) return static_cast<ECommType>(i);
  return std::unexpected(unknown_variant(name, kCommTypeNames));
}

JsonResult<ECommType> comm_type_from_json(const JsonValue& value) {
  auto index = read_enum_name(value, kCommTypeNames, "enum ECommType");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ECommType>(*index);
}

JsonResult<Connection> connection_from_json(const JsonValue& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, ctx, kConnectionShape);
  if (!r) return std::unexpected(std::move(r.error()));
  auto read_vars = [&](const JsonValue& v) { return variable_defs_from_json(v, ctx); };
  auto read_signal = [&](const JsonValue& v) { return signal_program_from_json(v, ctx); };
  Connection c;
  KV_TRY_FIELD(r->get(0, c.id, read_string));
  KV_TRY_FIELD(r->get(1, c.name, read_string));
  KV_TRY_FIELD(r->get(2, c.io_name, read_string));
  KV_TRY_FIELD(r->get(3, c.comm_type, comm_type_from_json));
  KV_TRY_FIELD(r->get(4, c.connection, read_object));
  KV_TRY_FIELD(r->get(5, c.poll_period_ms, read_u64));
  KV_TRY_FIELD(r->get(6, c.settings, read_object));
  KV_TRY_FIELD(r->get(7, c.variables, read_vars));
  KV_TRY_FIELD(r->get(8, c.signal_gen, read_signal));
  KV_TRY_FIELD(r->get(9, c.created_at, read_u64));
  KV_TRY_FIELD(r->get(10, c.updated_at, read_u64));
  KV_TRY_FIELD(r->finish());
  return c;
}

JsonResult<Connection> connection_from_text(std::string_view text) {
  return read_from_text<Connection>(text, connection_from_json);
}

JsonResult<PollConfig> poll_config_from_json(const JsonValue& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, ctx, kPollConfigShape);
  if (!r) return std::unexpected(std::move(r.error()));
  auto read_vars = [&](const JsonValue& v) { return variable_defs_from_json(v, ctx); };
  auto read_signal = [&](const JsonValue& v) { return signal_program_from_json(v, ctx); };
  PollConfig c;
  KV_TRY_FIELD(r->get(0, c.io_name, read_string));
  KV_TRY_FIELD(r->get(1, c.comm_type, comm_type_from_json));
  KV_TRY_FIELD(r->get(2, c.connection, read_object));
  KV_TRY_FIELD(r->get(3, c.poll_period_ms, read_u64));
  KV_TRY_FIELD(r->get(4, c.settings, read_object));
  KV_TRY_FIELD(r->get(5, c.variables, read_vars));
  KV_TRY_FIELD(r->get(6, c.signal_gen, read_signal));
  KV_TRY_FIELD(r->finish());
  return c;
}

JsonResult<PollConfig> poll_config_from_text(std::string_view text) {
  return read_from_text<PollConfig>(text, poll_config_from_json);
}

JsonResult<CreateConnectionInput> create_connection_input_from_json(const JsonValue& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, ctx, kCreateShape);
  if (!r) return std::unexpected(std::move(r.error()));
  auto read_kind = [](const JsonValue& v) { return read_optional<ECommType>(v, comm_type_from_json); };
  CreateConnectionInput c;
  KV_TRY_FIELD(r->get(0, c.name, read_string));
  KV_TRY_FIELD(r->get(1, c.io_name, read_string));
  KV_TRY_FIELD(r->get(2, c.comm_type, read_kind));
  KV_TRY_FIELD(r->finish());
  return c;
}

JsonResult<CreateConnectionInput> create_connection_input_from_text(std::string_view text) {
  return read_from_text<CreateConnectionInput>(text, create_connection_input_from_json);
}

JsonResult<WriteRequest> write_request_from_json(const JsonValue& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, ctx, kWriteShape);
  if (!r) return std::unexpected(std::move(r.error()));
  WriteRequest w;
  KV_TRY_FIELD(r->get(0, w.name, read_string));
  KV_TRY_FIELD(r->get(1, w.value, read_any));
  KV_TRY_FIELD(r->finish());
  return w;
}

JsonResult<WriteRequest> write_request_from_text(std::string_view text) {
  return read_from_text<WriteRequest>(text, write_request_from_json);
}

OrderedJson to_ordered_json(const Connection& c) {
  OrderedJson j = OrderedJson::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["ioName"] = c.io_name;
  j["commType"] = comm_type_name(c.comm_type);
  j["connection"] = c.connection.is_object() ? to_ordered(c.connection) : OrderedJson::object();
  j["pollPeriodMs"] = c.poll_period_ms;
  j["settings"] = c.settings.is_object() ? to_ordered(c.settings) : OrderedJson::object();
  j["variables"] = to_ordered_json(c.variables);
  j["signalGen"] = to_ordered_json(c.signal_gen);
  j["createdAt"] = c.created_at;
  j["updatedAt"] = c.updated_at;
  return j;
}

std::string serialize_connection(const Connection& connection) { return write_compact(to_ordered_json(connection)); }

std::string connection_to_pretty_json(const Connection& connection) {
  return write_pretty(to_ordered_json(connection));
}

}  // namespace korvidane::core
