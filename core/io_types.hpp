#pragma once
// The plain records that travel through the driver interfaces of core/io.hpp:
// driver kinds and delivery modes, poll results, pending writes, settings
// pages and a driver's descriptor. Nothing here needs Asio, so code that only
// handles these values includes this header instead of core/io.hpp.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"
#include "core/field_descriptor.hpp"
#include "core/json.hpp"
#include "core/variable.hpp"

namespace korvidane::core {

enum class EIoSystemType : std::uint8_t { Virtual = 0, Plc = 1, Field = 2, Remote = 3, Capture = 4, Other = 5 };

// "Virtual", "Plc", "Field", "Remote", "Capture", "Other".
std::string_view io_system_type_name(EIoSystemType type);

// How a session delivers values. Poll and Datagram are paced by the poll
// period; Event sessions wait for messages inside poll and are not paced.
enum class EDelivery : std::uint8_t { Poll = 0, Datagram = 1, Event = 2 };

// "Poll", "Datagram", "Event".
std::string_view delivery_name(EDelivery delivery);

// A variable name shared between a session's variable list and its results,
// so a result costs no copy of the name.
using SharedName = std::shared_ptr<const std::string>;

// The result for one variable of one poll cycle.
struct PollValue {
  SharedName name;
  JsonValue value;  // JSON null when the read failed
  bool ok = false;
  std::string error;  // empty when ok
  // Set by a poller that found the variable's bytes as they were at its last
  // poll: value, ok and error are those of that poll again.
  bool repeated = false;

  static PollValue good(SharedName name, JsonValue value);
  static PollValue bad(SharedName name, std::string error);
  static PollValue good(std::string_view name, JsonValue value);
  static PollValue bad(std::string_view name, std::string error);

  const std::string& name_text() const;
};

// `to = from`, reusing what `to` holds: the same name is not copied again, and
// a value of the kind `to` held is stored in place.
void copy_poll_value(PollValue& to, const PollValue& from);

// A configured variable that a session cannot address (its address keys are
// missing, misspelt or out of range), with the reason. It stays in the
// session's results, reading bad "not polled" every cycle.
struct LeftOutVariable {
  std::string name;
  std::string reason;

  bool operator==(const LeftOutVariable&) const = default;
};

// One pending variable write.
struct WriteItem {
  std::string name;
  JsonValue value;

  bool operator==(const WriteItem&) const = default;
};

// One raw memory write from the memory view: an index into the list that
// ProtocolSession::memory_blocks returns, a byte offset in that area, bytes.
struct MemoryWriteItem {
  std::uint64_t area_index = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const MemoryWriteItem&) const = default;
};

// An extra front-end page of a driver's settings view.
struct TabItem {
  std::string caption;
  std::string group;
  std::string view;
  std::string icon;

  bool operator==(const TabItem&) const = default;
};

using VariableList = std::vector<Variable>;

// What the front end and the host know of a driver before any session: its
// name (the registry key and the ioName of connections), kind, settings view,
// transports, address and settings fields and extra pages.
struct IoDescriptor {
  std::string name;
  EIoSystemType io_type = EIoSystemType::Other;
  std::string settings_view_id;
  ECommType default_comm_type = ECommType::TcpClient;
  std::vector<ECommType> supported_comm_types;
  bool supports_memory_write = false;
  // The driver opens its own link, or needs none: no transport is looked up
  // and build_session_direct is used.
  bool manages_own_transport = false;
  std::vector<FieldDescriptor> variable_fields;  // the keys of VariableDef::parameters
  std::vector<FieldDescriptor> settings_fields;  // the keys of the driver's settings object
  std::vector<TabItem> tabs;
  // The WebSocket subprotocol the driver speaks ("mqtt"); empty for none. The
  // WebSocket client offers it and the WebSocket server selects it when offered.
  std::string ws_subprotocol;
  // The largest message the driver takes from a client of its WebSocket server (its
  // own packet or line limit); a larger one closes that client. 0: the transport's limit.
  std::size_t ws_max_message = 0;
};

}  // namespace korvidane::core
