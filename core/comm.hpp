#pragma once
// Byte-stream transport interfaces: CommFactory → CommConnector → Comm, the
// server-side CommServerConnector, and read_full.
//
// Async shapes (the same for every interface of the core):
//  - Long-running operations are boost::asio::awaitable<…> coroutines on
//    boost::asio::any_io_executor; they run on the executor of the coroutine
//    that awaits them. Errors are values: std::expected<T, CommError>; nothing
//    is thrown across the interface except Asio's cancellation
//    (operation_aborted), see core/stop_signal.hpp.
//  - Every operation honours terminal cancellation: a connection task races
//    its waits against its stop signal and abandons the loser. An abandoned
//    read or write leaves the object usable and its connected flag unchanged.
//  - Buffers (std::span) are borrowed: the caller keeps them alive until the
//    awaitable has completed.
//
// Ownership: the registry owns the factories (stateless, const, shared freely
// among threads). create_connector returns a connector owned by the caller;
// open returns a Comm owned by the caller, who hands it to a driver's
// IoFactory::build_session, which owns it from then on. Releasing a Comm
// releases the link.
//
// One owner awaits a Comm's operations; a transport still guards its link so
// that a read and a write in progress at the same time cannot corrupt each
// other. The connected flag is set when the link is opened, cleared by close
// and by the transport itself when a read or write fails or the peer goes
// away, and never set again.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/connection.hpp"
#include "core/errors.hpp"
#include "core/json_fwd.hpp"
#include "core/message_log.hpp"

namespace korvidane::core {

class DatagramTransport;

// An open byte stream (TCP, serial port, WebSocket, SSH channel, raw Ethernet
// to one peer, in-memory pipe).
class Comm {
 public:
  virtual ~Comm() = default;

  // Waits until at least one byte is there and yields how many were placed at
  // the start of `buffer` (never waits for the whole buffer; see read_full).
  // 0 means the link is closed: by close, by the peer, or after a failure.
  virtual boost::asio::awaitable<std::expected<std::size_t, CommError>> read(std::span<std::uint8_t> buffer) = 0;

  // Succeeds once all of `data` has been handed to the link. A failure clears
  // the connected flag. On a link that is already down it succeeds at once
  // without sending anything.
  virtual boost::asio::awaitable<std::expected<void, CommError>> write(std::span<const std::uint8_t> data) = 0;

  // Writes `pieces` one after another, as `write` would write them joined, so that
  // a caller can send bytes it shares with others without copying them together.
  // A link that can hands several pieces to the system in one call; the default
  // writes each in turn, as suits a stream; a WebSocket link sends them as one message.
  virtual boost::asio::awaitable<std::expected<void, CommError>> write_gather(
      std::span<const std::span<const std::uint8_t>> pieces);

  // The link's connected flag.
  virtual bool is_ok() const = 0;

  // True when the bytes of the last read ended a message of a transport that carries
  // messages (WebSocket), so that a reader of lines can take a message's end as a
  // line's end. Byte streams answer false.
  virtual bool at_message_end() const { return false; }

  // No transport answers true.
  virtual bool is_async() const { return false; }

  // A server that has read only part of a request, or read something it will
  // not answer, calls this so that the peer is not left waiting for a delayed
  // acknowledgement (TCP holds it back, hoping to send it with a reply). (A
  // TCP client link asks for one by itself where it must.) A link without
  // such acknowledgements does nothing.
  virtual void acknowledge_now() {}

  // A simulated server calls this each time it has read a complete, valid
  // request on a client's link. The host keeps the time of each client's last
  // request: to close a client that never sends one, and to choose which client
  // makes room when the server holds too many. Links the host does not watch
  // do nothing.
  virtual void note_request() {}

  // Clears the connected flag at once; later reads yield 0. A TCP link is also
  // shut down at once, so that the peer sees it end; the rest of the link is
  // released with the Comm.
  virtual void close() = 0;

  // Completes the opening handshake of a link a server transport accepted, where
  // the transport has one (WebSocket): the listener hands a client out as soon as
  // it is accepted, so that a client slow to shake hands holds back no other, and
  // the client's own task runs the handshake here, within the transport's time
  // limit. A failure is that client's alone: its link is down. The first read or
  // write runs it too when nobody did. Links without a handshake succeed at once.
  virtual boost::asio::awaitable<std::expected<void, CommError>> handshake() {
    co_return std::expected<void, CommError>{};
  }
};

using CommPtr = std::unique_ptr<Comm>;

// Opens links; made by CommFactory::create_connector from a connection's
// transport settings, lives for one connection attempt.
class CommConnector {
 public:
  virtual ~CommConnector() = default;

  virtual boost::asio::awaitable<std::expected<CommPtr, CommError>> open() = 0;

  // Completes at once without doing anything, in every transport.
  virtual boost::asio::awaitable<void> close();

  // A datagram transport for the datagram kinds (UDP, raw Ethernet); a null
  // pointer ("none") for every other transport, which is the default.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<DatagramTransport>, CommError>> open_datagram();
};

using CommConnectorPtr = std::unique_ptr<CommConnector>;

// The accepting side of the server transports (TCP and WebSocket servers).
// Releasing it closes the listening socket; links already accepted stay open.
class CommServerConnector {
 public:
  virtual ~CommServerConnector() = default;

  // Waits for the next client and yields its link, whose handshake (Comm::handshake)
  // is still to run: accepting never waits on one client.
  virtual boost::asio::awaitable<std::expected<CommPtr, CommError>> accept() = 0;

  // The same, with the client's link bound to `client_executor` (a loop of
  // its own) instead of the listener's executor. A transport that cannot
  // rebind its links accepts as `accept` does.
  virtual boost::asio::awaitable<std::expected<CommPtr, CommError>> accept_on(
      boost::asio::any_io_executor client_executor);
};

// A transport's descriptor: one stateless object per transport kind. It tells
// the host what it needs to know to run a session over the transport.
class CommFactory {
 public:
  virtual ~CommFactory() = default;

  virtual ECommType comm_type() const = 0;
  // The front-end view of the transport's settings, e.g. "comm.tcp.client".
  virtual std::string_view view_id() const = 0;
  // True when the transport accepts clients instead of connecting: the host
  // runs the driver's simulated server on a listener made by bind.
  virtual bool is_server() const { return false; }
  // True when the transport carries datagrams: the host asks the connector for
  // open_datagram first and falls back to open when it yields none.
  virtual bool is_datagram() const { return false; }
  // False when this host cannot run a session over the transport yet; a start
  // is refused with "transport {} is not available yet on this host".
  virtual bool runs_on_this_host() const { return true; }
  // Settings a new connection of the driver `io_name` gets for this transport.
  virtual JsonValue default_settings(std::string_view io_name) const = 0;
  // Reads what the connector needs from `settings` (a JSON object); the
  // connector keeps `log` for its notices and I/O errors.
  virtual std::expected<CommConnectorPtr, CommError> create_connector(const JsonValue& settings,
                                                                      MessageLog log) const = 0;
  // Server transports: listens on `hostname` ("0.0.0.0" for every interface)
  // at `port`. Default: fails with "transport {} is not available in this build".
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<CommServerConnector>, CommError>> bind(
      std::string hostname, std::uint16_t port, MessageLog log) const;

  // The same for a driver that speaks a WebSocket subprotocol
  // (IoDescriptor::ws_subprotocol): the WebSocket client offers it, the WebSocket
  // server selects it when a client offers it. Other transports ignore it; an
  // empty subprotocol is the plain call. The WebSocket server closes a client whose
  // message is larger than `max_message` (IoDescriptor::ws_max_message; 0: the
  // transport's own limit).
  virtual std::expected<CommConnectorPtr, CommError> create_connector_for(const JsonValue& settings, MessageLog log,
                                                                          std::string_view subprotocol) const {
    return create_connector(settings, std::move(log));
  }
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<CommServerConnector>, CommError>> bind_for(
      std::string hostname, std::uint16_t port, MessageLog log, std::string_view subprotocol,
      std::size_t max_message) const;
};

// Reads exactly buffer.size() bytes: true when the buffer was filled, false
// when the link ended first (the bytes read so far stay in the buffer), or the
// error of a failed read. An empty buffer yields true without reading.
boost::asio::awaitable<std::expected<bool, CommError>> read_full(Comm& comm, std::span<std::uint8_t> buffer);

}  // namespace korvidane::core
