// One poll cycle of 10,000 variables in 400 blocks: read every block from an
// in-memory area, keep the images and decode every variable into a result.
// Also the synchronous apply step alone (no copy of the bytes out of memory),
// and a write batch of 100 variables composed into blocks.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "core/poller.hpp"

namespace {

using namespace korvidane::core;

// Describes one variable of the benchmark's plan. name() and type_name() hand out views into the
// strings held here, so a view is valid only while its BenchVar lives unchanged.
struct BenchVar {
  std::string nm;
  std::uint32_t bits;
  std::string type;
  int db;
  std::uint64_t offset;
  std::uint8_t bit;

  std::string_view name() const { return nm; }
  std::uint32_t size_in_bits() const { return bits; }
  std::string_view type_name() const { return type; }
};

// S7-like: one area per data block, 200-byte span, 10-byte gap, big-endian.
struct BenchProtocol : VarProtocolBase {
  using Key = int;
  using Var = BenchVar;
  // The data block number is the key, so variables of different blocks never share one. Each
  // variable yields a position; the empty optional is never returned.
  std::optional<std::pair<Key, VarKey>> get_var(std::size_t i, const Var& v) const {
    return std::pair{v.db, VarKey{i, v.offset, v.bit}};
  }
  // Both arguments are ignored, so the same limits hold for each key. A block built by make_vars()
  // spans 60 bytes without holes, well inside them.
  ReqParam get_req_param(const Key&, bool) const { return {200, 10}; }
  Endian default_endian() const { return Endian::Big; }
};

constexpr int kBlocks = 400;
constexpr int kVarsPerBlock = 25;

// Lays the variables out back to back, restarting at offset 0 in each block. Five kinds take 2 + 4
// + 4 + 1 + 1 = 12 bytes, so 25 variables fill bytes 0 to 59.
std::vector<BenchVar> make_vars() {
  // A realistic mix: words, double words, reals, bits and bytes.
  struct Kind {
    std::uint32_t bits;
    const char* type;
  };
  const Kind kinds[] = {
      {16, "Int16 BigEndian"}, {32, "UInt32 BigEndian"}, {32, "Single BigEndian"}, {1, "Bool"}, {8, "UInt8"}};
  std::vector<BenchVar> vars;
  for (int b = 0; b < kBlocks; ++b) {
    std::uint64_t offset = 0;
    for (int i = 0; i < kVarsPerBlock; ++i) {
      const Kind& k = kinds[i % 5];
      // Bools come at i = 3, 8, 13, 18 and 23, which gives them bits 3, 0, 5, 2 and 7; other types
      // use bit 0.
      vars.push_back({"DB" + std::to_string(b) + ".v" + std::to_string(i), k.bits, k.type, b, offset,
                      static_cast<std::uint8_t>(k.bits == 1 ? i % 8 : 0)});
      // A Bool takes a whole byte, since 1 / 8 is 0 in integer division and would leave the next
      // variable on the same offset.
      offset += k.bits == 1 ? 1 : k.bits / 8;
    }
  }
  return vars;
}

// Stands for the content of any block. Because 37 is odd, the 256 bytes are all different: 11, 48,
// 85 and so on, wrapping at 256.
std::vector<std::uint8_t> memory_bytes() {
  std::vector<std::uint8_t> m(256);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return m;
}

void BM_PollCycle(benchmark::State& state) {
  VarPoller<BenchProtocol> poller(BenchProtocol{}, make_vars());
  // The figures are only meaningful with one request per block; after SkipWithError the timed loop
  // does not run.
  if (poller.read_requests().size() != kBlocks) state.SkipWithError("unexpected plan");
  const std::vector<std::uint8_t> mem = memory_bytes();
  // The key is not looked at, so all blocks read the same bytes. start + len must stay within the
  // 256 bytes, as there is no bounds check.
  auto read = [&](const VarRequest<int>& r) -> std::expected<std::vector<std::uint8_t>, IoError> {
    return std::vector<std::uint8_t>(mem.begin() + r.start, mem.begin() + r.start + r.len);
  };
  for (auto _ : state) {
    auto values = poller.poll_now(read);
    benchmark::DoNotOptimize(values.data());
  }
  state.counters["vars"] = kBlocks * kVarsPerBlock;
  // The rate flag multiplies the 10,000 variables by the iteration count and divides by the time.
  state.counters["vars/s"] =
      benchmark::Counter(static_cast<double>(kBlocks * kVarsPerBlock), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PollCycle)->Unit(benchmark::kMicrosecond);

// The same cycle through the coroutine form and a VarTransport, as a client
// session runs it.
struct MemoryTransport : VarTransport<int> {
  std::vector<std::uint8_t> mem = memory_bytes();
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_request(
      const VarRequest<int>& r) override {
    co_return std::vector<std::uint8_t>(mem.begin() + r.start, mem.begin() + r.start + r.len);
  }
  boost::asio::awaitable<std::expected<void, IoError>> write_request(const VarRequest<int>&,
                                                                     std::span<const std::uint8_t>) override {
    co_return std::expected<void, IoError>{};
  }
};

void BM_PollCycleCoroutine(benchmark::State& state) {
  VarPoller<BenchProtocol> poller(BenchProtocol{}, make_vars());
  MemoryTransport transport;
  boost::asio::io_context io;
  for (auto _ : state) {
    std::size_t got = 0;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { got = (co_await poller.poll(transport)).size(); },
        boost::asio::detached);
    // Once run() has drained its work the context counts as stopped, and another run() would
    // return at once without restart(). The coroutine's references to got stay valid because run()
    // returns only when it has finished.
    io.restart();
    io.run();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_PollCycleCoroutine)->Unit(benchmark::kMicrosecond);

void BM_ApplyRaw(benchmark::State& state) {
  VarPoller<BenchProtocol> poller(BenchProtocol{}, make_vars());
  const std::vector<std::uint8_t> mem = memory_bytes();
  // Filled before timing starts, one entry per request in the order of read_requests(), so the
  // loop doesn't pay for these copies.
  std::vector<BlockRead> results;
  for (const auto& r : poller.read_requests()) {
    results.emplace_back(std::vector<std::uint8_t>(mem.begin() + r.start, mem.begin() + r.start + r.len));
  }
  for (auto _ : state) {
    auto values = poller.apply_raw(results);
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_ApplyRaw)->Unit(benchmark::kMicrosecond);

void BM_WriteBatch(benchmark::State& state) {
  std::vector<BenchVar> vars = make_vars();
  VarPoller<BenchProtocol> poller(BenchProtocol{}, vars);
  std::vector<WriteItem> batch;
  // Every hundredth variable is v0 of every fourth block (DB0, DB4, up to DB396), so the 100 items
  // fall in 100 different blocks.
  for (std::size_t i = 0; i < vars.size(); i += 100)
    batch.push_back({vars[i].nm, JsonValue(static_cast<int>(i % 100))});
  // Accepts every block without sending it, which keeps transport cost out of the figure.
  auto write = [](const VarRequest<int>&, std::span<const std::uint8_t>) -> std::expected<void, IoError> { return {}; };
  for (auto _ : state) {
    auto r = poller.write_pending_now(write, batch);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_WriteBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
