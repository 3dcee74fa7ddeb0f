#pragma once
// Two small shared stores: the per-connection message log that transports and
// drivers write to, and the state a simulated server shares with the host (request
// log, replies switch, counters).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json_fwd.hpp"

namespace korvidane::core {

enum class ConnectionLogLevel : std::uint8_t { Info = 0, Warning = 2, Error = 3 };

struct Message {
  std::string text;
  ConnectionLogLevel level = ConnectionLogLevel::Info;

  bool operator==(const Message&) const = default;
};

/// A shared handle to one connection's log. Copies share the same list. The list is a
/// ring of at most kCapacity messages: a link that reports an error every cycle must
/// not grow memory without bound, so the oldest message is dropped first.
class MessageLog {
 public:
  static constexpr std::size_t kCapacity = 10'000;

  MessageLog();

  void add(ConnectionLogLevel level, std::string text);
  void add_info(std::string text) { add(ConnectionLogLevel::Info, std::move(text)); }
  void add_exception(std::string text) { add(ConnectionLogLevel::Warning, std::move(text)); }
  void add_error(const CommError& error) { add(ConnectionLogLevel::Error, error.display()); }
  void add_error(const IoError& error) { add(ConnectionLogLevel::Error, error.display()); }
  void add_error(std::string text) { add(ConnectionLogLevel::Error, std::move(text)); }

  /// A copy of the messages, oldest first.
  std::vector<Message> messages() const;
  std::size_t size() const;

  /// True when both handles share the same list.
  bool same_log(const MessageLog& other) const { return state_ == other.state_; }

 private:
  struct State {
    mutable std::mutex mutex;
    std::deque<Message> messages;
  };
  std::shared_ptr<State> state_;
};

/// One row of a simulated server's request log.
struct RequestLogEntry {
  std::vector<std::pair<std::string, std::string>> data;  // in the order the server gave them
  std::uint64_t timestamp = 0;                            // ms since the Unix epoch

  bool operator==(const RequestLogEntry&) const = default;
};

/// {"timestampMs": n, "data": [[key, value], ...]}
OrderedJson to_ordered_json(const RequestLogEntry& entry);

/// A request-log row kept without any allocation: up to kFields pairs of a key
/// with static storage (a string literal) and a short value held inline. It
/// becomes a RequestLogEntry only when the log is read.
class CompactLogRow {
 public:
  static constexpr std::size_t kFields = 6;
  static constexpr std::size_t kValueSize = 23;

  /// False (and nothing added) when the row is full or the value too long for
  /// inline storage; the caller then logs the row as a RequestLogEntry.
  bool add(const char* key, std::string_view value);
  RequestLogEntry expand(std::uint64_t timestamp) const;

 private:
  struct Field {
    const char* key = nullptr;
    std::uint8_t size = 0;
    char value[kValueSize];
  };
  std::array<Field, kFields> fields_;
  std::uint8_t count_ = 0;
};

/// The state one simulated server shares with the host. Held through
/// std::shared_ptr<ServerState>.
class ServerState {
 public:
  static constexpr std::size_t kLogCapacity = 10'000;

  ServerState() = default;
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  /// Stamps the row with the current time and inserts it at the front; the oldest row
  /// goes when the log would exceed kLogCapacity.
  void push_log(std::vector<std::pair<std::string, std::string>> data);
  /// Inserts a row with a given time stamp (same ring rules).
  void push_log_entry(RequestLogEntry entry);
  /// Stamps and inserts a compact row: no allocation once the ring exists.
  void push_log(const CompactLogRow& row);
  /// The first `limit` rows, newest first; 0 gives all rows.
  std::vector<RequestLogEntry> request_log(std::size_t limit = 0) const;
  std::size_t request_log_size() const;

  bool replies_enabled() const { return replies_enabled_.load(std::memory_order_relaxed); }
  void set_replies_enabled(bool enabled) { replies_enabled_.store(enabled, std::memory_order_relaxed); }

  std::uint64_t connected_clients() const { return connected_clients_.load(std::memory_order_relaxed); }
  void client_connected() { connected_clients_.fetch_add(1, std::memory_order_relaxed); }
  void client_disconnected();

  /// The connection's message log: the listener's lines, and what ended a
  /// client or a task of the server by an exception.
  MessageLog& messages() { return messages_; }

  std::uint64_t ext_reads() const { return ext_reads_.load(std::memory_order_relaxed); }
  void count_ext_read() { ext_reads_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> connected_clients_{0};
  std::atomic<std::uint64_t> ext_reads_{0};
  std::atomic<bool> replies_enabled_{true};
  MessageLog messages_;
  // A ring of kLogCapacity slots, made on the first row; head_ is the slot of
  // the next row, size_ the rows held.
  struct Slot {
    std::uint64_t timestamp = 0;
    CompactLogRow compact;
    std::optional<RequestLogEntry> full;  // set for rows that did not fit the compact form
  };
  Slot& next_slot();
  mutable std::mutex log_mutex_;
  std::vector<Slot> log_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace korvidane::core
