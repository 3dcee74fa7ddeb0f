#pragma once
// Builders of the decoder families, joined into one list by the registry.

#include <memory>

#include "core/decoder.hpp"

namespace korvidane::core::detail {

// "Bool" through "BCD 128": the fixed-size numeric forms, in registry order,
// except "GUID" which sits between "UInt128 BigEndian" and "BCD 128".
void append_fixed_decoders_up_to_uint128(DecoderList& out);
std::unique_ptr<MemDecoder> make_bcd128_decoder();

// "GUID", then "UTF-8" through "Decimal".
std::unique_ptr<MemDecoder> make_guid_decoder();
void append_variable_decoders(DecoderList& out);

}  // namespace korvidane::core::detail
