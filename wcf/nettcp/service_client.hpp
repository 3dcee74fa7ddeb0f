#pragma once
// A WCF service reached over net.tcp with a reliable session: one TCP
// connection, one sequence created with an offer (the server's replies form
// the offered sequence), strictly sequential calls and a polite close.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "wcf/nettcp/error.hpp"
#include "wcf/nettcp/link.hpp"
#include "wcf/nettcp/nbfx.hpp"
#include "wcf/nettcp/session_dictionary.hpp"

namespace korvidane::wcf {

// The client's side of both sequences.
struct ReliableSession {
  std::optional<std::string> sequence_id;  // ours, from CreateSequenceResponse
  std::optional<std::string> offer_id;     // the server's replies
  std::uint64_t next_message_number = 1;
  std::uint64_t highest_received = 0;
  // Message numbers received on the offered sequence, as closed ranges.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> received;

  // Records m; false when it was already received.
  bool record_received(std::uint64_t m);
};

// A reply: the document and its events, read with the connection's dictionary.
struct Reply {
  std::vector<std::uint8_t> document;
  XmlEvents events;
};

// Which step of opening a connection failed, and its own error text.
struct OpenFailure {
  std::string step;  // "resolve", "connect" or "create_sequence"
  std::string text;
};

struct ClientLimits {
  // Connect, and each call: no byte for this long, or a call not done within it, fails.
  std::chrono::milliseconds silence = kDefaultSilenceLimit;
  std::chrono::milliseconds close_wait{1000};                // answer to TerminateSequence
};

class ServiceConnection {
 public:
  // Resolves the host (first address only), connects, exchanges the preamble
  // with `uri` as via and creates the sequence.
  static boost::asio::awaitable<std::expected<ServiceConnection, OpenFailure>> open(std::string host,
                                                                                    std::uint16_t port, std::string uri,
                                                                                    ClientLimits limits = {});

  // Sends one request in the sequence and reads until its reply. A SOAP fault
  // in the reply is an error carrying its code and reason.
  boost::asio::awaitable<std::expected<Reply, WcfError>> call(std::string_view action,
                                                              std::span<const std::uint8_t> body);
  // TerminateSequence, a short wait for its answer, End. Never fails.
  boost::asio::awaitable<void> close();

  const std::string& uri() const { return uri_; }
  const ReliableSession& session() const { return session_; }
  SessionDictionary& dictionary() { return dict_; }

  ServiceConnection(ServiceConnection&&) = default;
  ServiceConnection& operator=(ServiceConnection&&) = default;

 private:
  ServiceConnection(NetTcpLink link, std::string uri, ClientLimits limits)
      : link_(std::move(link)), uri_(std::move(uri)), limits_(limits) {}

  boost::asio::awaitable<std::expected<void, WcfError>> create_sequence();
  boost::asio::awaitable<std::expected<void, WcfError>> send_acknowledgement();

  NetTcpLink link_;
  std::string uri_;
  ClientLimits limits_;
  SessionDictionary dict_;
  ReliableSession session_;
};

// The service client of the online loaders: connect, call, close, with the
// errors as display texts ("resolve …", "connect {uri}: …", "create_sequence {uri}: …").
class TesselClient {
 public:
  static boost::asio::awaitable<std::expected<TesselClient, std::string>> connect(std::string host, std::uint16_t port,
                                                                                  std::string service_path,
                                                                                  bool port_is_default,
                                                                                  ClientLimits limits = {});
  boost::asio::awaitable<std::expected<Reply, WcfError>> call(std::string_view action,
                                                              std::span<const std::uint8_t> body);
  boost::asio::awaitable<void> close();
  const std::string& uri() const { return connection_->uri(); }
  SessionDictionary& dictionary() { return connection_->dictionary(); }

 private:
  explicit TesselClient(ServiceConnection c) : connection_(std::move(c)) {}
  std::optional<ServiceConnection> connection_;
};

// True when the environment variable exists and holds valid UTF-8 (any value).
bool env_switch(const char* name);

}  // namespace korvidane::wcf
