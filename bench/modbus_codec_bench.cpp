// Inner loops of the Modbus wire layer: request frames, reply parsing, CRC-16, and
// the simulated server answering a read of 125 registers.
#include <benchmark/benchmark.h>

#include <vector>

#include "io/modbus/frame.hpp"
#include "io/modbus/sim_memory.hpp"

using namespace korvidane::io::modbus;

namespace {

// Times four steps of the Modbus wire layer with Google Benchmark. The functions build their input
// before the timed loop, so the loop holds just the work under test, and hand the result to
// DoNotOptimize so that the compiler cannot drop that work. Where a framing is measured, it is the
// Arg number of the registration cast to the enum.
void BM_RequestFrame(benchmark::State& state) {
  const auto framing = static_cast<ModbusFraming>(state.range(0));
  ModbusRequest r{{0x00, 0x10, 0x00, 0x7D}, 7, 1, 3};
  for (auto _ : state) benchmark::DoNotOptimize(build_request_frame(r, framing, 0));
}
BENCHMARK(BM_RequestFrame)->Arg(0)->Arg(2)->Arg(3);

void BM_Crc16(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(256);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(crc16_modbus(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Crc16);

// A reply of 125 registers parsed the way a stream delivers it, step by step.
void BM_ParseReply(benchmark::State& state) {
  const auto framing = static_cast<ModbusFraming>(state.range(0));
  // The braces make one element, the byte count 250 (125 registers of 2 bytes); resize then adds
  // 250 data bytes, 251 in all.
  std::vector<std::uint8_t> data{250};
  data.resize(251, 0x5A);
  ModbusRequest as_reply{data, 7, 1, 3};
  const auto frame = build_request_frame(as_reply, framing, 0);
  for (auto _ : state) {
    ReplyParser p(framing);
    std::size_t at = 0;
    while (!p.done()) {
      p.feed(std::span<const std::uint8_t>(frame).subspan(at, p.need()));
      at += p.need();
    }
    benchmark::DoNotOptimize(p.take());
  }
}
BENCHMARK(BM_ParseReply)->Arg(0)->Arg(2)->Arg(3);

void BM_ServeRead125(benchmark::State& state) {
  ModbusSimMemory memory;
  {
    auto lock = memory.lock();
    for (std::uint32_t r = 0; r < 125; ++r)
      memory.set_register(1, ModbusArea::HoldingRegister, r, static_cast<std::uint16_t>(r));
  }
  // Transaction 1, protocol 0, length 6 (the bytes from the unit on), unit 1, function 3, start 0,
  // count 125: the registers filled above.
  const std::vector<std::uint8_t> request{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 125};
  for (auto _ : state) benchmark::DoNotOptimize(modbus_serve_request(memory, request, false));
}
BENCHMARK(BM_ServeRead125);

}  // namespace

BENCHMARK_MAIN();
