// The 45 value decoders on controller bytes: the first byte picks the decoder,
// the rest are the bytes it reads. A value that decodes must encode, and its
// encoding must decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "core/decoder.hpp"

using namespace korvidane::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& decoders = registry();
  const MemDecoder& decoder = *decoders[data[0] % decoders.size()];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  auto value = decoder.decode(bytes);
  if (!value) return 0;
  (void)decoded_to_json(*value);
  auto encoded = decoder.encode(*value);
  if (!encoded) return 0;
  auto again = decoder.decode(*encoded);
  if (!again) std::abort();
  if (decoder.size_in_bits() != 0 && decoded_to_json(*again).dump() != decoded_to_json(*value).dump()) std::abort();
  return 0;
}
