// Decode and encode throughput of each of the 45 decoders, on a typical
// value, plus the per-variable registry lookup.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "core/decoder.hpp"

using korvidane::core::DecodedValue;
using korvidane::core::Endian;
using korvidane::core::MemDecoder;

namespace {

// Valid for every fixed-size decoder: BCD digits, a Decimal scale of 2 in byte 14.
const std::vector<std::uint8_t> kPattern{0x12, 0x34, 0x56, 0x78, 0x19, 0x28, 0x37, 0x46,
                                         0x55, 0x64, 0x73, 0x82, 0x00, 0x00, 0x02, 0x00};

std::vector<std::uint8_t> sample_bytes(const MemDecoder& d) {
  static const std::map<std::string_view, std::string> kTexts{
      {"UTF-8",
       "Tank 3 level: 42.5 \xC2\xB0"
       "C"},
      {"UTF-16 LittleEndian (Win)",
       "Tank 3 level: 42.5 \xC2\xB0"
       "C"},
      {"Logix STRING",
       "Tank 3 level: 42.5 \xC2\xB0"
       "C"},
      {"VLQ", "300000000000"},
      {"VLQ Siemens UInt64", "200000"},
  };
  const auto it = kTexts.find(d.id());
  if (it == kTexts.end()) return kPattern;
  return *d.encode(DecodedValue::make_str(it->second));
}

void register_decoder(const MemDecoder& d) {
  const auto bytes = sample_bytes(d);
  const auto value = d.decode(bytes);
  benchmark::RegisterBenchmark(("decode/" + std::string(d.id())).c_str(), [&d, bytes](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(d.decode(bytes));
  });
  if (!value || !d.encode(*value)) return;  // "Decimal" is read-only
  benchmark::RegisterBenchmark(("encode/" + std::string(d.id())).c_str(), [&d, v = *value](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(d.encode(v));
  });
}

void lookup_alias(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvidane::core::decoder_by_id_cached_endian("float", Endian::Big));
}
BENCHMARK(lookup_alias);

void lookup_last_id(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvidane::core::decoder_by_id_cached("Decimal"));
}
BENCHMARK(lookup_last_id);

// Registered before the benchmark runner starts, from the registry's list.
const bool kRegistered = [] {
  for (const auto& d : korvidane::core::registry()) register_decoder(*d);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
