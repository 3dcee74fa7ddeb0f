#pragma once
// One read cycle of an event-delivery session: take what has arrived, wait a
// while for a first message when nothing has, keep reading while messages keep
// coming, and answer with the latest value of every variable.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/errors.hpp"
#include "core/event_cache.hpp"
#include "core/json.hpp"
#include "core/kpi.hpp"

namespace korvidane::core {

struct ReadOutcome {
  std::vector<std::pair<std::string, JsonValue>> updates;
  std::uint64_t messages = 0;  // messages that produced the updates
  bool activity = false;       // bytes arrived or any message was parsed
};

// The link side of an event-delivery session.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  virtual void begin_cycle() {}
  virtual bool keepalive_due() const { return false; }
  virtual boost::asio::awaitable<std::expected<void, IoError>> keepalive();
  // Reads for at most `wait`; zero takes only what has already arrived.
  virtual boost::asio::awaitable<std::expected<ReadOutcome, IoError>> read_messages(std::chrono::milliseconds wait) = 0;
};

struct EventPump {
  // Never fails as a whole: a failed keep-alive or read ends the cycle early and
  // counts as a failed read; the cache's snapshot is the answer either way.
  static boost::asio::awaitable<std::vector<PollValue>> pump_once(MessageSource& source, EventCache& cache,
                                                                  PollStats& stats,
                                                                  std::chrono::milliseconds first_wait,
                                                                  std::chrono::milliseconds follow_wait);
};

}  // namespace korvidane::core
