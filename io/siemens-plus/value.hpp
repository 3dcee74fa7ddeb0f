#pragma once
// Typed S7 Plus values: the data types and their flags, scalars, arrays, sparse
// arrays and structures, their wire encoding and their JSON form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "io/siemens-plus/buffer.hpp"

namespace korvidane::io::siemens_plus {

enum class EDataType : std::uint8_t {
  Null = 0x00,
  Bool = 0x01,
  USInt = 0x02,
  UInt = 0x03,
  UDInt = 0x04,
  ULInt = 0x05,
  SInt = 0x06,
  Int = 0x07,
  DInt = 0x08,
  LInt = 0x09,
  Byte = 0x0A,
  Word = 0x0B,
  DWord = 0x0C,
  LWord = 0x0D,
  Real = 0x0E,
  LReal = 0x0F,
  Timestamp = 0x10,
  Timespan = 0x11,
  Rid = 0x12,
  Aid = 0x13,
  Blob = 0x14,
  WString = 0x15,
  Variant = 0x16,
  Struct = 0x17,
  S7String = 0x19,
};

enum class EDataTypeFlags : std::uint8_t { None = 0x00, Array = 0x10, AddressArray = 0x20, SparseArray = 0x40 };

std::string_view data_type_name(EDataType type);
std::string_view data_type_flags_name(EDataTypeFlags flags);

struct BlobBytes {
  Bytes bytes;
  std::uint32_t root = 0;
  bool operator==(const BlobBytes&) const = default;
};

// Bool, Unsigned, Signed, Float, Double, Text, Bytes.
using S7pScalar = std::variant<bool, std::uint64_t, std::int64_t, float, double, std::string, BlobBytes>;

struct NullPayload {
  bool operator==(const NullPayload&) const = default;
};
struct StructPayload {
  bool operator==(const StructPayload&) const = default;
};
using ArrayPayload = std::vector<S7pScalar>;  // Array and AddressArray
using SparsePayload = std::vector<std::pair<std::uint32_t, S7pScalar>>;
using S7pPayload = std::variant<S7pScalar, NullPayload, ArrayPayload, SparsePayload, StructPayload>;

struct S7pValue {
  // The whole encoding as received (flags byte to last byte); none for values
  // built here.
  std::optional<Bytes> raw;
  S7pPayload payload = NullPayload{};
  EDataTypeFlags kind = EDataTypeFlags::None;
  EDataType type = EDataType::Null;

  bool operator==(const S7pValue&) const = default;
};

std::expected<S7pValue, S7pError> decode_value(S7pBuffer& in);
std::expected<S7pScalar, S7pError> decode_scalar(S7pBuffer& in, EDataType type);
// A received value goes back exactly as it came (its raw bytes).
void encode_value(Bytes& out, const S7pValue& value);
// Integers are cut to the type's width; types without a scalar form write nothing.
void encode_scalar(Bytes& out, EDataType type, const S7pScalar& scalar);

// Arrays and sparse arrays become JSON arrays (keys dropped), Null and Struct
// null, floats that are not finite null, Blob bytes an array of numbers.
core::JsonValue plus_value_to_value(const S7pValue& value);
core::JsonValue plus_scalar_to_value(const S7pScalar& scalar);

}  // namespace korvidane::io::siemens_plus
