#pragma once
// Builders of the decoder families, joined into one list by the registry.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/decoder.hpp"

namespace korvidane::core::detail {

inline constexpr char kUpperHex[] = "0123456789ABCDEF";

// A decoder with a fixed id and size; the families add decode and encode.
class NamedDecoder : public MemDecoder {
 public:
  constexpr NamedDecoder(std::string_view id, std::uint32_t bits) noexcept : id_(id), bits_(bits) {}
  std::string_view id() const noexcept final { return id_; }
  std::uint32_t size_in_bits() const noexcept final { return bits_; }

 private:
  std::string_view id_;
  std::uint32_t bits_;
};

// "Bool" through "BCD 128": the fixed-size numeric forms, in registry order,
// except "GUID" which sits between "UInt128 BigEndian" and "BCD 128".
void append_fixed_decoders_up_to_uint128(DecoderList& out);
std::unique_ptr<MemDecoder> make_bcd128_decoder();

// "GUID", then "UTF-8" through "Decimal".
std::unique_ptr<MemDecoder> make_guid_decoder();
void append_variable_decoders(DecoderList& out);

}  // namespace korvidane::core::detail
