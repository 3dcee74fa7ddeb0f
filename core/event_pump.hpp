#pragma once
// One read cycle of an event-delivery session: take what has arrived, wait a
// while for a first message when nothing has, keep reading while messages keep
// coming, and answer with the latest value of every variable.
//
// Reading while messages keep coming ends after kCycleFollowTime or once
// kCycleReadBytes were taken in the cycle, whichever comes first: a peer that
// never pauses would otherwise hold the cycle for ever and no value would ever
// be published. What is left waits in the link and is read, and folded into the
// latest values, in the next cycle.

#include <chrono>
#include <cstddef>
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

inline constexpr std::chrono::milliseconds kCycleFollowTime{200};
inline constexpr std::size_t kCycleReadBytes = std::size_t{1} << 20;

struct ReadOutcome {
  std::vector<std::pair<std::string, JsonValue>> updates;
  std::uint64_t messages = 0;  // messages that produced the updates
  bool activity = false;       // bytes arrived or any message was parsed
  std::size_t bytes = 0;       // bytes taken off the link by this read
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
