#pragma once
// Stored connections and the small requests around them, and the transport kind.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/signal_program.hpp"
#include "core/variable.hpp"

namespace korvidane::core {

/// The transport kind; ids 0..17 as numbered here. Written in JSON by name.
enum class ECommType : std::uint8_t {
  None = 0,
  TcpClient = 1,
  TcpServer = 2,
  Udp = 3,
  Serial = 4,
  WebSocket = 5,
  WsServer = 6,
  WebSerial = 7,
  WebRtc = 8,
  WebNfc = 9,
  WebEvents = 10,
  Bluetooth = 11,
  NamedPipe = 12,
  RawEther = 13,
  MqttTopic = 14,
  Program = 15,
  QrScanner = 16,
  Ssh = 17,
};

inline constexpr std::size_t kCommTypeCount = 18;

/// The kind's name ("TcpClient", ...).
std::string_view comm_type_name(ECommType type);
/// The 18 names in id order.
std::span<const std::string_view> comm_type_names();
/// How a transport kind names its target in the texts the host shows: "hostname"
/// and "port", the listening "port" of a server, a serial "port", or an "endpoint".
enum class AddressForm : std::uint8_t { HostPort, Server, SerialPort, Endpoint };

/// A kind's texts: its name and its target's form in the endpoint text (the
/// status lines of a session) and in the connection summary.
struct CommKindText {
  std::string_view name;
  AddressForm endpoint;
  AddressForm summary;
};

/// The kind's row of the 18-kind table.
const CommKindText& comm_kind_text(ECommType type);
/// The kind whose name equals `name` byte for byte; otherwise an unknown-variant error
/// listing the 18 names.
JsonResult<ECommType> comm_type_from_name(std::string_view name);
/// "Name" or {"Name": null}.
JsonResult<ECommType> comm_type_from_json(const JsonValue& value);

/// A stored connection.
struct Connection {
  std::string id;
  std::string name;
  std::string io_name;
  ECommType comm_type = ECommType::None;
  JsonValue connection = JsonValue::object();  // transport settings, always an object
  std::uint64_t poll_period_ms = 0;
  JsonValue settings = JsonValue::object();  // driver settings, always an object
  std::vector<VariableDef> variables;
  std::optional<SignalProgram> signal_gen;
  std::uint64_t created_at = 0;  // ms since the Unix epoch, 0 = not set
  std::uint64_t updated_at = 0;

  bool operator==(const Connection&) const = default;
};

/// A connection's content without identity and time stamps: what a session starts from.
struct PollConfig {
  std::string io_name;
  ECommType comm_type = ECommType::None;
  JsonValue connection = JsonValue::object();
  std::uint64_t poll_period_ms = 0;
  JsonValue settings = JsonValue::object();
  std::vector<VariableDef> variables;
  std::optional<SignalProgram> signal_gen;

  bool operator==(const PollConfig&) const = default;
};

/// The argument of the create-connection command.
struct CreateConnectionInput {
  std::string name;
  std::string io_name;
  std::optional<ECommType> comm_type;

  bool operator==(const CreateConnectionInput&) const = default;
};

/// One value to write to one variable, by name.
struct WriteRequest {
  std::string name;
  JsonValue value;  // any JSON value, null included

  bool operator==(const WriteRequest&) const = default;
};

JsonResult<Connection> connection_from_json(const JsonValue& value, const ReadContext& ctx = {});
JsonResult<Connection> connection_from_text(std::string_view text);
JsonResult<PollConfig> poll_config_from_json(const JsonValue& value, const ReadContext& ctx = {});
JsonResult<PollConfig> poll_config_from_text(std::string_view text);
JsonResult<CreateConnectionInput> create_connection_input_from_json(const JsonValue& value,
                                                                    const ReadContext& ctx = {});
JsonResult<CreateConnectionInput> create_connection_input_from_text(std::string_view text);
JsonResult<WriteRequest> write_request_from_json(const JsonValue& value, const ReadContext& ctx = {});
JsonResult<WriteRequest> write_request_from_text(std::string_view text);

/// All eleven keys in declaration order.
OrderedJson to_ordered_json(const Connection& connection);
/// Compact JSON text of a connection.
std::string serialize_connection(const Connection& connection);
/// Pretty (two-space) JSON text of a connection, no trailing newline.
std::string connection_to_pretty_json(const Connection& connection);

}  // namespace korvidane::core
