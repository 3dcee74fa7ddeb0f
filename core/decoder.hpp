#pragma once
// The decoder interface and the process-wide registry of the 45 decoders.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/decoded_value.hpp"

namespace korvidane::core {

// Byte order a driver picks for the type-name aliases ("int", "float", ...).
// The decoders themselves carry their byte order in their ids.
enum class Endian : std::uint8_t { Little, Big };

// A stateless decoder: one instance serves any number of threads at once.
class MemDecoder {
 public:
  virtual ~MemDecoder() = default;

  // Unique in the registry, compared byte for byte ("Int32 LittleEndian").
  virtual std::string_view id() const noexcept = 0;

  // Size of the encoded value in bits; 0 means variable length. "Bool" reports 1.
  virtual std::uint32_t size_in_bits() const noexcept = 0;

  // None when the input is too short or malformed. A fixed-size decoder reads
  // its leading bytes and ignores the rest.
  virtual std::optional<DecodedValue> decode(std::span<const std::uint8_t> bytes) const = 0;

  // decode, written into `out` as decoded_to_json gives it; false (and `out`
  // untouched) when decode gives none. The numeric decoders store their value
  // in place, with no DecodedValue or JSON value made on the way.
  virtual bool decode_json(std::span<const std::uint8_t> bytes, JsonValue& out) const;

  // None when the variant is refused or its text does not read; never partial.
  virtual std::optional<std::vector<std::uint8_t>> encode(const DecodedValue& value) const = 0;
};

using DecoderList = std::vector<std::unique_ptr<MemDecoder>>;

// A fresh list of all 45 decoders in registry order, owned by the caller.
DecoderList default_decoders();

// The process-wide list, built on first use and never changed or freed.
const DecoderList& registry();

// The decoder id a type name stands for: a constant text or `id` itself.
std::string_view resolve_id_endian(std::string_view id, Endian endian) noexcept;

// The registry's decoder for the resolved id, or nullptr. Allocates nothing;
// the decoder lives as long as the process.
const MemDecoder* decoder_by_id_cached_endian(std::string_view id, Endian endian);

// decoder_by_id_cached_endian with little-endian aliases.
const MemDecoder* decoder_by_id_cached(std::string_view id);

}  // namespace korvidane::core
