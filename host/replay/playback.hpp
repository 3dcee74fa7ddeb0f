#pragma once
// Recording and playback control: the recording buffer's start and stop, the
// playback task that queues a recording's values at the recorded pace, and
// the "replay-state" the front end follows.
//
// Every control operation (play, pause, resume, seek, speed, cycle, stop,
// record start and stop) runs alone behind one asynchronous gate, so two
// plays never leave two tasks, no task is left writing after a stop has
// answered, and recording and playback never both start.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/stop_signal.hpp"
#include "host/live/live_session.hpp"
#include "host/replay/replay_records.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

struct PlaybackState {
  std::optional<std::uint64_t> seek_request;
  std::string playingId;
  double speed = 1.0;  // positive and finite
  std::uint64_t currentIndex = 0;
  std::uint64_t totalItems = 0;
  bool cycle = false;
  bool paused = false;
  bool stopped = false;
};

// A run of neighbouring items with equal tMs, queued together.
struct PlaybackFrame {
  std::vector<PendingWrite> writes;
  std::int64_t tMs = 0;
  std::size_t first_index = 0;
};

struct ReplayState {
  std::string mode = "stopped";  // "stopped", "playing", "paused", "recording"
  std::optional<std::string> playingId;
  std::uint64_t currentIndex = 0;
  std::uint64_t totalItems = 0;
  double speed = 1.0;
  bool cycle = false;
};

core::OrderedJson to_ordered_json(const ReplayState& state);

// How the playback task waits. Waits are chained: `sleep` waits `ms` counted
// from where the previous wait ended (or from the last `restart`), so the
// time spent between two waits does not add up into drift. `sleep` gives true
// when the time passed, false when `stop` fired first.
class PlaybackTimer {
 public:
  virtual ~PlaybackTimer() = default;
  // The next wait counts from now (a start, a seek, a resume).
  virtual void restart() = 0;
  virtual boost::asio::awaitable<bool> sleep(std::uint64_t ms, core::StopSignal stop) = 0;
};

// A new steady-clock timer for one playback; each wait is cut into pieces of
// at most a day, so no delay, however large, overflows the clock.
std::shared_ptr<PlaybackTimer> steady_playback_timer();

// The handle of one playback, kept in AppState.replay.
struct ReplayEngine {
  core::StopSignal stop;  // ends every wait of the task
  core::StopSignal done;  // fires once the task has ended
  std::mutex mutex;       // guards `state`; `resume` waits on it
  PlaybackState state;
  core::WaitList resume;
};

// The frames of the items, in order.
std::vector<PlaybackFrame> build_frames(const std::vector<ReplayItem>& items);

// The frames of a stored recording's items read one at a time, so that a
// playback holds no more than its read-ahead and one frame.
class FrameReader {
 public:
  explicit FrameReader(StoredArrayPtr items) : cursor_(std::move(items)) {}

  std::uint64_t item_count() const noexcept { return cursor_.count(); }
  // The next frame; none after the last; the reason when an item cannot be read.
  std::expected<std::optional<PlaybackFrame>, std::string> next();
  // Makes next() give the frame that holds item `index` (the last frame
  // whose first index is not above it).
  std::expected<void, std::string> seek(std::uint64_t index);

 private:
  std::expected<std::optional<ReplayItem>, std::string> next_item();

  StoredArrayCursor cursor_;
  std::optional<ReplayItem> pending_;  // read ahead: the first item of the next frame
  std::uint64_t pending_index_ = 0;
};
// The last frame whose first index is not above `item` (frame 0 when none).
std::size_t find_frame_for_item(const std::vector<PlaybackFrame>& frames, std::uint64_t item);

// round(max(Δt, 0) / speed) in whole ms, saturating: never negative, never
// wrapped, whatever the two times.
std::uint64_t playback_delay_ms(std::int64_t previous_ms, std::int64_t frame_ms, double speed);
// max(round(100 / speed), 20) ms, saturating.
std::uint64_t cycle_pause_ms(double speed);

ReplayState current_replay_state(AppState& state);
void publish_current_replay_state(const HostContext& ctx);

// The command bodies; each ends by publishing the current state.
boost::asio::awaitable<std::expected<void, std::string>> replay_play(
    HostContext ctx, std::string conn_id, std::string id, double speed, bool cycle, std::uint64_t start_index,
    std::shared_ptr<PlaybackTimer> timer = steady_playback_timer());
boost::asio::awaitable<void> replay_stop(HostContext ctx);
boost::asio::awaitable<void> replay_pause(HostContext ctx);
boost::asio::awaitable<void> replay_resume(HostContext ctx);
boost::asio::awaitable<void> replay_seek(HostContext ctx, std::uint64_t index);
boost::asio::awaitable<void> replay_set_speed(HostContext ctx, double speed);
boost::asio::awaitable<void> replay_set_cycle(HostContext ctx, bool cycle);

boost::asio::awaitable<std::expected<void, std::string>> replay_record_start(HostContext ctx);
// The new recording's header, none when nothing was recorded, or the store's text.
boost::asio::awaitable<std::expected<std::optional<ReplayHeader>, std::string>> replay_record_stop(HostContext ctx,
                                                                                                   std::string conn_id,
                                                                                                   std::string name);

// Called by the values publisher after each "values" event: appends the good
// values of the batch, all stamped `t_ms`, while a recording is open.
struct RecordedValue {
  const std::string* name;
  const core::JsonValue* value;
};
void record_published_values(AppState& state, const std::vector<RecordedValue>& values, std::int64_t t_ms);

}  // namespace korvidane::host
