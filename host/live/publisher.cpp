#include "host/live/publisher.hpp"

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

LogEntry io_entry(LogEntryType type, std::int64_t ts, const std::string& name, const nlohmann::json* before,
                  const nlohmann::json& after) {
  const char* arrow = type == LogEntryType::IoRead ? "IO->" : "IO<-";
  LogEntry e;
  e.entryType = type;
  e.variable = name;
  e.afterValue = value_to_text(after);
  if (before != nullptr) {
    e.beforeValue = value_to_text(*before);
    e.rawText = fmt::format("{} {} {}: {} -> {}", format_time_of_day(ts), arrow, name, *e.beforeValue, *e.afterValue);
  } else {
    e.rawText = fmt::format("{} {} {}: {}", format_time_of_day(ts), arrow, name, *e.afterValue);
  }
  e.timestampMs = ts;
  return e;
}

void push_log(AppState& state, LogEntry entry) {
  state.app_log.with([&](LogStore& log) { log.app_log.push(std::move(entry)); });
}

std::int64_t wall_ms() { return static_cast<std::int64_t>(core::now_ms()); }

}  // namespace

std::string value_to_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::string: return value.get<std::string>();
    default: return core::write_compact(value);
  }
}

core::OrderedJson to_ordered_json(const ValueUpdate& update) {
  core::OrderedJson out = core::OrderedJson::object();
  out["name"] = update.name;
  out["value"] = core::to_ordered(update.value);
  out["ok"] = update.ok;
  out["error"] = update.error;
  return out;
}

core::OrderedJson to_ordered_json(const ConnectionStats& s) {
  core::OrderedJson out = core::OrderedJson::object();
  out["readTime"] = core::to_ordered_json(s.readTime);
  out["writeTime"] = core::to_ordered_json(s.writeTime);
  out["readQuality"] = core::to_ordered_json(s.readQuality);
  out["writeQuality"] = core::to_ordered_json(s.writeQuality);
  out["missedCount"] = s.missedCount;
  out["lostCount"] = s.lostCount;
  out["lossRate"] = s.lossRate;
  out["readUsage"] = s.readUsage;
  out["pollPeriodMs"] = s.pollPeriodMs;
  out["connectedSinceMs"] = s.connectedSinceMs;
  out["delivery"] = std::string(core::delivery_name(s.delivery));
  out["event"] = core::to_ordered_json(s.event);
  out["lastMessageMs"] = s.lastMessageMs;
  return out;
}

boost::asio::awaitable<std::vector<core::WriteItem>> HostWriteSource::take_writes() {
  auto queued = ctx_.state->pending_writes.take();
  std::vector<core::WriteItem> out;
  out.reserve(queued.size());
  for (auto& [name, value] : queued) out.push_back(core::WriteItem{std::move(name), std::move(value)});
  co_return out;
}

boost::asio::awaitable<std::vector<core::MemoryWriteItem>> HostWriteSource::take_memory_writes() {
  co_return ctx_.state->pending_memory_writes.take();
}

void HostSink::release_held_writes() {
  if (held_.empty()) return;
  auto held = std::move(held_);
  held_.clear();
  ctx_.state->app_log.with([&](LogStore& log) {
    for (auto& h : held) {
      if (h.line) log.app_log.push(std::move(*h.line));
    }
  });
  for (auto& h : held) {
    Slot& slot = slots_[slot_named(h.name)];
    slot.logged = std::move(h.value);
    slot.synced_cycle = 0;  // logged no longer holds the last polled value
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
    if (user_written.contains(w.name))
      h.line = io_entry(LogEntryType::IoWrite, ts, w.name, queue.last_written(w.name), w.value);
    held_.push_back(std::move(h));
  }
  co_return;
}

boost::asio::awaitable<void> HostSink::on_write_failed(const std::vector<core::WriteItem>& writes,
                                                       const std::string& error) {
  const auto ts = wall_ms();
  auto held = std::move(held_);
  held_.clear();
  ctx_.state->app_log.with([&](LogStore& log) {
    for (const auto& h : held) {
      if (!h.line) continue;
      log.app_log.push(LogEntry::app_message(
          ts, fmt::format("IO: write failed — {}: {} ({})", h.name, value_to_text(h.value), error)));
    }
  });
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

std::size_t HostSink::slot_named(const std::string& name) {
  auto [it, fresh] = index_.try_emplace(name, slots_.size());
  if (fresh) slots_.push_back(Slot{std::make_shared<const std::string>(name), std::nullopt, std::nullopt});
  return it->second;
}

std::size_t HostSink::slot_for(std::size_t i, const core::PollValue& v) {
  // A session gives its variables in the same order every cycle: the slot of
  // the same place is the one, unless names were discovered or merged since.
  if (i < slots_.size()) {
    Slot& slot = slots_[i];
    if (slot.name == v.name) return i;
    if (*slot.name == v.name_text()) {
      if (v.name) slot.name = v.name;
      return i;
    }
  }
  return slot_named(v.name_text());
}

boost::asio::awaitable<void> HostSink::on_values(const std::vector<core::PollValue>& values, bool first) {
  release_held_writes();
  const auto ts = wall_ms();
  ++cycle_;
  std::vector<LogEntry> lines;
  // Only what changed since the last event is published: latest_values
  // already holds the same for everything else.
  std::vector<ValueUpdate> changed;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    const std::size_t at = slot_for(i, v);
    Slot& slot = slots_[at];
    // A value the session repeats from its last poll, in the slot that took
    // that poll's value: nothing to log or publish, nothing to compare.
    if (v.repeated && at == i && slot.synced_cycle + 1 == cycle_) {
      slot.synced_cycle = cycle_;
      continue;
    }
    if (v.ok) {
      auto& logged = slot.logged;
      if (first) {
        logged = v.value;
      } else if (!logged || !core::json_identical(*logged, v.value)) {
        lines.push_back(io_entry(LogEntryType::IoRead, ts, v.name_text(), logged ? &*logged : nullptr, v.value));
        logged = v.value;
      }
    }
    auto& emitted = slot.emitted;
    if (!emitted || !core::json_identical(emitted->value, v.value) || emitted->ok != v.ok ||
        emitted->error != v.error) {
      emitted = Emitted{v.value, v.ok, v.error};
      changed.push_back(ValueUpdate{v.name_text(), v.value, v.ok, v.error});
    }
    // A slot reached by name may hold another place's value too (a name
    // given twice): it is compared in full next time.
    slot.synced_cycle = at == i ? cycle_ : 0;
  }
  if (!lines.empty()) {
    ctx_.state->app_log.with([&](LogStore& log) {
      for (auto& l : lines) log.app_log.push(std::move(l));
    });
  }

  if (changed.empty()) co_return;

  ctx_.state->latest_values.with([&](auto& latest) {
    for (const auto& u : changed) latest.insert_or_assign(u.name, u);
  });

  core::OrderedJson payload = core::OrderedJson::array();
  for (const auto& u : changed) payload.push_back(to_ordered_json(u));
  if (ctx_.shell != nullptr) (void)ctx_.shell->emit("values", core::write_compact(payload));

  std::vector<RecordedValue> recorded;
  recorded.reserve(changed.size());
  for (const auto& u : changed)
    if (u.ok) recorded.push_back(RecordedValue{&u.name, &u.value});
  record_published_values(*ctx_.state, recorded, ts);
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
  ctx_.state->stats.with([&](ConnectionStats& s) {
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

boost::asio::awaitable<std::expected<void, std::string>> run_session_engine(
    std::chrono::nanoseconds poll_period, HostContext ctx, core::ProtocolSession& session, core::StopSignal stop,
    std::optional<core::SignalProgram> signal_program) {
  core::SteadyClock clock;
  core::SessionEngine engine(session, poll_period, std::move(signal_program), clock);
  HostSink sink(ctx);
  HostWriteSource source(ctx);
  auto ran = co_await engine.run(session, clock, sink, source, stop);
  sink.finish(engine.queue());
  co_return ran;
}

}  // namespace korvidane::host
