/*
 * Turns S7 Plus values from their wire form into S7pValue and back, and into JSON. decode_value
 * reads a flags byte and a type byte, then picks a layout: one scalar, a counted array, a list of
 * keyed elements ended by key 0, a null, or a structure that is only stepped over. Single values
 * and elements go through decode_scalar, and encode_scalar mirrors it type by type, so a change to
 * one wire form has to be made in both. A decoded value also keeps its own bytes, and encode_value
 * sends those back instead of encoding the payload again.
 */
#include "io/siemens-plus/value.hpp"

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/decoder_text.hpp"

namespace korvidane::io::siemens_plus {

namespace {

// Nested structures deeper than this are refused rather than recursed into.
constexpr int kMaxDepth = 64;

// Bool (0x01) to WString (0x15) without gaps: decode_scalar and encode_scalar have a case for each
// type in this range. A type added to the range needs a case in both.
bool is_scalar_type(std::uint8_t t) { return t >= 0x01 && t <= 0x15; }

// Declared ahead because structures and values call each other: a structure's member is itself a
// whole value, which may be a structure again.
std::expected<S7pValue, S7pError> decode_value_at(S7pBuffer& in, int depth);

// Moves the buffer past a structure without keeping its members. The walk is still needed, because
// the end of an unpacked structure is only found by decoding member after member, and the caller
// copies the bytes passed over into `raw`.
std::expected<void, S7pError> skip_struct(S7pBuffer& in, int depth) {
  auto id = in.get_u32_be();
  if (!id) return std::unexpected(id.error());
  // The ID alone decides the layout. 0x90000001 falls in the first range and is read as a packed
  // block with a byte count; an ID outside both ranges is followed by a member list.
  const bool packed = (*id >= 0x90000000u && *id <= 0x9FFFFFFFu) || (*id >= 0x02000000u && *id <= 0x02FFFFFFu);
  if (packed) {
    if (auto stamp = in.get_u64_be(); !stamp) return std::unexpected(stamp.error());
    auto flags = in.get_vlq_u32();
    if (!flags) return std::unexpected(flags.error());
    auto count = in.get_vlq_u32();
    if (!count) return std::unexpected(count.error());
    std::uint32_t n = *count;
    // With this flag set a second count follows, and it replaces the first. Both have to be read,
    // or the skip would start too early and cover the wrong length.
    if (*flags & 0x400) {
      auto again = in.get_vlq_u32();
      if (!again) return std::unexpected(again.error());
      n = *again;
    }
    return in.skip(n);
  }
  for (;;) {
    auto member = in.get_vlq_u32();
    if (!member) return std::unexpected(member.error());
    // Member ID 0 ends the list and has no value after it. An empty structure is therefore just
    // its ID and this zero.
    if (*member == 0) return {};
    // One level deeper for each nested structure, which is what lets the depth check stop the
    // recursion. The result is dropped; only the position it leaves behind counts.
    auto nested = decode_value_at(in, depth + 1);
    if (!nested) return std::unexpected(nested.error());
  }
}

std::expected<S7pValue, S7pError> decode_value_at(S7pBuffer& in, int depth) {
  // The outermost value has depth 0, so 64 levels below it are accepted and the 65th is refused.
  // This bounds the stack that received data can use up.
  if (depth > kMaxDepth) return std::unexpected(S7pError::protocol("value nesting too deep"));
  // Taken before the flags byte, so that `raw` later covers the whole encoding with both header
  // bytes.
  const std::size_t start = in.position();
  auto flags_byte = in.get_u8();
  if (!flags_byte) return std::unexpected(flags_byte.error());
  if (*flags_byte != 0x00 && *flags_byte != 0x10 && *flags_byte != 0x20 && *flags_byte != 0x40)
    return std::unexpected(S7pError::protocol(fmt::format("unknown EDataTypeFlags 0x{:02x}", *flags_byte)));
  auto type_byte = in.get_u8();
  if (!type_byte) return std::unexpected(type_byte.error());
  // 0x18 is the one gap in EDataType below 0x19, so the cast further down yields a declared
  // enumerator. Variant and S7String pass here but have no layout below and end in the
  // "unsupported PValue shape" error.
  if (*type_byte > 0x19 || *type_byte == 0x18)
    return std::unexpected(S7pError::protocol(fmt::format("unknown EDataType 0x{:02x}", *type_byte)));

  S7pValue value;
  value.kind = static_cast<EDataTypeFlags>(*flags_byte);
  value.type = static_cast<EDataType>(*type_byte);

  if (is_scalar_type(*type_byte)) {
    if (value.kind == EDataTypeFlags::None) {
      auto s = decode_scalar(in, value.type);
      if (!s) return std::unexpected(s.error());
      value.payload = std::move(*s);
    } else if (value.kind == EDataTypeFlags::Array || value.kind == EDataTypeFlags::AddressArray) {
      auto count = in.get_vlq_u32();
      if (!count) return std::unexpected(count.error());
      ArrayPayload items;
      // Every element takes at least one byte, so a count beyond the bytes
      // left cannot be honest; nothing is reserved on its word alone.
      if (*count > in.remaining()) return std::unexpected(S7pError::short_buffer(in.bytes().size()));
      items.reserve(*count);
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto s = decode_scalar(in, value.type);
        if (!s) return std::unexpected(s.error());
        items.push_back(std::move(*s));
      }
      value.payload = std::move(items);
    } else {
      // Only SparseArray is left here, as the flags were checked above. Its elements come as key
      // and scalar with no count in front; key 0 closes the list, so no element can carry that
      // key.
      SparsePayload items;
      for (;;) {
        auto key = in.get_vlq_u32();
        if (!key) return std::unexpected(key.error());
        if (*key == 0) break;
        auto s = decode_scalar(in, value.type);
        if (!s) return std::unexpected(s.error());
        items.emplace_back(*key, std::move(*s));
      }
      value.payload = std::move(items);
    }
  } else if (value.type == EDataType::Null && value.kind == EDataTypeFlags::None) {
    value.payload = NullPayload{};
  } else if (value.type == EDataType::Struct && value.kind == EDataTypeFlags::None) {
    if (auto s = skip_struct(in, depth); !s) return std::unexpected(s.error());
    // The payload records only that a structure was here. Its content survives solely in `raw`.
    value.payload = StructPayload{};
  } else {
    return std::unexpected(S7pError::protocol(fmt::format(
        "unsupported PValue shape: type {} flags {}", data_type_name(value.type), data_type_flags_name(value.kind))));
  }
  auto all = in.bytes();
  // Copies everything from the flags byte to the current position, so it has to come after the
  // payload is fully read. The value owns this copy and does not depend on the buffer afterwards.
  value.raw =
      Bytes(all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(in.position()));
  return value;
}

// For readers whose result type is itself a member of S7pScalar. Narrower integers are widened by
// hand in decode_scalar instead, because a 32-bit value would fit both the signed and the unsigned
// 64-bit member and the variant could not choose.
template <class T>
std::expected<S7pScalar, S7pError> lift(std::expected<T, S7pError> v) {
  if (!v) return std::unexpected(v.error());
  return S7pScalar(*v);
}

// Integer payload of a scalar as 64 bits, whichever variant carries it.
std::uint64_t bits_of(const S7pScalar& s) {
  if (auto* u = std::get_if<std::uint64_t>(&s)) return *u;
  // Keeps the two's complement pattern, so cutting it later gives the right negative number at any
  // width: -2 becomes 0xFFFFFFFFFFFFFFFE, and its low 16 bits are 0xFFFE, which is -2 as an Int.
  if (auto* i = std::get_if<std::int64_t>(&s)) return static_cast<std::uint64_t>(*i);
  if (auto* b = std::get_if<bool>(&s)) return *b ? 1 : 0;
  if (auto* f = std::get_if<float>(&s)) return static_cast<std::uint64_t>(static_cast<std::int64_t>(*f));
  if (auto* d = std::get_if<double>(&s)) return static_cast<std::uint64_t>(static_cast<std::int64_t>(*d));
  // Text and Blob bytes have no integer reading and count as 0.
  return 0;
}

double double_of(const S7pScalar& s) {
  if (auto* f = std::get_if<float>(&s)) return *f;
  if (auto* d = std::get_if<double>(&s)) return *d;
  if (auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<double>(*u);
  if (auto* i = std::get_if<std::int64_t>(&s)) return static_cast<double>(*i);
  return 0.0;
}

}  // namespace

std::string_view data_type_name(EDataType type) {
  switch (type) {
    case EDataType::Null: return "Null";
    case EDataType::Bool: return "Bool";
    case EDataType::USInt: return "USInt";
    case EDataType::UInt: return "UInt";
    case EDataType::UDInt: return "UDInt";
    case EDataType::ULInt: return "ULInt";
    case EDataType::SInt: return "SInt";
    case EDataType::Int: return "Int";
    case EDataType::DInt: return "DInt";
    case EDataType::LInt: return "LInt";
    case EDataType::Byte: return "Byte";
    case EDataType::Word: return "Word";
    case EDataType::DWord: return "DWord";
    case EDataType::LWord: return "LWord";
    case EDataType::Real: return "Real";
    case EDataType::LReal: return "LReal";
    case EDataType::Timestamp: return "Timestamp";
    case EDataType::Timespan: return "Timespan";
    case EDataType::Rid: return "Rid";
    case EDataType::Aid: return "Aid";
    case EDataType::Blob: return "Blob";
    case EDataType::WString: return "WString";
    case EDataType::Variant: return "Variant";
    case EDataType::Struct: return "Struct";
    case EDataType::S7String: return "S7String";
  }
  // Reached only by a number cast to the enum without being one of its values, such as 0x18.
  return "Unknown";
}

std::string_view data_type_flags_name(EDataTypeFlags flags) {
  switch (flags) {
    case EDataTypeFlags::None: return "None";
    case EDataTypeFlags::Array: return "Array";
    case EDataTypeFlags::AddressArray: return "AddressArray";
    case EDataTypeFlags::SparseArray: return "SparseArray";
  }
  return "Unknown";
}

// Nothing here rewinds the buffer: after an error, the bytes already read stay consumed.
std::expected<S7pValue, S7pError> decode_value(S7pBuffer& in) { return decode_value_at(in, 0); }

// Reads the bare scalar, with the flags and type bytes already taken by the caller. Types of the
// same width may differ on the wire: UDInt is variable-length while DWord is four fixed bytes, so
// their cases cannot be merged.
std::expected<S7pScalar, S7pError> decode_scalar(S7pBuffer& in, EDataType type) {
  switch (type) {
    case EDataType::Bool: {
      auto b = in.get_u8();
      if (!b) return std::unexpected(b.error());
      return S7pScalar(*b != 0);
    }
    case EDataType::USInt:
    case EDataType::Byte: {
      auto b = in.get_u8();
      if (!b) return std::unexpected(b.error());
      return S7pScalar(std::uint64_t{*b});
    }
    case EDataType::UInt:
    case EDataType::Word: {
      auto v = in.get_u16_be();
      if (!v) return std::unexpected(v.error());
      return S7pScalar(std::uint64_t{*v});
    }
    case EDataType::UDInt:
    case EDataType::Aid: {
      auto v = in.get_vlq_u32();
      if (!v) return std::unexpected(v.error());
      return S7pScalar(std::uint64_t{*v});
    }
    case EDataType::ULInt: return lift(in.get_vlq_u64());
    case EDataType::SInt: {
      auto b = in.get_u8();
      if (!b) return std::unexpected(b.error());
      // The cast to int8_t comes before the widening so that the sign is carried over: 0xFF
      // becomes -1, where widening the byte directly would give 255. Int does the same with 16
      // bits.
      return S7pScalar(std::int64_t{static_cast<std::int8_t>(*b)});
    }
    case EDataType::Int: {
      auto v = in.get_u16_be();
      if (!v) return std::unexpected(v.error());
      return S7pScalar(std::int64_t{static_cast<std::int16_t>(*v)});
    }
    case EDataType::DInt: {
      auto v = in.get_vlq_s32();
      if (!v) return std::unexpected(v.error());
      return S7pScalar(std::int64_t{*v});
    }
    case EDataType::LInt:
    case EDataType::Timespan: return lift(in.get_vlq_s64());
    case EDataType::DWord:
    case EDataType::Rid: {
      auto v = in.get_u32_be();
      if (!v) return std::unexpected(v.error());
      return S7pScalar(std::uint64_t{*v});
    }
    case EDataType::LWord:
    case EDataType::Timestamp: return lift(in.get_u64_be());
    case EDataType::Real: {
      auto v = in.get_u32_be();
      if (!v) return std::unexpected(v.error());
      // Reinterprets the bits rather than converting the number: 0x3F800000 becomes 1.0.
      return S7pScalar(std::bit_cast<float>(*v));
    }
    case EDataType::LReal: {
      auto v = in.get_u64_be();
      if (!v) return std::unexpected(v.error());
      return S7pScalar(std::bit_cast<double>(*v));
    }
    // The root comes first, then the length, then the bytes; encode_scalar writes the same order.
    case EDataType::Blob: {
      auto root = in.get_vlq_u32();
      if (!root) return std::unexpected(root.error());
      auto len = in.get_vlq_u32();
      if (!len) return std::unexpected(len.error());
      auto bytes = in.take(*len);
      if (!bytes) return std::unexpected(bytes.error());
      return S7pScalar(BlobBytes{Bytes(bytes->begin(), bytes->end()), *root});
    }
    case EDataType::WString: {
      // Counts bytes, not characters: a two-byte UTF-8 letter such as "é" has length 2.
      auto len = in.get_vlq_u32();
      if (!len) return std::unexpected(len.error());
      auto bytes = in.take(*len);
      if (!bytes) return std::unexpected(bytes.error());
      std::string text;
      core::append_utf8_lossy(text, *bytes);
      return S7pScalar(std::move(text));
    }
    default: break;
  }
  // Null, Variant, Struct and S7String end here when a caller asks for them directly;
  // decode_value_at filters them out beforehand.
  return std::unexpected(S7pError::protocol(fmt::format("non-scalar in parse_scalar: {}", data_type_name(type))));
}

void encode_value(Bytes& out, const S7pValue& value) {
  // The raw bytes win over the payload. Whoever changes the payload of a decoded value has to
  // reset `raw` as well, or the old value is sent.
  if (value.raw) {
    out.insert(out.end(), value.raw->begin(), value.raw->end());
    return;
  }
  out.push_back(static_cast<std::uint8_t>(value.kind));
  out.push_back(static_cast<std::uint8_t>(value.type));
  if (auto* s = std::get_if<S7pScalar>(&value.payload)) {
    encode_scalar(out, value.type, *s);
  } else if (auto* a = std::get_if<ArrayPayload>(&value.payload)) {
    put_vlq(out, static_cast<std::uint32_t>(a->size()));
    for (const auto& e : *a) encode_scalar(out, value.type, e);
  } else if (auto* sp = std::get_if<SparsePayload>(&value.payload)) {
    // Elements go out in the order they are stored, unsorted. Their keys must not be 0, which a
    // reader takes for the end of the list.
    for (const auto& [key, e] : *sp) {
      put_vlq(out, key);
      encode_scalar(out, value.type, e);
    }
    put_vlq(out, 0);
  }
}

void encode_scalar(Bytes& out, EDataType type, const S7pScalar& scalar) {
  const std::uint64_t bits = bits_of(scalar);
  switch (type) {
    case EDataType::Bool: out.push_back(bits != 0 ? 1 : 0); break;
    case EDataType::USInt:
    case EDataType::SInt:
    case EDataType::Byte: out.push_back(static_cast<std::uint8_t>(bits)); break;
    case EDataType::UInt:
    case EDataType::Int:
    case EDataType::Word: core::WireWriter(out).u16be(static_cast<std::uint16_t>(bits)); break;
    case EDataType::UDInt:
    case EDataType::Aid: put_vlq(out, static_cast<std::uint32_t>(bits)); break;
    // Passing through uint32_t keeps the low 32 bits and then reads them as signed: the pattern of
    // -2 is cut to 0xFFFFFFFE and becomes -2 again.
    case EDataType::DInt: put_vlq_s32(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(bits))); break;
    case EDataType::ULInt: put_vlq_u64(out, bits); break;
    case EDataType::LInt:
    case EDataType::Timespan: put_vlq_s64(out, static_cast<std::int64_t>(bits)); break;
    case EDataType::DWord:
    case EDataType::Rid: core::WireWriter(out).u32be(static_cast<std::uint32_t>(bits)); break;
    case EDataType::LWord:
    case EDataType::Timestamp: core::WireWriter(out).u64be(bits); break;
    case EDataType::Real:
      core::WireWriter(out).u32be(std::bit_cast<std::uint32_t>(static_cast<float>(double_of(scalar))));
      break;
    case EDataType::LReal: core::WireWriter(out).u64be(std::bit_cast<std::uint64_t>(double_of(scalar))); break;
    case EDataType::Blob: {
      const auto* blob = std::get_if<BlobBytes>(&scalar);
      // A scalar that is not a Blob is written as root 0 and length 0, so the field is still
      // complete and whatever follows it stays readable. WString does the same with length 0.
      put_vlq(out, blob ? blob->root : 0);
      put_vlq(out, blob ? static_cast<std::uint32_t>(blob->bytes.size()) : 0);
      if (blob) out.insert(out.end(), blob->bytes.begin(), blob->bytes.end());
      break;
    }
    case EDataType::WString: {
      const auto* text = std::get_if<std::string>(&scalar);
      put_vlq(out, text ? static_cast<std::uint32_t>(text->size()) : 0);
      if (text) out.insert(out.end(), text->begin(), text->end());
      break;
    }
    default: break;
  }
}

core::JsonValue plus_scalar_to_value(const S7pScalar& scalar) {
  return std::visit(
      [](const auto& v) -> core::JsonValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          // JSON has no form for NaN or the infinities.
          if (!std::isfinite(v)) return nullptr;
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, BlobBytes>) {
          core::JsonValue a = core::JsonValue::array();
          for (auto b : v.bytes) a.push_back(std::uint64_t{b});
          return a;
        } else {
          return core::JsonValue(v);
        }
      },
      scalar);
}

core::JsonValue plus_value_to_value(const S7pValue& value) {
  if (auto* s = std::get_if<S7pScalar>(&value.payload)) return plus_scalar_to_value(*s);
  if (auto* a = std::get_if<ArrayPayload>(&value.payload)) {
    core::JsonValue out = core::JsonValue::array();
    for (const auto& e : *a) out.push_back(plus_scalar_to_value(e));
    return out;
  }
  if (auto* sp = std::get_if<SparsePayload>(&value.payload)) {
    core::JsonValue out = core::JsonValue::array();
    // The position in the output is not the key: elements with keys 3 and 7 land at indexes 0 and
    // 1.
    for (const auto& [key, e] : *sp) out.push_back(plus_scalar_to_value(e));
    return out;
  }
  return nullptr;
}

}  // namespace korvidane::io::siemens_plus
