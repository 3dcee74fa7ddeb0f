/*
 * Plays stored recordings back as live writes, and gathers published values into new recordings.
 * replay_play puts a ReplayEngine into AppState.replay and starts playback_task, which paces the
 * frames, queues their writes and reports its position after each one. The other control functions
 * never call into the task: they change the engine's state under its mutex or fire its signals,
 * and the task notices at its next step. Control calls run one at a time behind control_gate().
 * Playing and recording exclude each other, which both start functions check while holding that
 * gate.
 */
#include "host/replay/playback.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/long_task.hpp"
#include "host/app_state.hpp"
#include "host/connection_files.hpp"
#include "host/shell/shell.hpp"
#include "host/snapshot/snapshots.hpp"

namespace korvidane::host {

namespace asio = boost::asio;

namespace {

// Lets one control operation proceed at a time (the task never enters it).
core::AsyncMutex& control_gate() {
  // One gate serves the whole process. The task has to stay outside it because stop_playback waits
  // for the task's end while its caller holds the gate; a task waiting to enter would never
  // finish.
  static core::AsyncMutex gate;
  return gate;
}

// Whole milliseconds of a non-negative double, rounded half away from zero;
// not-a-number gives 0, anything beyond the largest 64-bit value gives that.
std::uint64_t whole_ms(double ms) {
  // Written as a negated comparison because not-a-number fails every comparison and so ends up
  // here too.
  if (!(ms > 0)) return 0;
  const double r = std::round(ms);
  // The limit is 2 to the power of 64, the first double outside the range; casting it or anything
  // larger would be undefined.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

void emit_replay_state(const HostContext& ctx, const ReplayState& s) {
  if (ctx.shell != nullptr) (void)ctx.shell->emit("replay-state", core::write_compact(to_ordered_json(s)));
}

// The state as the task reports it: stopped with the real counts.
ReplayState playback_view(const PlaybackState& s) {
  ReplayState out;
  // Stopped wins over paused, since a playback stopped during a pause still has its paused flag
  // set.
  out.mode = s.stopped ? "stopped" : (s.paused ? "paused" : "playing");
  if (!s.stopped) out.playingId = s.playingId;
  out.currentIndex = s.currentIndex;
  out.totalItems = s.totalItems;
  out.speed = s.speed;
  out.cycle = s.cycle;
  return out;
}

// Arguments are taken by value because the coroutine outlives the call that starts it. Each pass
// handles one frame: fetch it, serve a seek, sit out a pause, wait for its time, queue its writes.
// `previous` is the time of the last frame played; it is empty after a start, a rewind or a seek,
// and the next frame then plays without delay.
asio::awaitable<void> playback_task(HostContext ctx, std::shared_ptr<ReplayEngine> engine,
                                    std::shared_ptr<FrameReader> reader, std::optional<PlaybackFrame> first,
                                    std::shared_ptr<PlaybackTimer> timer) {
  std::optional<PlaybackFrame> next = std::move(first);
  std::optional<std::int64_t> previous;
  bool drop_reported = false;
  const auto unreadable = [&](const std::string& why) {
    app_log_line(*ctx.state, fmt::format("Replay: the recording cannot be read on: {}", why));
  };
  for (;;) {
    if (!next) {
      auto read = reader->next();
      if (!read) {
        unreadable(read.error());
        break;
      }
      next = std::move(*read);
    }
    // The frames have run out. Cycle is read only now, so switching it at any time during the
    // recording decides what happens here.
    if (!next) {
      double speed = 1.0;
      bool cycle = false;
      {
        std::lock_guard lock(engine->mutex);
        speed = engine->state.speed;
        cycle = engine->state.cycle;
      }
      if (!cycle) break;
      auto pause = timer->sleep(cycle_pause_ms(speed), engine->stop);
      // False means the wait was ended by a stop, which leaves through the common exit below.
      if (!co_await std::move(pause)) break;
      if (auto rewound = reader->seek(0); !rewound) {
        unreadable(rewound.error());
        break;
      }
      previous.reset();
      continue;
    }
    std::optional<std::uint64_t> seek;
    std::uint64_t last = 0;
    {
      std::lock_guard lock(engine->mutex);
      // Taking the request out serves it once. Of several seeks made before this step only the
      // last counts.
      seek = std::exchange(engine->state.seek_request, std::nullopt);
      // The test for zero keeps the subtraction from wrapping around.
      last = engine->state.totalItems == 0 ? 0 : engine->state.totalItems - 1;
    }
    if (seek) {
      // Read outside the lock: a seek far into a large recording reads up to it.
      auto moved = reader->seek(std::min(*seek, last));
      auto read = moved ? reader->next() : std::unexpected(moved.error());
      if (!read || !*read) {
        unreadable(read ? std::string("no frame at the index") : read.error());
        break;
      }
      // The sought frame replaces the one already fetched, which is not played.
      next = std::move(*read);
      previous.reset();
      std::lock_guard lock(engine->mutex);
      // Set before the pause loop, so a state published while playback is paused already shows the
      // new position.
      engine->state.currentIndex = next->first_index;
    }
    bool was_paused = false;
    bool stopped = false;
    for (;;) {
      // Both conditions are tested again after each wake, because stop_playback wakes this wait as
      // well as replay_resume. Stop comes first so that a paused playback can end.
      std::unique_lock lock(engine->mutex);
      if (engine->stop.fired()) {
        stopped = true;
        break;
      }
      if (!engine->state.paused) break;
      was_paused = true;
      co_await engine->resume.wait(lock);
    }
    if (stopped) break;
    // The resumed frame goes on from here: a seek made during the pause waits
    // for the next step, after this frame, and the frame's delay counts from
    // the resume.
    if (was_paused) timer->restart();

    // Read after the pause, so a speed set meanwhile applies to this frame. A change made during
    // the sleep below does not shorten it and counts from the next frame.
    double speed = 1.0;
    {
      std::lock_guard lock(engine->mutex);
      speed = engine->state.speed;
    }
    const PlaybackFrame& frame = *next;
    if (previous) {
      const std::uint64_t delay = playback_delay_ms(*previous, frame.tMs, speed);
      if (delay != 0) {
        auto wait = timer->sleep(delay, engine->stop);
        if (!co_await std::move(wait)) break;
      }
    }
    // A frame without delay has not passed through sleep, so the stop is tested once more before
    // its writes go out.
    if (engine->stop.fired()) break;
    // The first frame after a start, rewind or seek becomes the point from which the next delay is
    // counted.
    if (!previous) timer->restart();

    // Playback goes on when writes are dropped; only the first loss is logged, or a full queue
    // would add a line for every frame.
    const std::size_t dropped = ctx.state->live.queue_writes_capped(frame.writes);
    if (dropped != 0 && !drop_reported) {
      drop_reported = true;
      app_log_line(*ctx.state, fmt::format("Replay: no live session takes the writes; the pending-write queue is "
                                                "full at {} and further playback writes are dropped",
                                                kPendingWriteCap));
    }
    previous = frame.tMs;
    {
      std::lock_guard lock(engine->mutex);
      engine->state.currentIndex = frame.first_index;
      emit_replay_state(ctx, playback_view(engine->state));
    }
    // `frame` refers into `next`, so this has to come after its last use.
    next.reset();
  }
  // The end of the recording, a read error and a stop all arrive here. After a natural end the
  // handle stays in AppState.replay with stopped set, which current_replay_state and
  // replay_record_start treat as idle.
  std::lock_guard lock(engine->mutex);
  engine->state.stopped = true;
  engine->state.currentIndex = 0;
  emit_replay_state(ctx, playback_view(engine->state));
}

// Takes the handle out of AppState.replay, stops its task and waits until the
// task has ended, so nothing of it is queued afterwards.
asio::awaitable<void> stop_playback(const HostContext& ctx) {
  auto engine = ctx.state->replay.take();
  if (!engine) co_return;
  engine->stop.fire();
  { std::lock_guard lock(engine->mutex); }
  engine->resume.wake_all();
  co_await engine->done.wait();
}

// Runs fn(state) on the playback's state when there is a playback.
template <class F>
void change_playback(const HostContext& ctx, F&& fn) {
  // fn runs with the mutex held, so it must not lock it again. On a playback that has ended the
  // change has no effect.
  auto engine = ctx.state->replay.get();
  if (!engine) return;
  std::lock_guard lock(engine->mutex);
  fn(engine->state, *engine);
}

// Counts each wait from the deadline of the one before, not from the moment of the call, so time
// spent reading and queueing does not add up. From a base of 0 ms, delays of 100 and 50 end at 100
// and 150, even if the first wake came at 104.
class SteadyTimer final : public PlaybackTimer {
 public:
  void restart() override { base_ = std::chrono::steady_clock::now(); }

  asio::awaitable<bool> sleep(std::uint64_t ms, core::StopSignal stop) override {
    using clock = std::chrono::steady_clock;
    // Beyond a century a wait only ends by a stop; the limit keeps the
    // clock's nanosecond count from overflowing.
    constexpr std::uint64_t kFar = 100ull * 366 * 24 * 60 * 60 * 1000;
    // A long wait is cut into pieces of at most a day, and the clock is read again after each.
    constexpr auto kPiece = std::chrono::hours(24);
    if (!base_) restart();
    const clock::time_point deadline = *base_ + std::chrono::milliseconds(std::min(ms, kFar));
    base_.reset();  // a stopped wait leaves no chain behind
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      const auto now = clock::now();
      // A deadline that has already passed ends the wait at once, which lets late frames catch up.
      if (now >= deadline) break;
      asio::steady_timer timer(executor, std::min(deadline, now + kPiece));
      // Named first: g++ 12 mishandles non-trivial temporaries inside co_await.
      auto raced = core::until_stopped(stop, timer.async_wait(asio::use_awaitable));
      if (!co_await std::move(raced)) co_return false;
    }
    // Covers a stop that fired when no wait was needed or just as the last one ended.
    if (stop.fired()) co_return false;
    base_ = deadline;
    co_return true;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> base_;
};

}  // namespace

core::OrderedJson to_ordered_json(const ReplayState& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["mode"] = s.mode;
  j["playingId"] = s.playingId ? core::OrderedJson(*s.playingId) : core::OrderedJson(nullptr);
  j["currentIndex"] = s.currentIndex;
  j["totalItems"] = s.totalItems;
  j["speed"] = core::json_number(s.speed);
  j["cycle"] = s.cycle;
  return j;
}

std::shared_ptr<PlaybackTimer> steady_playback_timer() { return std::make_shared<SteadyTimer>(); }

// Neighbouring items with the same time share a frame. Times 0, 0, 40, 0 give three frames with
// first indexes 0, 2 and 3, since only the last frame is compared. FrameReader::next groups in the
// same way, so the two must be changed together.
std::vector<PlaybackFrame> build_frames(const std::vector<ReplayItem>& items) {
  std::vector<PlaybackFrame> frames;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (frames.empty() || frames.back().tMs != item.tMs) frames.push_back(PlaybackFrame{{}, item.tMs, i});
    frames.back().writes.emplace_back(item.key, item.value);
  }
  return frames;
}

// Has three outcomes: an error, an empty optional at the end of the recording, or an item.
std::expected<std::optional<ReplayItem>, std::string> FrameReader::next_item() {
  auto value = cursor_.next();
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<ReplayItem>{};
  auto item = read_replay_item(**value, core::ReadContext{});
  // The cursor has already moved past the item that failed, hence the minus one.
  if (!item) return std::unexpected(fmt::format("item {}: {}", cursor_.index() - 1, item.error().message));
  return std::optional<ReplayItem>{std::move(*item)};
}

// A frame is complete only when an item with another time turns up, and that item is kept in
// pending_ for the next call. With times 0, 0, 40 the first call returns two writes with first
// index 0 and keeps item 2. An error while the frame is being gathered returns the error and not
// the part read so far.
std::expected<std::optional<PlaybackFrame>, std::string> FrameReader::next() {
  if (!pending_) {
    // Taken before the read, because reading advances the cursor.
    const std::uint64_t index = cursor_.index();
    auto item = next_item();
    if (!item) return std::unexpected(item.error());
    if (!*item) return std::optional<PlaybackFrame>{};
    pending_ = std::move(**item);
    pending_index_ = index;
  }
  PlaybackFrame frame{{}, pending_->tMs, static_cast<std::size_t>(pending_index_)};
  frame.writes.emplace_back(std::move(pending_->key), std::move(pending_->value));
  pending_.reset();
  for (;;) {
    const std::uint64_t index = cursor_.index();
    auto item = next_item();
    if (!item) return std::unexpected(item.error());
    if (!*item) break;
    if ((*item)->tMs != frame.tMs) {
      pending_ = std::move(**item);
      pending_index_ = index;
      break;
    }
    frame.writes.emplace_back(std::move((*item)->key), std::move((*item)->value));
  }
  return std::optional<PlaybackFrame>{std::move(frame)};
}

// Goes through the recording twice from its beginning: once to find where the frame starts, once
// to skip up to it. With times 0, 0, 40, 40, 90 and index 3, start becomes 2, and next() then
// returns the whole frame at 40. An index past the end lands on the last frame. The cost grows
// with the index.
std::expected<void, std::string> FrameReader::seek(std::uint64_t index) {
  // The first index of the frame holding `index`, from the times up to it.
  cursor_.rewind();
  pending_.reset();
  std::uint64_t start = 0;
  std::optional<std::int64_t> previous;
  for (std::uint64_t i = 0; i <= index; ++i) {
    auto item = next_item();
    if (!item) return std::unexpected(item.error());
    if (!*item) break;
    if (!previous || (*item)->tMs != *previous) start = i;
    previous = (*item)->tMs;
  }
  cursor_.rewind();
  for (std::uint64_t i = 0; i < start; ++i) {
    auto skipped = cursor_.next();
    if (!skipped) return std::unexpected(skipped.error());
  }
  return {};
}

// Finds the first frame that starts after the item and steps back one: with first indexes 0, 2, 5,
// item 3 is in frame 1. An item past the end gives the last frame. An empty list gives 0 too, so
// the caller has to rule that out before indexing.
std::size_t find_frame_for_item(const std::vector<PlaybackFrame>& frames, std::uint64_t item) {
  auto it = std::upper_bound(frames.begin(), frames.end(), item,
                             [](std::uint64_t v, const PlaybackFrame& f) { return v < f.first_index; });
  if (it == frames.begin()) return 0;
  return static_cast<std::size_t>(std::distance(frames.begin(), it) - 1);
}

// Times that stand still or go backwards give no delay. Otherwise the gap is divided by the speed,
// so 500 ms at speed 2 becomes 250. The speed must be positive, which replay_play and
// replay_set_speed ensure.
std::uint64_t playback_delay_ms(std::int64_t previous_ms, std::int64_t frame_ms, double speed) {
  if (frame_ms <= previous_ms) return 0;
  // Exact in unsigned arithmetic: the difference of two signed 64-bit values
  // with frame > previous always fits.
  const std::uint64_t delta = static_cast<std::uint64_t>(frame_ms) - static_cast<std::uint64_t>(previous_ms);
  return whole_ms(static_cast<double>(delta) / speed);
}

// Speed 1 gives 100 ms; speed 10 would give 10 and is raised to 20. For a recording with a single
// frame this is the only wait in a cycle, and the lower bound keeps it from spinning.
std::uint64_t cycle_pause_ms(double speed) { return std::max<std::uint64_t>(whole_ms(100.0 / speed), 20); }

// A playback handle takes precedence over a recording. One that has ended is reported as the
// default state, without the counts the task sent in its own last event.
ReplayState current_replay_state(AppState& state) {
  if (auto engine = state.replay.get()) {
    std::lock_guard lock(engine->mutex);
    if (engine->state.stopped) return ReplayState{};
    return playback_view(engine->state);
  }
  return state.recording.with([](const std::optional<RecordingBuffer>& rec) {
    ReplayState out;
    if (rec) {
      out.mode = "recording";
      out.currentIndex = out.totalItems = rec->items.size();
    }
    return out;
  });
}

void publish_current_replay_state(const HostContext& ctx) { emit_replay_state(ctx, current_replay_state(*ctx.state)); }

asio::awaitable<std::expected<void, std::string>> replay_play(HostContext ctx, std::string conn_id, std::string id,
                                                              double speed, bool cycle, std::uint64_t start_index,
                                                              std::shared_ptr<PlaybackTimer> timer) {
  auto hold = co_await control_gate().lock_or_throw();
  if (ctx.state->recording.with([](const auto& rec) { return rec.has_value(); }))
    co_return std::unexpected(std::string("cannot play while recording"));
  auto items = stored_replay_items(*ctx.runtime, conn_id, id);
  if (!items) co_return std::unexpected(items.error());
  if ((*items)->count == 0) co_return std::unexpected(std::string("recording is empty"));
  // The items are read as they are played, from where they lie.
  auto reader = std::make_shared<FrameReader>(std::move(*items));
  auto placed = reader->seek(std::min<std::uint64_t>(start_index, reader->item_count() - 1));
  auto first = placed ? reader->next() : std::unexpected(placed.error());
  if (!first || !*first)
    co_return std::unexpected(
        fmt::format("recording {} cannot be read: {}", id, first ? std::string("no items") : first.error()));
  // Everything that can refuse the request comes before this line, so a failed call leaves a
  // running playback untouched.
  co_await stop_playback(ctx);

  auto engine = std::make_shared<ReplayEngine>();
  engine->state.playingId = id;
  // An unusable speed becomes 1 here, while replay_set_speed ignores it and keeps the current one.
  engine->state.speed = (speed > 0 && std::isfinite(speed)) ? speed : 1.0;
  engine->state.currentIndex = (*first)->first_index;
  engine->state.totalItems = reader->item_count();
  engine->state.cycle = cycle;

  // The handle is in place and "playing" is out before the task runs: the
  // task may start inline, and its own events must come after this one.
  ctx.state->replay.set(engine);
  publish_current_replay_state(ctx);
  // The shell's runtime is preferred, with the caller's executor as the fallback. The strand keeps
  // the task's steps from running at the same time when several threads serve that executor.
  asio::any_io_executor base = co_await asio::this_coro::executor;
  if (ctx.shell != nullptr) base = ctx.shell->runtime();
  // A task that throws is logged and shown stopped, as one that ran out of
  // frames; `done` fires however it ends, so the next control call goes on.
  core::start_task(asio::make_strand(base), fmt::format("playback of recording {}", id),
                   playback_task(ctx, engine, std::move(reader), std::move(*first), std::move(timer)),
                   core::TaskHooks{[ctx, engine](const std::string& line) {
                                     app_log_line(*ctx.state, "Replay: " + line);
                                     std::lock_guard lock(engine->mutex);
                                     engine->state.stopped = true;
                                     engine->state.currentIndex = 0;
                                     emit_replay_state(ctx, playback_view(engine->state));
                                   },
                                   [done = engine->done] { done.fire(); }});
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> replay_stop(HostContext ctx) {
  auto hold = co_await control_gate().lock_or_throw();
  // Returns after the task has ended, so the state published next follows the task's own last
  // event.
  co_await stop_playback(ctx);
  publish_current_replay_state(ctx);
}

asio::awaitable<void> replay_pause(HostContext ctx) {
  auto hold = co_await control_gate().lock_or_throw();
  // The task looks at this flag before it waits for a frame's time, so a frame already in its
  // delay is still played.
  change_playback(ctx, [](PlaybackState& s, ReplayEngine&) { s.paused = true; });
  publish_current_replay_state(ctx);
}

asio::awaitable<void> replay_resume(HostContext ctx) {
  auto hold = co_await control_gate().lock_or_throw();
  auto engine = ctx.state->replay.get();
  if (engine) {
    {
      std::lock_guard lock(engine->mutex);
      // Cleared before the wake; in the other order the task could find itself still paused and go
      // back to waiting.
      engine->state.paused = false;
    }
    engine->resume.wake_all();
  }
  publish_current_replay_state(ctx);
}

asio::awaitable<void> replay_seek(HostContext ctx, std::uint64_t index) {
  auto hold = co_await control_gate().lock_or_throw();
  // Any index is accepted, as the task limits it to the last item. The state published below can
  // still show the old position.
  change_playback(ctx, [&](PlaybackState& s, ReplayEngine&) { s.seek_request = index; });
  publish_current_replay_state(ctx);
}

asio::awaitable<void> replay_set_speed(HostContext ctx, double speed) {
  auto hold = co_await control_gate().lock_or_throw();
  if (speed > 0 && std::isfinite(speed))
    change_playback(ctx, [&](PlaybackState& s, ReplayEngine&) { s.speed = speed; });
  // Published even when the speed was refused, so the receiver sees the speed actually in use.
  publish_current_replay_state(ctx);
}

asio::awaitable<void> replay_set_cycle(HostContext ctx, bool cycle) {
  auto hold = co_await control_gate().lock_or_throw();
  change_playback(ctx, [&](PlaybackState& s, ReplayEngine&) { s.cycle = cycle; });
  publish_current_replay_state(ctx);
}

asio::awaitable<std::expected<void, std::string>> replay_record_start(HostContext ctx) {
  auto hold = co_await control_gate().lock_or_throw();
  if (auto engine = ctx.state->replay.get()) {
    bool stopped = false;
    {
      std::lock_guard lock(engine->mutex);
      stopped = engine->state.stopped;
    }
    // A paused playback counts as playing here and has to be stopped first.
    if (!stopped) co_return std::unexpected(std::string("cannot record while playing"));
    // A playback that ran to its end: its task is over, only the handle goes.
    ctx.state->replay.set(nullptr);
  }
  const auto now = wall_clock_ms();
  RecordingBuffer buffer;
  buffer.startedAtMs = now;
  ctx.state->recording.set(std::move(buffer));
  publish_current_replay_state(ctx);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::optional<ReplayHeader>, std::string>> replay_record_stop(HostContext ctx,
                                                                                            std::string conn_id,
                                                                                            std::string name) {
  auto hold = co_await control_gate().lock_or_throw();
  // Taking the buffer out ends the recording before anything is saved, so values published from
  // now on are not added to it.
  auto buffer = ctx.state->recording.take();
  publish_current_replay_state(ctx);
  // No recording, or one without values, is a success without a header, and nothing is stored.
  if (!buffer || buffer->items.empty()) co_return std::optional<ReplayHeader>{};
  ReplayRecord record{new_uuid(), std::move(name), buffer->startedAtMs, std::move(buffer->items)};
  // Made first, because the record is moved away in the next step.
  auto header = make_replay_header(record);
  auto added = add_replay(*ctx.runtime, conn_id, std::move(record));
  if (!added) co_return std::unexpected(added.error());
  co_return std::optional<ReplayHeader>{std::move(header)};
}

// All values of one call get the same time, so they play back together as one frame.
void record_published_values(AppState& state, const std::vector<RecordedValue>& values, std::int64_t t_ms) {
  bool became_full = false;
  std::size_t limit = 0;
  state.recording.with([&](std::optional<RecordingBuffer>& rec) {
    if (!rec || rec->full) return;
    limit = rec->limit;
    for (const auto& v : values) {
      // The buffer is marked full by the first value that does not fit, not by the one that fills
      // it. With a limit of 1000 and 998 items, a batch of five stores two and drops three. Later
      // calls then leave at the top, so the line below is logged once per recording.
      if (rec->items.size() >= rec->limit) {
        rec->full = became_full = true;
        return;
      }
      rec->items.push_back(ReplayItem{t_ms, *v.name, *v.value});
    }
  });
  if (became_full)
    app_log_line(state,
                      fmt::format("Recording: the buffer is full at {} items; later values are not recorded", limit));
}

}  // namespace korvidane::host
