#pragma once
// Two small shared stores: the per-connection message log that transports and
// drivers write to, and the state a simulated server shares with the host (request
// log, replies switch, counters).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"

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
    /// The first `limit` rows, newest first; 0 gives all rows.
    std::vector<RequestLogEntry> request_log(std::size_t limit = 0) const;
    std::size_t request_log_size() const;

    bool replies_enabled() const { return replies_enabled_.load(std::memory_order_relaxed); }
    void set_replies_enabled(bool enabled) { replies_enabled_.store(enabled, std::memory_order_relaxed); }

    std::uint64_t connected_clients() const { return connected_clients_.load(std::memory_order_relaxed); }
    void client_connected() { connected_clients_.fetch_add(1, std::memory_order_relaxed); }
    void client_disconnected();

    std::uint64_t ext_reads() const { return ext_reads_.load(std::memory_order_relaxed); }
    void count_ext_read() { ext_reads_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> connected_clients_{0};
    std::atomic<std::uint64_t> ext_reads_{0};
    std::atomic<bool> replies_enabled_{true};
    mutable std::mutex log_mutex_;
    std::deque<RequestLogEntry> log_;
};

}  // namespace korvidane::core
