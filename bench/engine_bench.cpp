// What the engine adds to every cycle of a live session (its races against
// the stop signal, the write queue, the sink calls) with a session that
// answers at once, and one request/reply of a Modbus-sized frame over the
// in-memory pipe that carries the loopback session of server mode.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "comm/virtual/virtual_pipe.hpp"
#include "core/comm.hpp"
#include "core/session_engine.hpp"
#include "core/tests/engine/fakes.hpp"

namespace {

namespace asio = boost::asio;
using namespace korvidane::core;

void BM_EngineCycle(benchmark::State& state) {
  asio::io_context ctx;
  testing::Script script;
  testing::FakeClock clock(script);
  testing::FakeSource source(script);
  testing::FakeSink sink(script);
  testing::FakeSession session(script, clock, EDelivery::Event);
  for (int i = 0; i < state.range(0); ++i)
    session.poll_result.push_back(PollValue::good("v" + std::to_string(i), JsonValue(i)));
  SessionEngine engine(session, std::chrono::milliseconds(0), std::nullopt, clock);
  for (auto _ : state) {
    script.trace.clear();
    sink.values.clear();
    sink.firsts.clear();
    sink.deliveries.clear();
    auto result = testing::drain(ctx, engine.run_cycle(session, clock, sink, source, script.stop));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_EngineCycle)->Arg(0)->Arg(100);

// The server end echoes; the session end writes a 12-byte request and reads
// a 260-byte reply, as a Modbus read of 125 registers does.
// Runs the context until `op` has finished (the echo task never does).
template <class T>
T drive(asio::io_context& ctx, asio::awaitable<T> op) {
  std::optional<T> result;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(op)); }, asio::detached);
  while (!result) ctx.run_one();
  return std::move(*result);
}

void BM_PipeRequestReply(benchmark::State& state) {
  asio::io_context ctx;
  auto [session, server] = korvidane::comm::virtual_::make_virtual_pipe();
  asio::co_spawn(
      ctx,
      [](Comm& comm) -> asio::awaitable<void> {
        std::array<std::uint8_t, 12> request{};
        std::vector<std::uint8_t> reply(260, 0x5A);
        for (;;) {
          auto got = co_await read_full(comm, request);
          if (!got || !*got) co_return;
          auto sent = co_await comm.write(reply);
          if (!sent) co_return;
        }
      }(*server),
      asio::detached);
  const std::array<std::uint8_t, 12> request{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 125};
  std::vector<std::uint8_t> reply(260);
  for (auto _ : state) {
    auto ok = drive(
        ctx, [](Comm& comm, std::span<const std::uint8_t> req, std::span<std::uint8_t> rep) -> asio::awaitable<bool> {
          auto sent = co_await comm.write(req);
          if (!sent) co_return false;
          auto got = co_await read_full(comm, rep);
          co_return got&&* got;
        }(*session, request, reply));
    if (!ok) state.SkipWithError("pipe broke");
  }
  session->close();
  ctx.restart();
  ctx.run();
}
BENCHMARK(BM_PipeRequestReply);

}  // namespace

BENCHMARK_MAIN();
