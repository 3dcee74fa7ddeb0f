// Snapshot and playback figures on this machine, each beside a reference run in
// the same process run:
//   take    snapshot_take of 10,000 values on a connection that holds one such
//           snapshot already (the store rewrites its file each time), with
//           the CPU time of it apart from the wall time;
//   diff    snapshot_diff of two 10,000-value snapshots with 1,000 changed
//           values, beside jq computing the same rows from the export document;
//   replay  a 3 s recording with one change a millisecond played at speed 1:
//           the error of each frame's queueing against its recorded time,
//           beside a bare steady_timer loop waiting for the same deadlines.
// Usage: snapshot_bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "host/app_state.hpp"
#include "host/command_table.hpp"
#include "host/replay/playback.hpp"
#include "host/runtime_store.hpp"
#include "host/shell/shell.hpp"

using namespace korvidane;
using clock_type = std::chrono::steady_clock;
using nlohmann::json;
namespace asio = boost::asio;

namespace {

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// The CPU time of the calling thread: a take's wall time less this is its
// wait for the disk (and for the processor, on a busy machine).
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Remembers when each "replay-state" event of a playing frame was sent.
class TimingShell final : public host::Shell {
 public:
  explicit TimingShell(asio::io_context& io) : io_(io) {}
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    if (event != "replay-state") return {};
    const auto now = clock_type::now();
    auto p = json::parse(payload);
    std::lock_guard lock(mutex);
    if (p["mode"] == "playing") frames.emplace_back(p["currentIndex"].get<std::size_t>(), now);
    if (p["mode"] == "stopped" && p["totalItems"] != 0) ended = true;
    return {};
  }
  asio::awaitable<std::optional<std::vector<std::string>>> ask_paths(host::DialogRequest) override {
    co_return std::nullopt;
  }
  asio::any_io_executor runtime() override { return io_.get_executor(); }

  std::mutex mutex;
  std::vector<std::pair<std::size_t, clock_type::time_point>> frames;
  bool ended = false;

 private:
  asio::io_context& io_;
};

json values(int n, int changed_every) {
  json out = json::array();
  for (int i = 0; i < n; ++i) {
    const int v = (changed_every != 0 && i % changed_every == 0) ? i + 1 : i;
    out.push_back({{"key", fmt::format("DB{}.Var{:05}", i / 100, i)}, {"typeName", "Int16"}, {"value", v}});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kv-snapshot-bench-{}", ::getpid());
  std::filesystem::remove_all(dir);
  auto store = host::RuntimeStore::open(dir / "runtime");
  if (!store) {
    fmt::print(stderr, "store: {}\n", store.error().to_string());
    return 1;
  }
  asio::io_context io;
  TimingShell shell(io);
  host::HostContext ctx;
  ctx.runtime = std::move(*store);
  ctx.state = std::make_shared<host::AppState>();
  ctx.shell = &shell;
  const auto table = host::build_command_table();
  auto inline_call = [&](std::string_view name, const json& args) {
    auto out = table.find(name)->inline_body(ctx, args);
    if (!out) throw std::runtime_error(fmt::format("{}: {}", name, out.error()));
    return *out;
  };

  // take
  const json base = values(10'000, 0);
  const json changed = values(10'000, 10);
  std::vector<double> take_ms, take_cpu_ms;
  std::string id_a, id_b;
  for (int r = 0; r < rounds; ++r) {
    (void)ctx.runtime->set("bench", "snapshots", json::array());
    id_a = json::parse(inline_call("snapshot_take", {{"connId", "bench"}, {"values", base}, {"name", "a"}}))["id"];
    const json args{{"connId", "bench"}, {"values", changed}, {"name", "b"}};
    const auto t = clock_type::now();
    const double cpu = thread_cpu_ms();
    id_b = json::parse(inline_call("snapshot_take", args))["id"];
    take_cpu_ms.push_back(thread_cpu_ms() - cpu);
    take_ms.push_back(ms_since(t));
  }

  // diff, and jq on the export document
  std::vector<double> diff_ms;
  std::size_t rows = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t = clock_type::now();
    rows = json::parse(inline_call("snapshot_diff", {{"connId", "bench"}, {"idA", id_a}, {"idB", id_b}})).size();
    diff_ms.push_back(ms_since(t));
  }
  const auto doc_path = dir / "export.json";
  std::ofstream(doc_path) << json::parse(inline_call("snapshot_export_json", {{"connId", "bench"}})).get<std::string>();
  const std::string jq = fmt::format(
      "jq '(.[0].values | map({{(.key): .value}}) | add) as $b | .[1].values | map(select($b[.key] != null and "
      "$b[.key] != .value)) | length' {} > /dev/null",
      doc_path.string());
  std::vector<double> jq_ms;
  for (int r = 0; r < std::min(rounds, 5); ++r) {
    const auto t = clock_type::now();
    if (std::system(jq.c_str()) != 0) break;
    jq_ms.push_back(ms_since(t));
  }

  // replay: 3,000 items one millisecond apart, at speed 1
  json items = json::array();
  for (int i = 0; i < 3000; ++i) items.push_back(json::array({1'700'000'000'000 + i, fmt::format("v{}", i % 50), i}));
  const std::string rec_id =
      json::parse(inline_call("replay_save", {{"connId", "bench"}, {"name", "1 kHz"}, {"items", items}}))["id"];
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });
  auto played = asio::co_spawn(io, host::replay_play(ctx, "bench", rec_id, 1.0, false, 0), asio::use_future).get();
  if (!played) {
    fmt::print(stderr, "play: {}\n", played.error());
    return 1;
  }
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(shell.mutex);
    if (shell.ended) break;
  }
  std::vector<double> errors;
  {
    std::lock_guard lock(shell.mutex);
    const auto t0 = shell.frames.front().second;
    for (const auto& [index, at] : shell.frames) {
      const double due = static_cast<double>(index);  // one millisecond per item
      errors.push_back(std::abs(std::chrono::duration<double, std::milli>(at - t0).count() - due));
    }
  }
  // The same deadlines waited for by a bare timer loop.
  std::vector<double> bare;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        const auto t0 = clock_type::now();
        for (int i = 1; i < 3000; ++i) {
          const auto due = t0 + std::chrono::milliseconds(i);
          timer.expires_at(due);
          co_await timer.async_wait(asio::use_awaitable);
          bare.push_back(std::abs(std::chrono::duration<double, std::milli>(clock_type::now() - due).count()));
        }
      },
      asio::use_future)
      .get();
  io.stop();
  runner.join();
  std::filesystem::remove_all(dir);

  const double take_p50 = percentile(take_ms, 50), diff_p50 = percentile(diff_ms, 50);
  fmt::print("snapshot_take, 10,000 values:  median {:.2f} ms, max {:.2f} ms ({} rounds); CPU median {:.2f} ms\n",
             take_p50, *std::max_element(take_ms.begin(), take_ms.end()), rounds, percentile(take_cpu_ms, 50));
  fmt::print("snapshot_diff, 2 x 10,000 values, {} rows:  median {:.2f} ms, max {:.2f} ms\n", rows, diff_p50,
             *std::max_element(diff_ms.begin(), diff_ms.end()));
  if (!jq_ms.empty())
    fmt::print("jq, the same diff from the export document:  median {:.2f} ms  (jq / ours {:.1f})\n",
               percentile(jq_ms, 50), percentile(jq_ms, 50) / diff_p50);
  const double p99 = percentile(errors, 99), bare_p99 = percentile(bare, 99);
  fmt::print("playback 1,000 changes/s, {} frames: schedule error p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n",
             errors.size(), percentile(errors, 50), p99, *std::max_element(errors.begin(), errors.end()));
  fmt::print("bare steady_timer, same deadlines: p50 {:.3f} ms, p99 {:.3f} ms  (ours / bare p99 {:.2f})\n",
             percentile(bare, 50), bare_p99, bare_p99 > 0 ? p99 / bare_p99 : 0.0);
  return 0;
}
