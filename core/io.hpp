#pragma once
// Driver interfaces: IoFactory (descriptor) → IoSystem (settings object),
// ProtocolSession (a live session over a link) and ServerHandler (a simulated
// server). The plain records that travel through them are in
// core/io_types.hpp.
//
// Async shapes (shared with core/comm.hpp):
//  - Long-running operations are boost::asio::awaitable<…> coroutines on the
//    awaiting coroutine's boost::asio::any_io_executor. Errors are values:
//    std::expected<T, IoError>; no exception crosses the interface (Asio's
//    operation_aborted on cancellation excepted).
//  - Every awaitable honours terminal cancellation, because the connection
//    task races its waits against its stop signal (core/stop_signal.hpp).
//  - The defaults that fail do so when the awaitable is first awaited.
//
// Ownership and threads:
//  - Factories are stateless const objects owned by the Registry and shared
//    freely among threads.
//  - IoFactory::create returns an IoSystem owned by the caller.
//  - build_session / build_datagram_session take ownership of the link; the
//    SessionConfig is borrowed and must outlive the awaitable (the connection
//    task keeps it for the whole run); a session copies what it keeps.
//  - A ProtocolSession is owned by the connection task and lent to the
//    session engine, which awaits its operations strictly one after another.
//  - A ServerHandler is shared (std::shared_ptr) by the loopback serve task,
//    one task per client and any caller of poll/write, at the same time: it
//    guards its memory model with its own lock, never held across a co_await.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "core/datagram.hpp"
#include "core/errors.hpp"
#include "core/io_types.hpp"
#include "core/json.hpp"
#include "core/kpi.hpp"
#include "core/memory_view.hpp"
#include "core/message_log.hpp"
#include "core/session_config.hpp"
#include "core/variable.hpp"

namespace korvidane::core {

// A driver's per-connection settings object: its variable list (empty when
// created) and its settings map, filled by IoFactory::create with the
// driver's defaults. Drivers override the descriptor operations and, where
// they have pages, tabs.
class IoSystem {
 public:
  virtual ~IoSystem() = default;

  virtual std::string_view name() const = 0;
  virtual EIoSystemType io_type() const = 0;
  virtual std::string_view settings_view_id() const = 0;
  virtual bool is_polling() const { return true; }
  virtual std::vector<TabItem> tabs() const { return {}; }

  VariableList& variables() { return variables_; }
  const VariableList& variables() const { return variables_; }

  // A copy of the value under `key`; JSON null when absent.
  JsonValue get(std::string_view key) const;
  // Stores `value` under `key`, replacing any earlier value.
  void set(std::string_view key, JsonValue value);

  // Completes at once with success in every driver.
  virtual boost::asio::awaitable<std::expected<void, IoError>> initialize();

 private:
  VariableList variables_;
  std::map<std::string, JsonValue, std::less<>> settings_;
};

// A live session with a controller.
class ProtocolSession {
 public:
  virtual ~ProtocolSession() = default;

  virtual EDelivery delivery() const = 0;

  // One result per variable. Never fails as a whole: a variable that could
  // not be read is a PollValue::bad; a lost link shows through is_ok.
  virtual boost::asio::awaitable<std::vector<PollValue>> poll() = 0;
  // Takes back the values of the last poll once they are published, so the
  // session may fill the same vector next time.
  virtual void reuse_values(std::vector<PollValue>&& values) { (void)values; }

  // All pending writes of one flush in one call.
  virtual boost::asio::awaitable<std::expected<void, IoError>> write_pending(std::vector<WriteItem> items) = 0;

  // (quiet time ms, longest wait ms) for Event sessions; none lets the engine
  // use its own 10 ms and 1000 ms.
  virtual std::optional<std::pair<double, double>> write_debounce() const { return std::nullopt; }

  // The variables the session found by itself, handed out at most once.
  virtual std::optional<std::vector<Variable>> take_discovered_variables() { return std::nullopt; }

  // The session's link is still up.
  virtual bool is_ok() const = 0;

  // The variables the session cannot address, in variable order, each with
  // the reason; the host reports them once per session start. Default: none.
  virtual std::vector<LeftOutVariable> left_out() const { return {}; }

  virtual const PollStats& poll_stats() const = 0;

  virtual std::vector<PollRequestBlock> poll_blocks() const;
  virtual std::vector<MemoryArea> memory_blocks() const;

  // Default: fails with "protocol does not support memory write".
  virtual boost::asio::awaitable<std::expected<void, IoError>> write_memory(std::uint64_t area_index,
                                                                            std::uint64_t offset,
                                                                            std::vector<std::uint8_t> bytes);

  // Called once when the engine stops running the session (a stop or a failed
  // cycle), before the session is dropped: a session gives back what it holds
  // on the peer while its link may still be up. It bounds its own waits.
  // Default: nothing.
  virtual boost::asio::awaitable<void> end();
};

using ProtocolSessionPtr = std::unique_ptr<ProtocolSession>;

// A driver's simulated server, serving every client that connects.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;

  // Serves one client link until it closes. `internal` is true for the host's
  // own loopback pipe, false for every client accepted from outside.
  virtual boost::asio::awaitable<void> serve_client(CommPtr comm, bool internal) = 0;

  // True for request/response servers: a client accepted from outside that has
  // sent no complete, valid request (Comm::note_request) soon after connecting
  // holds a connection for nothing, and the host closes it. False (the default)
  // where clients may only listen.
  virtual bool expects_requests() const { return false; }

  // Default: releases the transport and completes at once.
  virtual boost::asio::awaitable<void> serve_datagram(DatagramTransportPtr transport);

  // Direct, synchronous access to the server's memory model.
  virtual std::vector<PollValue> poll() = 0;
  virtual std::expected<void, IoError> write(std::string_view name, const JsonValue& value) = 0;
};

using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

// A settings object that shows its driver's descriptor; drivers derive from it
// to fill in their default settings.
class DescribedSystem : public IoSystem {
 public:
  explicit DescribedSystem(const IoDescriptor& descriptor)
      : name_(descriptor.name),
        io_type_(descriptor.io_type),
        view_id_(descriptor.settings_view_id),
        tabs_(descriptor.tabs) {}

  std::string_view name() const override { return name_; }
  EIoSystemType io_type() const override { return io_type_; }
  std::string_view settings_view_id() const override { return view_id_; }
  std::vector<TabItem> tabs() const override { return tabs_; }

 private:
  std::string name_;
  EIoSystemType io_type_;
  std::string view_id_;
  std::vector<TabItem> tabs_;
};

// A driver's factory: owns the driver's descriptor and builds its sessions and
// its simulated server. Stateless after construction.
class IoFactory {
 public:
  explicit IoFactory(IoDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
  virtual ~IoFactory() = default;

  const IoDescriptor& descriptor() const noexcept { return descriptor_; }
  EIoSystemType io_type() const noexcept { return descriptor_.io_type; }
  // Display name, Registry key and the ioName of connections ("Modbus").
  std::string_view name() const noexcept { return descriptor_.name; }
  std::string_view settings_view_id() const noexcept { return descriptor_.settings_view_id; }
  ECommType default_comm_type() const noexcept { return descriptor_.default_comm_type; }
  const std::vector<ECommType>& supported_comm_types() const noexcept { return descriptor_.supported_comm_types; }
  bool supports_memory_write() const noexcept { return descriptor_.supports_memory_write; }
  const std::vector<FieldDescriptor>& variable_fields() const noexcept { return descriptor_.variable_fields; }
  const std::vector<FieldDescriptor>& settings_fields() const noexcept { return descriptor_.settings_fields; }
  bool manages_own_transport() const noexcept { return descriptor_.manages_own_transport; }

  // A new settings object. Default: a DescribedSystem with no settings.
  virtual std::unique_ptr<IoSystem> create() const;

  // The driver settings a new connection starts with: one member per settings
  // field (the later of two same-named fields wins), holding the value
  // create() starts with, else setting_default's, else the field kind's
  // starting value (integers at their minimum, bools false, texts empty).
  JsonValue new_connection_settings() const;

  // The value the driver's session reads for `key` when a connection's
  // settings lack it, for drivers whose create() leaves the key out. Default:
  // null (no default of the driver's own).
  virtual JsonValue setting_default(std::string_view key) const;

  // The port a new connection over `comm_type` starts with where the driver's
  // devices listen elsewhere than the transport's default. Default: none, so
  // the transport's default stands.
  virtual std::optional<std::uint16_t> default_port(ECommType comm_type) const;

  // Default: releases the link and fails with "protocol has no session builder".
  virtual boost::asio::awaitable<std::expected<ProtocolSessionPtr, IoError>> build_session(
      CommPtr comm, const SessionConfig& config) const;

  // Default: releases the transport and fails with "protocol has no datagram transport".
  virtual boost::asio::awaitable<std::expected<ProtocolSessionPtr, IoError>> build_datagram_session(
      DatagramTransportPtr transport, const SessionConfig& config) const;

  // Used instead of build_session when the descriptor says the driver manages
  // its own transport. Default: fails with "protocol does not manage its own transport".
  virtual boost::asio::awaitable<std::expected<ProtocolSessionPtr, IoError>> build_session_direct(
      const SessionConfig& config) const;

  // Synchronous. Default: releases the state and fails with "protocol has no server".
  virtual std::expected<ServerHandlerPtr, IoError> build_server(const SessionConfig& config,
                                                                std::shared_ptr<ServerState> state) const;

 private:
  IoDescriptor descriptor_;
};

}  // namespace korvidane::core
