// The sink that publishes each cycle of a live session.

#include "host/live/host_sink.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/memory_view.hpp"
#include "core/session_config.hpp"
#include "core/variable.hpp"
#include "host/app_state.hpp"
#include "host/replay/playback.hpp"
#include "host/shell/shell.hpp"

namespace korvidane::host {

namespace {

void push_log(AppState& state, LogEntry entry) {
  state.app_log.with([&](LogStore& log) { log.app_log.push(std::move(entry)); });
}

std::int64_t wall_ms() { return static_cast<std::int64_t>(core::now_ms()); }

// json_identical with the scalars of one kind, every cycle's case, compared here.
bool identical(const core::JsonValue& a, const core::JsonValue& b) {
  using nlohmann::detail::value_t;
  if (a.type() == b.type()) {
    switch (a.type()) {
      case value_t::number_integer: return *a.get_ptr<const std::int64_t*>() == *b.get_ptr<const std::int64_t*>();
      case value_t::number_unsigned: return *a.get_ptr<const std::uint64_t*>() == *b.get_ptr<const std::uint64_t*>();
      case value_t::boolean: return *a.get_ptr<const bool*>() == *b.get_ptr<const bool*>();
      case value_t::null: return true;
      default: break;
    }
  }
  return core::json_identical(a, b);
}

bool same_result(const Published& p, const core::PollValue& v) {
  return p.ok == v.ok && identical(p.value, v.value) && p.error == v.error;
}

// One item of the values event and its comma: `head` is {"name":"…","value":
// An integer or boolean read well, nearly every item of a large session, is
// written in one stretch; anything else as the record writer writes it.
void append_item(std::string& out, const std::string& head, const core::PollValue& v) {
  using nlohmann::detail::value_t;
  static constexpr std::string_view kGood = R"(,"ok":true,"error":""},)";
  const value_t type = v.value.type();
  if (v.ok && v.error.empty() &&
      (type == value_t::number_integer || type == value_t::number_unsigned || type == value_t::boolean)) {
    const std::size_t at = out.size();
    constexpr std::size_t kMostDigits = 20;
    out.resize_and_overwrite(at + head.size() + kMostDigits + kGood.size(), [&](char* p, std::size_t) {
      char* w = p + at;
      std::memcpy(w, head.data(), head.size());
      w += head.size();
      char* const end = w + kMostDigits;
      if (type == value_t::number_integer) {
        w = std::to_chars(w, end, *v.value.get_ptr<const std::int64_t*>()).ptr;
      } else if (type == value_t::number_unsigned) {
        w = std::to_chars(w, end, *v.value.get_ptr<const std::uint64_t*>()).ptr;
      } else {
        const std::string_view flag = *v.value.get_ptr<const bool*>() ? "true" : "false";
        std::memcpy(w, flag.data(), flag.size());
        w += flag.size();
      }
      std::memcpy(w, kGood.data(), kGood.size());
      return static_cast<std::size_t>(w + kGood.size() - p);
    });
    return;
  }
  out += head;
  core::append_compact(out, v.value);
  out += v.ok ? ",\"ok\":true,\"error\":" : ",\"ok\":false,\"error\":";
  core::append_json_string(out, v.error);
  out += "},";
}

bool recording(AppState& state) {
  return state.recording.with([](const std::optional<RecordingBuffer>& rec) { return rec && !rec->full; });
}

}  // namespace

HostSink::HostSink(HostContext ctx) : ctx_(std::move(ctx)) { table().begin_run(); }

LiveValues& HostSink::table() { return ctx_.state->live.values; }

void HostSink::release_held_writes() {
  if (held_.empty()) return;
  auto held = std::move(held_);
  held_.clear();
  ctx_.state->app_log.with([&](LogStore& log) {
    for (auto& h : held) {
      if (!h.logged) continue;
      log.app_log.push_value(LogEntryType::IoWrite, h.time_ms, std::make_shared<const std::string>(h.name),
                             h.before ? &*h.before : nullptr, h.value);
    }
  });
  for (auto& h : held) {
    const std::size_t at = table().slot_named(std::make_shared<const std::string>(std::move(h.name)));
    LiveVariable& slot = table().slot(at);
    slot.logged = std::move(h.value);
    // logged no longer holds the last polled value
    if (slot.place < places_.size() && places_[slot.place].slot == at) places_[slot.place].synced = false;
  }
}

void HostSink::finish(const core::WriteQueue& queue) {
  // A flush whose writes were committed matches the queue's last written
  // values; a refused or abandoned one does not (the delta never repeats them).
  std::erase_if(held_, [&](const HeldWrite& h) {
    const auto* last = queue.last_written(h.name);
    return last == nullptr || !core::json_identical(*last, h.value);
  });
  release_held_writes();
}

boost::asio::awaitable<void> HostSink::on_write_flush(const std::vector<core::WriteItem>& writes,
                                                      const std::set<std::string>& user_written,
                                                      const core::WriteQueue& queue) {
  const auto ts = wall_ms();
  held_.clear();
  for (const auto& w : writes) {
    HeldWrite h;
    h.name = w.name;
    h.value = w.value;
    if (user_written.contains(w.name)) {
      h.logged = true;
      h.time_ms = ts;
      if (const auto* before = queue.last_written(w.name)) h.before = *before;
    }
    held_.push_back(std::move(h));
  }
  co_return;
}

boost::asio::awaitable<void> HostSink::on_write_failed(const std::vector<core::WriteItem>& writes,
                                                       const core::IoError& error, bool link_lost) {
  const auto ts = wall_ms();
  auto held = std::move(held_);
  held_.clear();
  const std::string why = error.display();
  const auto* parts = error.write_parts();
  // The batch's own failure is what the link was lost to; a write's other
  // reason (a read-only table) stays its own.
  const auto reason = [&](const std::string& text) {
    return link_lost && text == why ? fmt::format("the link was lost: {}", text) : text;
  };
  std::vector<std::string> lines;
  // "a: 1, b: 2" of the user's writes in `group` (signal values have no lines).
  const auto listed = [&](const std::vector<const HeldWrite*>& group) {
    std::string text;
    for (const HeldWrite* h : group) {
      if (!h->logged) continue;
      if (!text.empty()) text += ", ";
      text += fmt::format("{}: {}", h->name, log::value_text(h->value));
    }
    return text;
  };
  // A reason that belongs to several writes is given as theirs together,
  // never as the reason of any one of them.
  const auto failed_line = [&](const std::vector<const HeldWrite*>& group, const std::string& reason, bool own) {
    const std::string names = listed(group);
    if (names.empty()) return;
    if (own)
      lines.push_back(fmt::format("IO: write failed — {} ({})", names, reason));
    else
      lines.push_back(fmt::format("IO: write failed — {} (one error for all: {})", names, reason));
  };
  std::vector<HeldWrite> written;
  std::vector<bool> told(held.size(), false);
  const auto members = [&](const core::WriteBatchPart& part) {
    std::vector<const HeldWrite*> group;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (told[i] || std::find(part.names.begin(), part.names.end(), held[i].name) == part.names.end()) continue;
      told[i] = true;
      group.push_back(&held[i]);
    }
    return group;
  };
  static const std::vector<core::WriteBatchPart> kNoParts;
  for (const auto& part : parts != nullptr ? *parts : kNoParts) {
    auto group = members(part);
    switch (part.result) {
      case core::WriteBatchPart::Result::Written:
        for (const HeldWrite* h : group) written.push_back(*h);
        break;
      case core::WriteBatchPart::Result::Failed: failed_line(group, reason(part.error), part.names.size() == 1); break;
      case core::WriteBatchPart::Result::NotSent:
        if (std::string names = listed(group); !names.empty())
          lines.push_back(fmt::format("IO: write not sent — {} ({})", names, part.error));
        break;
    }
  }
  // Writes the session's parts do not name share the batch's error: all of
  // them when the session knows only that the batch failed.
  std::vector<const HeldWrite*> rest;
  for (std::size_t i = 0; i < held.size(); ++i)
    if (!told[i]) rest.push_back(&held[i]);
  failed_line(rest, reason(why), held.size() == 1);
  // What went out is logged as written, though the batch as a whole is not
  // committed.
  held_ = std::move(written);
  release_held_writes();
  if (!lines.empty()) {
    ctx_.state->app_log.with([&](LogStore& log) {
      for (auto& line : lines) log.app_log.push(LogEntry::app_message(ts, std::move(line)));
    });
  }
  co_return;
}

boost::asio::awaitable<void> HostSink::on_memory_write_failed(const core::MemoryWriteItem& write,
                                                              const std::string& error) {
  release_held_writes();
  push_log(*ctx_.state,
           LogEntry::app_message(wall_ms(), fmt::format("IO: memory write failed — area {} offset {} ({} bytes): {}",
                                                        write.area_index, write.offset, write.bytes.size(), error)));
  co_return;
}

boost::asio::awaitable<void> HostSink::on_variables_discovered(std::vector<core::Variable> variables) {
  release_held_writes();
  if (variables.empty()) co_return;
  std::vector<core::VariableDef> defs;
  defs.reserve(variables.size());
  for (auto& v : variables) {
    defs.push_back(core::VariableDef{std::move(v.name), std::move(v.type_name), v.size_in_bits, v.write,
                                     std::move(v.comment), std::move(v.parameters)});
  }
  auto id = ctx_.state->active_connection_id.get();
  core::OrderedJson payload = core::OrderedJson::object();
  payload["connectionId"] = id ? core::OrderedJson(*id) : core::OrderedJson(nullptr);
  payload["variables"] = core::to_ordered_json(defs);
  if (ctx_.shell != nullptr) (void)ctx_.shell->emit("variables-discovered", core::write_compact(payload));
  co_return;
}

void HostSink::bind(std::size_t i, const core::PollValue& v) {
  Place& place = places_[i];
  place.name = v.name ? v.name : std::make_shared<const std::string>(v.name_text());
  place.head = "{\"name\":";
  core::append_json_string(place.head, *place.name);
  place.head += ",\"value\":";
  place.slot = static_cast<std::uint32_t>(table().slot_named(place.name));
  place.synced = false;
  // The record may already be another place's own. That place may come later
  // in this cycle, after this one wrote the record: it must not skip its value
  // as repeated, or the record would keep this place's value instead of the
  // last one. The places are marked anew at the end of the cycle.
  const std::uint32_t owner = table().slot(place.slot).place;
  if (owner != LiveVariable::kNoPlace && owner != i && owner < places_.size() && places_[owner].slot == place.slot)
    places_[owner].alone = false;
}

HostSink::Place& HostSink::place_for(std::size_t i, const core::PollValue& v, bool& rebound) {
  // A session gives its variables in the same order every cycle, mostly with
  // the very names it gave before (the caller tests that first): a place keeps
  // its record until another variable turns up there.
  if (i < places_.size()) {
    Place& place = places_[i];
    if (*place.name == v.name_text()) {
      if (v.name) place.name = v.name;
      return place;
    }
  } else {
    places_.emplace_back();
  }
  rebound = true;
  bind(i, v);
  return places_[i];
}

void HostSink::mark_shared_records() {
  // A record reached from two places (a name given twice) holds whichever
  // published last: neither place may take it as its own.
  for (const Place& place : places_) table().slot(place.slot).place = LiveVariable::kNoPlace;
  for (std::size_t i = 0; i < places_.size(); ++i) {
    LiveVariable& slot = table().slot(places_[i].slot);
    if (slot.place == LiveVariable::kNoPlace) {
      slot.place = static_cast<std::uint32_t>(i);
      places_[i].alone = true;
    } else {
      places_[i].alone = false;
      places_[slot.place].alone = false;
    }
  }
}

boost::asio::awaitable<void> HostSink::on_values(const std::vector<core::PollValue>& values, bool first) {
  release_held_writes();
  const auto ts = wall_ms();
  // Fewer values than last cycle: the places past the end go, and with them
  // perhaps the second place of a name given twice.
  bool rebound = places_.size() > values.size();
  if (rebound) places_.resize(values.size());
  // A recording is rare; without one the cycle's values are not listed for it.
  const bool recording_on = recording(*ctx_.state);
  recorded_.clear();
  // The event's text is written in the same pass, straight from the values:
  // [{"name","value","ok","error"}, ...]
  const bool emitting = ctx_.shell != nullptr;
  std::string& payload = payload_;
  payload.clear();
  payload.push_back('[');
  std::size_t changed = 0;
  // One pass over the values, with the App Log's lock and the latest results'
  // lock taken once for the whole cycle: readers wait at most one cycle's
  // comparisons. Nothing that holds either lock takes the other.
  ctx_.state->app_log.with([&](LogStore& log) {
    auto lock = table().lock();
    log.app_log.expect(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto& v = values[i];
      if (i >= places_.size() || places_[i].name != v.name) {
        // Binding a place may add a record, which takes the table's lock.
        lock.unlock();
        place_for(i, v, rebound);
        lock.lock();
      }
      Place& place = places_[i];
      // A value the session repeats from its last poll, at a place whose record
      // took that poll's value: nothing to log or publish, nothing to compare.
      if (v.repeated && place.synced && place.alone) continue;
      LiveVariable& slot = table().slot(place.slot);
      if (v.ok) {
        auto& logged = slot.logged;
        if (first) {
          logged = v.value;
        } else if (!logged) {
          log.app_log.push_value(LogEntryType::IoRead, ts, place.name, nullptr, v.value);
          logged = v.value;
        } else if (!identical(*logged, v.value)) {
          log.app_log.push_value(LogEntryType::IoRead, ts, place.name, &*logged, v.value);
          core::assign_json(*logged, v.value);
        }
      }
      // A record the front end holds already is sent again only when its result changed.
      if (!slot.emitted || !slot.latest || !same_result(*slot.latest, v)) {
        Published::assign(slot.latest, v);
        slot.emitted = true;
        ++changed;
        if (emitting) append_item(payload, place.head, v);
        if (recording_on && v.ok) recorded_.push_back(RecordedValue{&v.name_text(), &v.value});
      }
      place.synced = true;
    }
    log.app_log.expect(0);
  });
  if (rebound) mark_shared_records();

  if (changed == 0) co_return;

  // Recorded before it is shown: a stop that answers the event must find the
  // values it answers in the recording.
  if (recording_on) record_published_values(*ctx_.state, recorded_, ts);
  if (emitting) {
    payload.back() = ']';  // over the last item's comma
    ctx_.shell->emit_values(payload);
  }
  co_return;
}

boost::asio::awaitable<void> HostSink::on_snapshots(std::vector<core::PollRequestBlock> blocks,
                                                    std::vector<core::MemoryArea> areas) {
  ctx_.state->poll_blocks.set(std::move(blocks));
  ctx_.state->memory_areas.set(std::move(areas));
  co_return;
}

boost::asio::awaitable<void> HostSink::on_stats(const core::PollStats& stats, core::EDelivery delivery,
                                                std::chrono::nanoseconds poll_period) {
  const double period_ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(poll_period).count());
  ctx_.state->live.stats.with([&](ConnectionStats& s) {
    const auto before_messages = s.event.messages;
    s.readTime = core::KpiArraySnapshot::of(stats.read_time);
    s.writeTime = core::KpiArraySnapshot::of(stats.write_time);
    s.readQuality = core::KpiGoodBadSnapshot::of(stats.read);
    s.writeQuality = core::KpiGoodBadSnapshot::of(stats.write);
    s.lostCount = stats.lost.count;
    const double denom = static_cast<double>(stats.read.good) + static_cast<double>(stats.lost.count);
    s.lossRate = denom == 0.0 ? 0.0 : static_cast<double>(stats.lost.count) / denom;
    s.event = core::EventStatsSnapshot::of(stats.event);
    if (s.pollPeriodMs != 0) s.readUsage = stats.read_time.mean / static_cast<double>(s.pollPeriodMs);
    s.delivery = delivery;
    if (delivery == core::EDelivery::Event) {
      if (s.event.messages > before_messages) s.lastMessageMs = core::now_ms();
    } else if (stats.read_time.current > period_ms) {
      ++s.missedCount;
    }
  });
  co_return;
}

}  // namespace korvidane::host
