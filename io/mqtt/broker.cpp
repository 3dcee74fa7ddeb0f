#include "io/mqtt/broker.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/common/link_reader.hpp"
#include "core/coroutine_frames.hpp"
#include "core/stderr_line.hpp"
#include "core/stop_signal.hpp"
#include "io/mqtt/topic.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::mqtt {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 4096;
// What a SUBACK answers for a filter past the client's bound.
constexpr std::uint8_t kSubscribeFailure = 0x80;      // 3.1 and 3.1.1
constexpr std::uint8_t kReasonQuotaExceeded = 0x97;  // 5.0
// How often a publisher held back looks again at the receivers it waits for.
constexpr std::chrono::microseconds kCatchUpStep{200};
// A receive buffer keeps at most this much room once its packets are through.
constexpr std::size_t kKeptRoom = 64u << 10;
// A piece of a client's write at least this large is written from where it is held;
// smaller ones are copied together. One write takes at most kRoundPieces pieces (what
// one system call takes) and copies about kStagedBytes at most.
constexpr std::size_t kDirectBytes = 4096;
constexpr std::size_t kStagedBytes = 64u << 10;
constexpr std::size_t kRoundPieces = 64;
// Matches of a SUBSCRIBE's filters kept, so that a filter the packet repeats is
// matched against the retained store once.
constexpr std::size_t kRememberedMatches = 1u << 20;

void log_line(const std::string& text) { core::stderr_line("[mqtt broker] ", text); }

}  // namespace

struct MqttBroker::Client {
  // The broker's total of what all outboxes hold, and whether this client's entries
  // are in it (under `mutex`): a client cut off for the total leaves it at once.
  struct Share {
    std::atomic<std::int64_t>* total = nullptr;
    bool counted = true;
  };

  // One entry of the outbox, of the write under way or of the messages held back:
  // a packet of its own, or a message's shared body with, when it is to be written,
  // this client's frame for it. Counted in the outboxes' total while it lives,
  // unless its client left the total first.
  class Item {
   public:
    Item(Share& share, Bytes packet) : share_(&share), packet_(std::move(packet)) { charge(); }
    Item(Share& share, const BrokerMessage& message, std::optional<PublishFrame> frame, bool kept)
        : share_(&share), body_(message.body), frame_(std::move(frame)), qos_(message.qos), kept_(kept) {
      charge();
    }
    Item(Item&& other) noexcept
        : share_(std::exchange(other.share_, nullptr)),
          body_(std::move(other.body_)),
          packet_(std::move(other.packet_)),
          frame_(std::move(other.frame_)),
          qos_(other.qos_),
          kept_(other.kept_) {}
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    Item& operator=(Item&&) = delete;
    // Under the client's lock, as every change of its queues.
    ~Item() {
      if (share_ != nullptr && share_->counted) discharge();
    }

    // Takes this entry out of the total; the caller then marks the share uncounted.
    void discharge() const { share_->total->fetch_sub(cost(body_ && body_->outbox_entries.fetch_sub(1) == 1)); }

    // Kept for its session: a QoS 1 or 2 delivery, or a message held back.
    bool kept() const { return kept_; }
    BrokerMessage message() const { return {body_, qos_}; }
    // The bytes this entry puts on the link.
    std::size_t wire_size() const {
      return frame_ ? frame_->size() + body_->topic.size() + body_->payload.size() : packet_.size();
    }
    // The bytes to write, in order.
    template <class Take>
    void pieces(Take&& take) const {
      if (!frame_) {
        take(std::span<const std::uint8_t>(packet_));
        return;
      }
      take(frame_->head());
      take(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body_->topic.data()),
                                         body_->topic.size()));
      take(frame_->mid());
      take(std::span<const std::uint8_t>(body_->payload));
    }

   private:
    void charge() const {
      if (share_->counted) share_->total->fetch_add(cost(body_ && body_->outbox_entries.fetch_add(1) == 0));
    }
    // The entry, and the body when it is the first or the last entry holding it.
    std::int64_t cost(bool with_body) const {
      return static_cast<std::int64_t>(sizeof(Item) + packet_.capacity() + (with_body ? body_->footprint() : 0));
    }

    Share* share_;
    std::shared_ptr<const BrokerMessage::Body> body_;
    Bytes packet_;
    std::optional<PublishFrame> frame_;
    std::uint8_t qos_ = 0;
    bool kept_ = false;
  };

  ProtocolVersion version = ProtocolVersion::V311;
  std::string client_id;
  bool internal = false;
  bool clean_session = true;
  bool disconnect_received = false;  // touched by the client's own reader only

  std::mutex mutex;
  Share share;
  Subscriptions subscriptions;
  std::deque<Item> outbox;
  // What take_batch took for the write under way. Its owner's loop reads it without
  // the lock while it writes; nobody else changes it meanwhile.
  std::deque<Item> in_flight;
  // QoS 1/2 messages that came after the client fell behind, for its session;
  // bounded as a stored session is, the oldest going first.
  std::deque<Item> held_back;
  std::size_t held_back_bytes = 0;
  std::size_t held_back_messages_max = 1000;
  std::size_t held_back_bytes_max = 16u << 20;
  std::size_t queued_messages = 0;
  std::size_t held = 0;  // bytes in the outbox and in the write under way
  std::uint16_t next_id = 0;
  bool lagging = false;     // made a publisher wait its patience out; not waited for again until it catches up
  bool overflowed = false;  // fell behind past what it may: to be disconnected
  bool over_bytes = false;  // ... by its bytes
  bool over_total = false;  // ... by holding the most when the outboxes' total passed its bound
  std::size_t cut_at = 0;   // the bytes it held then
  bool taken_over = false;  // a newer connection with its client id has its session
  bool closed = false;
  std::size_t limit = 1024;
  std::size_t byte_limit = 16u << 20;
  // Fired when the client is cut off for the outboxes' total: its write under way
  // ends at once, so that what it holds goes.
  core::StopSignal cut;

  // Set while the client's loop runs; publishers reach it only under the routes lock,
  // which the loop takes before it ends.
  comm::LinkReader* reader = nullptr;

  void signal() {
    if (reader != nullptr) reader->wake();
  }

  bool has_output() {
    std::lock_guard lock(mutex);
    return !outbox.empty() || overflowed || taken_over;
  }

  // Moves everything queued into the write under way, still held until `written`;
  // false when there is nothing to write or the client is to be disconnected.
  bool take_batch() {
    std::lock_guard lock(mutex);
    if (overflowed || taken_over || outbox.empty()) return false;
    in_flight.swap(outbox);
    queued_messages = 0;
    lagging = false;
    return true;
  }

  // Half way to either bound: a publisher had best let this client catch up before it
  // sends more. Caller holds `mutex`.
  bool half_full() const { return queued_messages >= limit / 2 || held >= byte_limit / 2; }

  // True while a publisher should wait for this client.
  bool holds_back_publishers() {
    std::lock_guard lock(mutex);
    return !closed && !overflowed && !lagging && half_full();
  }

  void written() {
    std::lock_guard lock(mutex);
    for (const auto& item : in_flight) held -= item.wire_size();
    in_flight.clear();
  }

  // What the outboxes' bound weighs when it must cut a client. Caller holds `mutex`.
  std::size_t weight() const { return held + held_back_bytes; }

  // Cuts the client off for the outboxes' total: all it holds leaves the total at
  // once, and its queue goes now (its QoS 1 and 2 messages held back for its
  // session), its write under way as soon as that write ends. Caller holds `mutex`.
  void cut_off() {
    for (const auto& item : outbox) item.discharge();
    for (const auto& item : in_flight) item.discharge();
    for (const auto& item : held_back) item.discharge();
    share.counted = false;
    cut_at = weight();
    overflowed = true;
    over_total = true;
    for (const auto& item : outbox) {
      if (item.kept()) hold_back(item.message());
      held -= item.wire_size();
    }
    outbox.clear();
    queued_messages = 0;
    cut.fire();
  }

  // Queues `item` unless it would pass the byte bound, which cuts the client off
  // instead. Caller holds `mutex`.
  bool queue(Item item, bool bounded) {
    const std::size_t size = item.wire_size();
    if (bounded && held + size > byte_limit) {
      overflowed = true;
      over_bytes = true;
      return false;
    }
    held += size;
    outbox.push_back(std::move(item));
    return true;
  }

  // A packet the client's own reader answers with. Caller holds no lock.
  void push_control(const Packet& packet) {
    {
      std::lock_guard lock(mutex);
      if (closed || overflowed) return;
      queue(Item(share, encode(packet, version)), true);
      // A client that sends requests but never reads the answers is as slow as one
      // that never reads its messages.
      if (outbox.size() > 2 * limit) overflowed = true;
    }
    signal();
  }

  // Sends `message` at `qos` (already settled), with `retain` set only for retained
  // messages answering a SUBSCRIBE. Caller holds `mutex`.
  // A restored session's messages are not `bounded`: the session's own bounds hold them.
  void push_locked(const BrokerMessage& message, std::uint8_t qos, bool retain, bool bounded = true) {
    if (overflowed) {
      if (qos > 0) hold_back(message);
      return;
    }
    if (bounded && queued_messages >= limit) {
      // QoS 0 may be lost on the way; QoS 1 and 2 may not: the client is cut off and
      // what it could not take stays with its session.
      if (qos == 0) return;
      overflowed = true;
      hold_back(message);
      return;
    }
    const auto id = qos > 0 ? std::optional<std::uint16_t>(alloc_id()) : std::nullopt;
    PublishFrame frame(message.topic().size(), message.payload().size(), qos, id, retain, false, version);
    if (!queue(Item(share, message, frame, qos > 0), bounded)) {
      if (qos > 0) hold_back(message);
      return;
    }
    ++queued_messages;
  }

  // Caller holds `mutex`.
  void hold_back(const BrokerMessage& message) {
    // A clean session ends with its connection: nothing would keep these.
    if (clean_session) return;
    held_back.emplace_back(share, message, std::nullopt, true);
    held_back_bytes += message.size();
    while (held_back.size() > held_back_messages_max || held_back_bytes > held_back_bytes_max) {
      held_back_bytes -= held_back.front().message().size();
      held_back.pop_front();
    }
  }

  std::uint16_t alloc_id() {
    ++next_id;
    if (next_id == 0) next_id = 1;
    return next_id;
  }

  // The delivery rule: once, at the message QoS limited by the best matching grant.
  // True when the client's outbox is now half full.
  bool deliver(const BrokerMessage& message, bool bounded = true) {
    bool congested = false;
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      const int granted = subscriptions.best_grant(message.topic());
      if (granted < 0) return false;
      push_locked(message, std::min<std::uint8_t>(message.qos, static_cast<std::uint8_t>(granted)), false, bounded);
      congested = !overflowed && !lagging && half_full();
    }
    signal();
    return congested;
  }
};

MqttBroker::MqttBroker(const core::SessionConfig& config, std::shared_ptr<core::ServerState> state, BrokerLimits limits)
    : state_(std::move(state)), limits_(limits) {
  const auto settings = MqttSettings::read(config.settings);
  for (const auto& v : config.variables) {
    vars_.push_back(to_mqtt_var(v));
    if (!vars_.back().topic.empty()) var_topics_.insert(vars_.back().topic);
  }
  // Trimmed as the client trims what it sends, so our own client can log in.
  auto user = trim_login(settings.username);
  if (!user.empty()) credentials_.emplace(std::move(user), trim_login(settings.password));
  allow_anonymous_ = settings.allow_anonymous;
  format_ = settings.format;
}

bool MqttBroker::accept_login(const Connect& connect) const {
  if (credentials_) {
    return connect.username.value_or("") == credentials_->first &&
           connect.password.value_or("") == credentials_->second;
  }
  return connect.username.has_value() || allow_anonymous_;
}

std::size_t MqttBroker::stored_session_count() const {
  std::lock_guard lock(routes_mutex_);
  return sessions_.size();
}

std::size_t MqttBroker::stored_bytes() const {
  std::lock_guard lock(routes_mutex_);
  return stored_bytes_;
}

struct MqttBroker::Arrival {
  comm::LinkReader* reader = nullptr;  // woken when another client's read cuts this one
  std::size_t charged = 0;             // what the owner last counted; touched by the owner only
  // Under the broker's arrivals lock:
  std::size_t held = 0;  // counted in the broker's total
  std::size_t cut_at = 0;
  std::atomic<bool> cut{false};
};

// Keeps an arrival on the broker's list, and in its total, while its client is served.
class MqttBroker::ArrivalListing {
 public:
  ArrivalListing(MqttBroker& broker, Arrival& arrival) : broker_(broker), arrival_(arrival) {
    std::lock_guard lock(broker_.arrivals_mutex_);
    broker_.arrivals_.push_back(&arrival_);
  }
  ArrivalListing(const ArrivalListing&) = delete;
  ArrivalListing& operator=(const ArrivalListing&) = delete;
  ~ArrivalListing() {
    std::lock_guard lock(broker_.arrivals_mutex_);
    std::erase(broker_.arrivals_, &arrival_);
    broker_.unfinished_ -= arrival_.held;
  }

 private:
  MqttBroker& broker_;
  Arrival& arrival_;
};

std::size_t MqttBroker::unfinished_bytes() const {
  std::lock_guard lock(arrivals_mutex_);
  return unfinished_;
}

bool MqttBroker::charge(Arrival& arrival, Bytes& buffer) {
  if (buffer.capacity() > kKeptRoom && buffer.size() <= kKeptRoom) {
    if (buffer.empty())
      Bytes().swap(buffer);
    else
      buffer.shrink_to_fit();
  }
  // Counted in whole read chunks: the small remainder most reads leave costs no lock.
  const std::size_t held = buffer.size() / kReadChunk * kReadChunk;
  if (held == arrival.charged) return !arrival.cut.load();
  std::lock_guard lock(arrivals_mutex_);
  if (arrival.cut.load()) return false;
  arrival.charged = held;
  unfinished_ = unfinished_ - arrival.held + held;
  arrival.held = held;
  while (unfinished_ > limits_.unfinished_bytes) {
    Arrival* largest = nullptr;
    for (Arrival* a : arrivals_) {
      if (!a->cut.load() && (largest == nullptr || a->held > largest->held)) largest = a;
    }
    if (largest == nullptr) break;
    // Out of the total at once: its buffer goes as soon as its own loop sees the cut.
    largest->cut_at = largest->held;
    unfinished_ -= largest->held;
    largest->held = 0;
    largest->cut.store(true);
    if (largest != &arrival && largest->reader != nullptr) largest->reader->wake();
  }
  return !arrival.cut.load();
}

void MqttBroker::count_in(const BrokerMessage& message) {
  if (message.body->stored_entries++ == 0) stored_bytes_ += message.body->footprint();
  stored_bytes_ += sizeof(BrokerMessage);
}

void MqttBroker::count_out(const BrokerMessage& message) {
  stored_bytes_ -= sizeof(BrokerMessage);
  if (--message.body->stored_entries == 0) stored_bytes_ -= message.body->footprint();
}

void MqttBroker::index_out(const std::string& id, const StoredSession& session) {
  by_size_.erase({session.pending_bytes, &id});
}

void MqttBroker::index_in(const std::string& id, const StoredSession& session) {
  by_size_.insert({session.pending_bytes, &id});
}

std::size_t MqttBroker::enqueue_pending(StoredSession& session, BrokerMessage message, bool stored) {
  session.pending_bytes += message.size();
  if (stored) count_in(message);
  session.pending.push_back(std::move(message));
  std::size_t dropped = 0;
  while (!session.pending.empty() &&
         (session.pending.size() > limits_.session_messages || session.pending_bytes > limits_.session_bytes)) {
    session.pending_bytes -= session.pending.front().size();
    if (stored) count_out(session.pending.front());
    session.pending.pop_front();
    ++dropped;
  }
  return dropped;
}

MqttBroker::StoredSession MqttBroker::unstore(std::map<std::string, StoredSession>::iterator it) {
  index_out(it->first, it->second);
  for (const auto& message : it->second.pending) count_out(message);
  StoredSession session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

void MqttBroker::trim_store() {
  std::map<std::string, std::size_t> dropped;
  while (stored_bytes_ > limits_.stored_bytes && !by_size_.empty()) {
    const auto largest = std::prev(by_size_.end());
    const std::string& id = *largest->second;
    StoredSession& session = sessions_.find(id)->second;
    if (session.pending.empty()) break;
    by_size_.erase(largest);
    session.pending_bytes -= session.pending.front().size();
    count_out(session.pending.front());
    session.pending.pop_front();
    index_in(id, session);
    ++dropped[id];
  }
  for (const auto& [id, count] : dropped) {
    log_line(fmt::format("stored sessions hold more than {} bytes: dropped the {} oldest queued message(s) of '{}'",
                         limits_.stored_bytes, count, id));
  }
}

void MqttBroker::log_dropped(const std::string& client_id, std::size_t dropped) {
  if (dropped > 0)
    log_line(fmt::format("session '{}' is full: dropped its {} oldest queued message(s)", client_id, dropped));
}

void MqttBroker::move_unsent(Client& client, StoredSession& session) {
  std::size_t dropped = 0;
  for (const auto& item : client.outbox) {
    if (item.kept()) dropped += enqueue_pending(session, item.message());
  }
  for (const auto& item : client.held_back) dropped += enqueue_pending(session, item.message());
  log_dropped(client.client_id, dropped);
  client.outbox.clear();
  client.held_back.clear();
}

void MqttBroker::store_session(const std::string& client_id, StoredSession session) {
  // Caller holds routes_mutex_.
  session.stored_at = ++session_clock_;
  if (auto it = sessions_.find(client_id); it != sessions_.end()) unstore(it);
  auto [it, inserted] = sessions_.emplace(client_id, std::move(session));
  for (const auto& message : it->second.pending) count_in(message);
  index_in(it->first, it->second);
  while (sessions_.size() > limits_.stored_sessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.stored_at < b.second.stored_at;
    });
    log_line(fmt::format("too many stored sessions: dropped the oldest, '{}'", oldest->first));
    unstore(oldest);
  }
  trim_store();
}

void MqttBroker::publish(const std::string& topic_name, Bytes payload, std::uint8_t qos, bool retain,
                         std::vector<std::shared_ptr<Client>>* congested) {
  const BrokerMessage message{topic_name, std::move(payload), qos};
  if (retain) {
    std::lock_guard lock(retained_mutex_);
    auto it = retained_.find(topic_name);
    if (it != retained_.end()) {
      retained_bytes_ -= it->second.size();
      retained_.erase(it);
    }
    if (!message.payload().empty()) {
      const std::size_t size = message.size();
      if (retained_.size() >= limits_.retained_topics || retained_bytes_ + size > limits_.retained_bytes) {
        log_line(fmt::format("retained store is full: the message on '{}' is not kept", topic_name));
      } else {
        retained_.emplace(topic_name, message);
        retained_bytes_ += size;
      }
    }
  }
  if (var_topics_.contains(topic_name)) {
    std::lock_guard lock(latest_mutex_);
    latest_[topic_name] = message.payload();
  }
  std::lock_guard lock(routes_mutex_);
  if (qos > 0) {
    for (auto& [id, session] : sessions_) {
      if (session.subscriptions.best_grant(topic_name) < 0) continue;
      index_out(id, session);
      log_dropped(id, enqueue_pending(session, message, true));
      index_in(id, session);
    }
    trim_store();
  }
  for (const auto& client : clients_) {
    if (client->deliver(message) && congested != nullptr &&
        std::find(congested->begin(), congested->end(), client) == congested->end())
      congested->push_back(client);
    if (outboxes_over()) trim_outboxes();
  }
}

bool MqttBroker::outboxes_over() const {
  return outbox_total_.load() > static_cast<std::int64_t>(limits_.outbox_total);
}

void MqttBroker::trim_outboxes() {
  while (outboxes_over()) {
    Client* largest = nullptr;
    std::size_t most = 0;
    for (const auto& client : clients_) {
      // The host's own client reads as the host runs; it is never the one cut.
      if (client->internal) continue;
      std::lock_guard lock(client->mutex);
      if (client->share.counted && client->weight() > most) {
        most = client->weight();
        largest = client.get();
      }
    }
    if (largest == nullptr) return;
    {
      std::lock_guard lock(largest->mutex);
      largest->cut_off();
    }
    largest->signal();
  }
}

void MqttBroker::check_outboxes() {
  if (!outboxes_over()) return;
  std::lock_guard routes(routes_mutex_);
  trim_outboxes();
}

std::size_t MqttBroker::outbox_bytes() const {
  return static_cast<std::size_t>(std::max<std::int64_t>(outbox_total_.load(), 0));
}

void MqttBroker::answer_retained(Client& client,
                                 const std::vector<const std::pair<std::string, std::uint8_t>*>& filters) {
  // References to the stored messages, taken under the store's lock; nothing is
  // sent under it and no message is copied.
  std::vector<BrokerMessage> kept;
  {
    std::lock_guard lock(retained_mutex_);
    kept.reserve(retained_.size());
    for (const auto& [name, message] : retained_) kept.push_back(message);
  }
  if (kept.empty()) return;
  std::uint8_t top_qos = 0;
  for (const auto& message : kept) top_qos = std::max(top_qos, message.qos);
  // The highest grant among each filter and those after it: once the outbox is full,
  // deliveries that can only be QoS 0 would each be lost.
  std::vector<std::uint8_t> grant_from(filters.size() + 1, 0);
  for (std::size_t i = filters.size(); i-- > 0;) grant_from[i] = std::max(grant_from[i + 1], filters[i]->second);
  // What each filter matches, as places in `kept`; a filter the packet repeats is
  // matched once (within a bound on what is remembered).
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> matched;
  std::size_t remembered = 0;
  std::vector<std::uint32_t> scratch;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const auto& [filter, granted] = *filters[i];
    const std::vector<std::uint32_t>* hits = nullptr;
    if (auto it = matched.find(filter); it != matched.end()) {
      hits = &it->second;
    } else {
      scratch.clear();
      for (std::uint32_t at = 0; at < kept.size(); ++at) {
        if (topic::matches(filter, kept[at].topic())) scratch.push_back(at);
      }
      hits = &scratch;
      if (remembered + scratch.size() <= kRememberedMatches) {
        remembered += scratch.size();
        hits = &matched.emplace(filter, scratch).first->second;
      }
    }
    std::unique_lock lock(client.mutex);
    for (const std::uint32_t at : *hits) {
      if (client.closed || client.taken_over) return;
      // Nothing more can reach a client being disconnected whose session ends with it,
      // nor a full outbox that would lose every delivery left.
      if (client.overflowed && client.clean_session) return;
      if (!client.overflowed && client.queued_messages >= client.limit && std::min(top_qos, grant_from[i]) == 0)
        return;
      const BrokerMessage& message = kept[at];
      client.push_locked(message, std::min(message.qos, granted), true);
      if (outboxes_over()) {
        lock.unlock();
        check_outboxes();
        lock.lock();
      }
    }
  }
}

asio::awaitable<comm::Sent> MqttBroker::write_out(core::Comm& link, Client& client) {
  const auto until = Clock::now() + limits_.send_limit;
  // A round is one gathered write. Small pieces (frames, control packets, short
  // topics and payloads) are copied together into `staged`, which is sized for the
  // round first and never moves while it is filled; larger ones are written from
  // where they are held.
  Bytes staged;
  std::vector<std::span<const std::uint8_t>> pieces;
  std::size_t run = 0;  // where the staged bytes not yet in `pieces` begin
  const auto end_run = [&] {
    if (staged.size() > run) pieces.emplace_back(staged.data() + run, staged.size() - run);
    run = staged.size();
  };
  const auto take = [&](std::span<const std::uint8_t> piece) {
    if (piece.size() >= kDirectBytes) {
      end_run();
      pieces.push_back(piece);
    } else {
      staged.insert(staged.end(), piece.begin(), piece.end());
    }
  };
  auto next = client.in_flight.begin();
  while (next != client.in_flight.end()) {
    // Each large piece may take a piece for the staged run before it; one more ends the round.
    std::size_t small = 0;
    std::size_t count = 1;
    auto last = next;
    while (last != client.in_flight.end() && count + 4 <= kRoundPieces && small + 2 * kDirectBytes <= kStagedBytes) {
      last->pieces([&](std::span<const std::uint8_t> piece) {
        if (piece.size() >= kDirectBytes)
          count += 2;
        else
          small += piece.size();
      });
      ++last;
    }
    staged.clear();
    staged.reserve(small);
    pieces.clear();
    run = 0;
    for (; next != last; ++next) next->pieces(take);
    end_run();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) co_return comm::Sent::Stalled;
    const auto sent = co_await core::until_stopped(client.cut, comm::write_within(link, pieces, left));
    if (!sent) co_return comm::Sent::Failed;
    if (*sent != comm::Sent::Done) co_return *sent;
  }
  co_return comm::Sent::Done;
}

std::vector<core::PollValue> MqttBroker::poll() {
  std::vector<core::PollValue> out;
  out.reserve(vars_.size());
  std::lock_guard lock(latest_mutex_);
  for (const auto& var : vars_) {
    auto it = var.topic.empty() ? latest_.end() : latest_.find(var.topic);
    if (it == latest_.end())
      out.push_back(core::PollValue::good(var.name, nullptr));
    else
      out.push_back(core::PollValue::good(var.name, decode_payload(format_, it->second, var.path, var.type_name)));
  }
  return out;
}

std::expected<void, core::IoError> MqttBroker::write(std::string_view name, const core::JsonValue& value) {
  std::vector<std::pair<std::string, Bytes>> out;
  for (const auto& var : vars_) {
    if (var.name != name || var.topic.empty()) continue;
    if (topic::has_wildcard(var.topic)) {
      return std::unexpected(
          core::IoError::other(fmt::format("cannot write '{}': its topic '{}' holds a wildcard", name, var.topic)));
    }
    auto payload = encode_payload(format_, value, var.type_name);
    if (!payload) return std::unexpected(core::IoError::other(fmt::format("cannot encode write for '{}'", name)));
    out.emplace_back(var.topic, std::move(*payload));
  }
  for (const auto& [topic_name, payload] : out) publish(topic_name, payload, 0, true);
  return {};
}

asio::awaitable<void> MqttBroker::let_catch_up(std::vector<std::shared_ptr<Client>>& congested) {
  const auto until = Clock::now() + limits_.publisher_patience;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    std::erase_if(congested, [](const std::shared_ptr<Client>& c) { return !c->holds_back_publishers(); });
    if (congested.empty()) co_return;
    if (Clock::now() >= until) break;
    pause.expires_after(kCatchUpStep);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  for (const auto& c : congested) {
    std::lock_guard lock(c->mutex);
    c->lagging = true;
  }
  congested.clear();
}

asio::awaitable<void> MqttBroker::serve_client(core::CommPtr comm, bool internal) {
  auto self = shared_from_this();
  std::shared_ptr<core::Comm> link(std::move(comm));
  comm::LinkReader reader(link, co_await asio::this_coro::executor);
  Bytes buffer;
  // The unfinished packets of the clients from outside share one bound.
  Arrival arrival;
  arrival.reader = &reader;
  std::optional<ArrivalListing> listing;
  if (!internal) listing.emplace(*this, arrival);
  const auto within_bound = [&] { return internal || charge(arrival, buffer); };
  const auto is_cut = [&] { return arrival.cut.load(); };
  const auto log_cut = [&](std::string_view who) {
    log_line(
        fmt::format("{} held the largest unfinished packet ({} bytes) when those of all clients passed {} "
                    "bytes: disconnected",
                    who, arrival.cut_at, limits_.unfinished_bytes));
  };

  // Waiting for CONNECT, read by 3.1.1 rules (the packet carries its own level).
  const auto connect_deadline = Clock::now() + limits_.connect_wait;
  std::optional<Connect> hello;
  while (!hello) {
    auto parsed = try_parse(buffer, ProtocolVersion::V311, limits_.max_packet);
    if (auto* done = std::get_if<Parsed>(&parsed)) {
      auto* connect = std::get_if<Connect>(&done->packet);
      if (connect == nullptr) co_return;
      hello = std::move(*connect);
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(done->size));
      break;
    }
    if (std::holds_alternative<MqttError>(parsed)) co_return;
    if (!within_bound()) {
      log_cut("a client still sending its CONNECT");
      co_return;
    }
    auto got = co_await reader.read(buffer, connect_deadline, is_cut);
    if (got && *got == comm::LinkReader::Got::Woken && is_cut()) {
      log_cut("a client still sending its CONNECT");
      co_return;
    }
    if (!got || *got != comm::LinkReader::Got::Data) co_return;
  }
  // Eviction at the server's client limit goes to the client longest without a packet.
  if (!internal) link->note_request();

  if (!accept_login(*hello)) {
    const std::uint8_t code = hello->version == ProtocolVersion::V5 ? kReasonBadCredentials : 5;
    co_await link->write(encode(ConnAck{false, code}, hello->version));
    link->close();
    co_return;
  }

  auto client = std::make_shared<Client>();
  client->version = hello->version;
  client->client_id = hello->client_id;
  client->internal = internal;
  client->clean_session = hello->clean_session;
  client->limit = limits_.outbox_messages;
  client->byte_limit = limits_.outbox_bytes;
  client->share.total = &outbox_total_;
  client->held_back_messages_max = limits_.session_messages;
  client->held_back_bytes_max = limits_.session_bytes;
  client->reader = &reader;
  const auto version = hello->version;
  const auto keep_alive = std::chrono::milliseconds(hello->keep_alive * 1500);
  auto will = hello->will;

  {
    std::lock_guard routes(routes_mutex_);
    StoredSession restored;
    bool present = false;
    // The client is back (after a network fault, say) while its older connection
    // still looks alive: that one is closed, and its session goes on here.
    if (!client->client_id.empty() && !internal) {
      auto twin = std::find_if(clients_.begin(), clients_.end(), [&](const std::shared_ptr<Client>& c) {
        return !c->internal && c->client_id == client->client_id;
      });
      if (twin != clients_.end()) {
        auto older = *twin;
        clients_.erase(twin);
        {
          std::lock_guard lock(older->mutex);
          older->taken_over = true;
          older->closed = true;
          if (!client->clean_session && !older->clean_session) {
            restored.subscriptions = older->subscriptions;
            move_unsent(*older, restored);
            present = true;
          } else {
            older->outbox.clear();
            older->held_back.clear();
          }
        }
        older->signal();
      }
    }
    if (!client->client_id.empty()) {
      auto it = sessions_.find(client->client_id);
      if (it != sessions_.end()) {
        auto stored = unstore(it);
        if (!client->clean_session) {
          restored = std::move(stored);
          present = true;
        }
      }
    }
    {
      std::lock_guard lock(client->mutex);
      client->subscriptions = std::move(restored.subscriptions);
      client->queue(Client::Item(client->share, encode(ConnAck{present, 0}, version)), false);
    }
    for (const auto& message : restored.pending) client->deliver(message, false);
    clients_.push_back(client);
    if (outboxes_over()) trim_outboxes();
  }
  // However the loop ends, a cancellation included, the client leaves the broker:
  // nothing may reach its reader once this frame is gone.
  struct Leaving {
    MqttBroker& broker;
    std::shared_ptr<Client> client;
    void now() {
      if (auto gone = std::exchange(client, nullptr)) broker.leave(gone);
    }
    ~Leaving() { now(); }
  } leaving{*this, client};

  std::optional<std::uint8_t> reason;  // why we close the link, for a 5.0 DISCONNECT
  std::optional<Clock::time_point> deadline;
  if (keep_alive.count() > 0) deadline = Clock::now() + keep_alive;
  std::size_t offset = 0;
  bool end = false;
  bool stalled = false;  // a write took longer than the send limit
  // Receivers this client's messages filled half way. A publisher's link reads as fast
  // as the publisher sends, far faster than a receiver's loop may get a processor in
  // a burst; so before it reads on, it gives them time to catch up (TCP then holds
  // the publisher back), rather than letting a receiver that keeps up on average fall
  // past its bound and lose messages. A receiver that does not catch up within the
  // patience is not waited for again until it has.
  std::vector<std::shared_ptr<Client>> congested;
  bool cut = false;  // its unfinished packet was the largest past the bound
  while (!end) {
    bool heard = false;
    while (!end) {
      auto parsed = try_parse(std::span<const std::uint8_t>(buffer).subspan(offset), version, limits_.max_packet);
      if (std::holds_alternative<NeedMore>(parsed)) break;
      if (auto* error = std::get_if<MqttError>(&parsed)) {
        reason = error->disconnect_reason();
        end = true;
        break;
      }
      auto& done = std::get<Parsed>(parsed);
      offset += done.size;
      heard = true;
      Packet& packet = done.packet;
      if (auto* p = std::get_if<Publish>(&packet)) {
        if (p->qos == 1) client->push_control(PubAck{p->packet_id.value_or(0)});
        if (p->qos == 2) client->push_control(PubRec{p->packet_id.value_or(0)});
        const std::size_t bytes = p->payload.size();
        publish(p->topic, std::move(p->payload), p->qos, p->retain, &congested);
        if (!internal) {
          state_->count_ext_read();
          state_->push_log({{"Topic", p->topic}, {"QoS", std::to_string(p->qos)}, {"Bytes", std::to_string(bytes)}});
        }
      } else if (const auto* s = std::get_if<Subscribe>(&packet)) {
        SubAck ack{s->packet_id, {}};
        std::vector<const std::pair<std::string, std::uint8_t>*> taken;
        {
          std::lock_guard lock(client->mutex);
          for (const auto& entry : s->filters) {
            const auto& [filter, qos] = entry;
            if (client->subscriptions.size() >= limits_.subscriptions && !client->subscriptions.contains(filter)) {
              ack.codes.push_back(version == ProtocolVersion::V5 ? kReasonQuotaExceeded : kSubscribeFailure);
              continue;
            }
            client->subscriptions.set(filter, qos);
            ack.codes.push_back(qos);
            taken.push_back(&entry);
          }
        }
        if (taken.size() < s->filters.size()) {
          log_line(fmt::format("client '{}' holds {} subscriptions: refused {} more", client->client_id,
                               limits_.subscriptions, s->filters.size() - taken.size()));
        }
        client->push_control(ack);
        if (!taken.empty()) answer_retained(*client, taken);
      } else if (const auto* u = std::get_if<Unsubscribe>(&packet)) {
        {
          std::lock_guard lock(client->mutex);
          for (const auto& filter : u->filters) client->subscriptions.remove(filter);
        }
        client->push_control(UnsubAck{u->packet_id, u->filters.size()});
      } else if (const auto* rec = std::get_if<PubRec>(&packet)) {
        client->push_control(PubRel{rec->packet_id});
      } else if (const auto* rel = std::get_if<PubRel>(&packet)) {
        client->push_control(PubComp{rel->packet_id});
      } else if (std::holds_alternative<PingReq>(packet)) {
        client->push_control(PingResp{});
      } else if (std::holds_alternative<Disconnect>(packet)) {
        client->disconnect_received = true;
        end = true;
      } else if (std::holds_alternative<Connect>(packet)) {
        reason = kReasonProtocolError;
        end = true;
      }
    }
    if (offset > 0) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(offset));
      offset = 0;
    }
    if (heard && !internal) link->note_request();
    if (end) break;
    if (!within_bound()) {
      cut = true;
      reason = kReasonQuotaExceeded;
      Bytes().swap(buffer);
      break;
    }
    {
      std::lock_guard lock(client->mutex);
      if (client->overflowed || client->taken_over) break;
    }
    check_outboxes();
    if (client->take_batch()) {
      const auto sent = co_await write_out(*link, *client);
      client->written();
      stalled = sent == comm::Sent::Stalled;
      if (sent != comm::Sent::Done) break;
    }
    if (!congested.empty()) co_await let_catch_up(congested);
    auto got = co_await reader.read(buffer, deadline, [&] { return client->has_output() || is_cut(); });
    if (!got) break;
    switch (*got) {
      case comm::LinkReader::Got::Data:
        if (deadline) deadline = Clock::now() + keep_alive;
        break;
      case comm::LinkReader::Got::Woken: break;
      case comm::LinkReader::Got::Timeout:
        reason = kReasonKeepAliveTimeout;
        end = true;
        break;
      case comm::LinkReader::Got::Closed: end = true; break;
    }
  }

  bool overflowed = false;
  bool taken_over = false;
  bool over_bytes = false;
  bool over_total = false;
  std::size_t cut_at = 0;
  {
    std::lock_guard lock(client->mutex);
    overflowed = client->overflowed;
    taken_over = client->taken_over;
    over_bytes = client->over_bytes;
    over_total = client->over_total;
    cut_at = client->cut_at;
  }
  if (cut) {
    log_cut(fmt::format("client '{}'", client->client_id));
  } else if (taken_over) {
    reason = kReasonSessionTakenOver;
    log_line(fmt::format("client '{}' connected again: its older connection is closed", client->client_id));
  } else if (stalled) {
    reason.reset();
    log_line(fmt::format("client '{}' stopped reading (a write took over {} ms): disconnected", client->client_id,
                         limits_.send_limit.count()));
  } else if (overflowed) {
    reason.reset();
    if (over_total)
      log_line(fmt::format("client '{}' held the largest outbox ({} bytes) when the outboxes of all clients passed {} "
                           "bytes: disconnected",
                           client->client_id, cut_at, limits_.outbox_total));
    else if (over_bytes)
      log_line(fmt::format("client '{}' fell more than {} bytes behind: disconnected", client->client_id,
                           limits_.outbox_bytes));
    else
      log_line(fmt::format("client '{}' cannot keep up with its QoS 1/2 messages: disconnected", client->client_id));
  } else {
    // Answers already queued (a SUBACK, a PUBACK) still go out before the link closes.
    if (link->is_ok() && client->take_batch()) {
      stalled = co_await write_out(*link, *client) == comm::Sent::Stalled;
      client->written();
    }
  }
  if (reason && version == ProtocolVersion::V5 && !stalled)
    co_await comm::write_within(*link, encode(Disconnect{*reason}, version), limits_.send_limit);

  if (!client->disconnect_received && will) publish(will->topic, will->payload, will->qos, will->retain);

  leaving.now();
  link->close();
}

void MqttBroker::leave(const std::shared_ptr<Client>& client) {
  std::lock_guard routes(routes_mutex_);
  std::erase(clients_, client);
  StoredSession keep;
  bool taken_over = false;
  {
    std::lock_guard lock(client->mutex);
    client->closed = true;
    client->reader = nullptr;
    taken_over = client->taken_over;
    keep.subscriptions = client->subscriptions;
    // QoS 1 and 2 messages that never reached the link stay with the session.
    move_unsent(*client, keep);
  }
  // A session taken over lives on in the newer connection.
  if (!taken_over && !client->clean_session && !client->client_id.empty())
    store_session(client->client_id, std::move(keep));
}

}  // namespace korvidane::io::mqtt

KV_COROUTINE_FRAMES_END
