#pragma once
// The simulated broker: MQTT clients connect, subscribe and publish; the
// connection's variables show the latest payload seen on their topics.
//
// Clients may run on different event loops. The shared stores (stored sessions
// and live clients, retained messages, latest payloads) each sit behind their
// own lock; a message reaches a client through that client's bounded outbox,
// which only the client's own writer drains onto its link. A client id names one
// live connection: a CONNECT with the id of a connected client takes its session
// over and closes the older connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "comm/common/write_within.hpp"
#include "core/io.hpp"
#include "core/session_config.hpp"
#include "io/mqtt/packet.hpp"
#include "io/mqtt/payload.hpp"
#include "io/mqtt/settings.hpp"
#include "io/mqtt/subscriptions.hpp"

namespace korvidane::io::mqtt {

// The broker's memory bounds.
struct BrokerLimits {
  std::size_t max_packet = 1u << 20;    // a larger packet closes the link
  std::size_t session_messages = 1000;  // queued for one stored session
  std::size_t session_bytes = 16u << 20;
  std::size_t stored_sessions = 1000;
  // Held for all stored sessions together: each queued message's topic and payload
  // once however many sessions queue it, and each queue entry. Past this the largest
  // session's oldest messages go first.
  std::size_t stored_bytes = 64u << 20;
  std::size_t subscriptions = 10'000;  // filters one client may hold; more are refused in the SUBACK
  std::size_t retained_topics = 10'000;
  std::size_t retained_bytes = 64u << 20;
  // Held for all clients together in packets still arriving (a client's receive
  // buffer while it holds part of a packet). Past this the client holding the
  // largest is disconnected.
  std::size_t unfinished_bytes = 32u << 20;
  std::size_t outbox_messages = 1024;  // waiting to be written to one client; QoS 0 past this is lost
  // Bytes held for one client, the write under way included: past this, or when one
  // write takes longer than send_limit, the client has stopped reading and is
  // disconnected (its session keeps its QoS 1/2 messages).
  std::size_t outbox_bytes = 16u << 20;
  // Held for all clients together in their outboxes, the writes under way and the
  // messages held back for their sessions: each message's topic and payload once
  // however many clients it goes to, and each entry. Past this the client whose
  // outbox holds the most bytes is disconnected, until the rest fit.
  std::size_t outbox_total = 64u << 20;
  std::chrono::milliseconds send_limit = comm::kSendLimit;
  // How long a publishing client's link waits, once per burst, for a receiver whose
  // outbox is half full to take its messages before it reads on.
  std::chrono::milliseconds publisher_patience{100};
  std::chrono::milliseconds connect_wait{10'000};  // for a client's first CONNECT
};

// A message as the broker queues it. Its topic and payload are shared by every
// queue that holds it (the retained store, stored sessions, clients' outboxes and
// the writes under way), never copied for each.
struct BrokerMessage {
  struct Body {
    Body(std::string topic, Bytes payload) : topic(std::move(topic)), payload(std::move(payload)) {}

    std::string topic;
    Bytes payload;
    // Entries of stored sessions' queues that hold this body; kept under the
    // broker's routes lock, which every change of a stored queue takes.
    mutable std::size_t stored_entries = 0;
    // Entries of clients' outboxes (and of their writes under way and held-back
    // messages) that hold this body and are counted in the outboxes' total; each
    // client changes it under its own lock.
    mutable std::atomic<std::size_t> outbox_entries{0};
    // What the body takes in memory.
    std::size_t footprint() const { return sizeof(Body) + topic.size() + payload.size(); }
  };

  BrokerMessage(std::string topic, Bytes payload, std::uint8_t qos)
      : body(std::make_shared<const Body>(std::move(topic), std::move(payload))), qos(qos) {}
  BrokerMessage(std::shared_ptr<const Body> body, std::uint8_t qos) : body(std::move(body)), qos(qos) {}

  const std::string& topic() const { return body->topic; }
  const Bytes& payload() const { return body->payload; }
  // What the bounds of one queue count.
  std::size_t size() const { return body->topic.size() + body->payload.size(); }

  std::shared_ptr<const Body> body;
  std::uint8_t qos = 0;
};

class MqttBroker final : public core::ServerHandler, public std::enable_shared_from_this<MqttBroker> {
 public:
  MqttBroker(const core::SessionConfig& config, std::shared_ptr<core::ServerState> state, BrokerLimits limits = {});

  boost::asio::awaitable<void> serve_client(core::CommPtr comm, bool internal) override;
  std::vector<core::PollValue> poll() override;
  std::expected<void, core::IoError> write(std::string_view name, const core::JsonValue& value) override;

  struct Client;

  // The one way a message enters the broker: a client's PUBLISH, a will, a write.
  // `congested`, when given, gets the receivers whose outbox is now half full.
  void publish(const std::string& topic, Bytes payload, std::uint8_t qos, bool retain,
               std::vector<std::shared_ptr<Client>>* congested = nullptr);

  std::size_t stored_session_count() const;
  // What the clients' unfinished packets hold, counted as BrokerLimits::unfinished_bytes counts it.
  std::size_t unfinished_bytes() const;
  // What the stored sessions hold, counted as BrokerLimits::stored_bytes counts it.
  std::size_t stored_bytes() const;
  // What the clients' outboxes hold, counted as BrokerLimits::outbox_total counts it.
  std::size_t outbox_bytes() const;

 private:
  struct StoredSession {
    Subscriptions subscriptions;
    std::deque<BrokerMessage> pending;
    std::size_t pending_bytes = 0;
    std::uint64_t stored_at = 0;
  };

  // Waits, at most the publisher patience, until each of `congested` is below half
  // its bounds; marks those that are not as lagging. Empties `congested`.
  boost::asio::awaitable<void> let_catch_up(std::vector<std::shared_ptr<Client>>& congested);
  // Appends within the session's bounds, the oldest going first; answers how many went.
  // `stored` when the session is in the store, whose total it then keeps.
  std::size_t enqueue_pending(StoredSession& session, BrokerMessage message, bool stored = false);
  // A stored session's total and its place among the largest. Caller holds routes_mutex_.
  void count_in(const BrokerMessage& message);
  void count_out(const BrokerMessage& message);
  void index_out(const std::string& id, const StoredSession& session);
  void index_in(const std::string& id, const StoredSession& session);
  // Takes a session out of the store.
  StoredSession unstore(std::map<std::string, StoredSession>::iterator it);
  // Drops the oldest messages of the largest stored sessions until the store is
  // within its total bound.
  void trim_store();
  static void log_dropped(const std::string& client_id, std::size_t dropped);
  // Moves the QoS 1 and 2 messages `client` has not written (queued or held back)
  // into `session`, within its bounds, and empties its queues. Caller holds the
  // client's lock.
  void move_unsent(Client& client, StoredSession& session);
  void store_session(const std::string& client_id, StoredSession session);
  bool accept_login(const Connect& connect) const;

  // Takes a client whose loop ends off the routes; its session keeps what it had not sent.
  void leave(const std::shared_ptr<Client>& client);
  bool outboxes_over() const;
  // Disconnects the clients holding the most until the outboxes' total is within its
  // bound. Caller holds routes_mutex_ and no client's lock.
  void trim_outboxes();
  // The same, when the total is over; caller holds no lock.
  void check_outboxes();
  // Queues the retained messages that `filters` (those granted, in the SUBSCRIBE's
  // order) match, each as often as a filter matches it. Caller holds no lock.
  void answer_retained(Client& client, const std::vector<const std::pair<std::string, std::uint8_t>*>& filters);
  // Writes what take_batch moved into the client's write under way, within the send
  // limit as a whole; ends at once when the client is cut off.
  boost::asio::awaitable<comm::Sent> write_out(core::Comm& link, Client& client);

  // A client's receive buffer as the bound on unfinished packets counts it.
  struct Arrival;
  class ArrivalListing;
  // Counts what `buffer` holds for `arrival`; past the bound, cuts the arrivals holding
  // the most until the rest fit. False when `arrival` itself is cut.
  bool charge(Arrival& arrival, Bytes& buffer);

  std::vector<MqttVar> vars_;
  std::set<std::string, std::less<>> var_topics_;
  std::optional<std::pair<std::string, std::string>> credentials_;
  bool allow_anonymous_ = true;
  PayloadFormat format_ = PayloadFormat::Json;
  std::shared_ptr<core::ServerState> state_;
  BrokerLimits limits_;

  mutable std::mutex retained_mutex_;
  std::map<std::string, BrokerMessage, std::less<>> retained_;
  std::size_t retained_bytes_ = 0;

  mutable std::mutex latest_mutex_;
  std::map<std::string, Bytes, std::less<>> latest_;

  // Stored sessions and the live clients change together, so that a message
  // reaches a leaving client either on its link or in its stored session.
  mutable std::mutex routes_mutex_;
  std::map<std::string, StoredSession> sessions_;
  // The stored sessions by their queued bytes, the largest last; names point at
  // the keys of sessions_.
  std::set<std::pair<std::size_t, const std::string*>> by_size_;
  std::size_t stored_bytes_ = 0;
  std::uint64_t session_clock_ = 0;
  // Before clients_: a client's entries leave it as they end.
  std::atomic<std::int64_t> outbox_total_{0};
  std::vector<std::shared_ptr<Client>> clients_;

  mutable std::mutex arrivals_mutex_;
  std::vector<Arrival*> arrivals_;
  std::size_t unfinished_ = 0;
};

}  // namespace korvidane::io::mqtt
