/*
 * Converts OLE variants between their NDR form and JSON values. Reading goes straight from the
 * stub to JSON. Writing takes two steps: json_to_variant picks a type and checks the range, then
 * write_variant lays out the bytes. A type the reader does not handle becomes a placeholder text
 * and its body is skipped by the announced size, so the values behind it can still be read. Both
 * directions align to 8 before a variant, which lets several follow one another in a stub.
 */
#include "io/opc-da/oaut.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace korvidane::io::opcda {

namespace {

// JSON has no form for NaN or infinity, so they become null.
core::JsonValue finite_or_null(double d) { return std::isfinite(d) ? core::JsonValue(d) : core::JsonValue(nullptr); }

// A JSON integer (or bool) as a signed 64-bit value; none for others.
std::optional<std::int64_t> json_integer(const core::JsonValue& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // The library also counts unsigned numbers as integers. They are excluded here because they need
  // the check below: 9223372036854775808 does not fit and gives none.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// The bounds are inclusive. Unsigned types are stored as an unsigned value; their callers pass lo
// = 0, so the cast cannot meet a negative number.
std::optional<OleVariant> in_range(std::uint16_t type, std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo || v > hi) return std::nullopt;
  if (type == vt::UI1 || type == vt::UI2 || type == vt::UI4 || type == vt::UI8)
    return OleVariant::make(type, static_cast<std::uint64_t>(v));
  return OleVariant::make(type, v);
}

}  // namespace

// The header takes 20 bytes: the size in 8-byte units, 12 bytes taken as a block, and the union
// discriminant. The body follows, aligned to its own type. A short stub is an error for the whole
// call, while an unsupported type is not.
Result<DecodedVariant> read_variant(NdrReader& r) {
  r.align(8);
  const std::size_t start = r.position();
  auto cl_size = r.read_u32();
  if (!cl_size) return std::unexpected(cl_size.error());
  auto head = r.take(12);  // rpcReserved, vt, three reserved words
  if (!head) return std::unexpected(head.error());
  // The type follows the 4 reserved bytes, low byte first.
  const std::uint16_t type = static_cast<std::uint16_t>((*head)[4] | ((*head)[5] << 8));
  auto disc = r.read_u32();
  if (!disc) return std::unexpected(disc.error());
  DecodedVariant out;
  auto unsupported = [&](std::uint16_t shown) -> Result<DecodedVariant> {
    out.value = fmt::format("<vt 0x{:04X}>", shown);
    // Skip the body by its own size so the values after it are read right.
    const std::size_t end = start + std::size_t{*cl_size} * 8;
    // The size counts from the start of the header: 5 units starting at offset 8 end at 48. The
    // skip is limited to what the stub still holds, and a size that ends before the current
    // position skips nothing.
    if (end > r.position()) {
      if (auto skipped = r.take(std::min(end - r.position(), r.remaining())); !skipped)
        return std::unexpected(skipped.error());
    }
    return out;
  };
  // Arrays and references are turned away before masking, so the placeholder shows their full
  // type.
  if (type & (vt::Array | vt::ByRef)) return unsupported(type);
  const std::uint16_t base = type & 0x0FFF;
  auto u32 = [&]() { return r.read_u32(); };
  switch (base) {
    case vt::Empty:
    case vt::Null: out.value = nullptr; return out;
    case vt::I1:
    case vt::UI1: {
      auto b = r.read_u8();
      if (!b) return std::unexpected(b.error());
      out.value = base == vt::I1 ? core::JsonValue(static_cast<std::int8_t>(*b)) : core::JsonValue(*b);
      return out;
    }
    case vt::I2:
    case vt::UI2:
    case vt::Bool: {
      auto v = r.read_u16();
      if (!v) return std::unexpected(v.error());
      // Any non-zero value reads as true, not just the 0xFFFF that write_variant sends.
      if (base == vt::Bool)
        out.value = *v != 0;
      else
        out.value = base == vt::I2 ? core::JsonValue(static_cast<std::int16_t>(*v)) : core::JsonValue(*v);
      return out;
    }
    case vt::I4:
    case vt::Int:
    case vt::UI4:
    case vt::UInt:
    case vt::Error:
    case vt::R4: {
      auto v = u32();
      if (!v) return std::unexpected(v.error());
      // The same four bytes are read as a float, a signed or an unsigned number. Error codes stay
      // unsigned.
      if (base == vt::R4)
        out.value = finite_or_null(std::bit_cast<float>(*v));
      else if (base == vt::I4 || base == vt::Int)
        out.value = static_cast<std::int32_t>(*v);
      else
        out.value = *v;
      return out;
    }
    case vt::I8:
    case vt::UI8:
    case vt::Cy:
    case vt::R8:
    case vt::Date: {
      auto v = r.read_u64();
      if (!v) return std::unexpected(v.error());
      // Currency is made signed before scaling, so -12345 reads as -1.2345. A date is passed on as
      // its raw floating-point number.
      if (base == vt::I8)
        out.value = static_cast<std::int64_t>(*v);
      else if (base == vt::UI8)
        out.value = *v;
      else if (base == vt::Cy)
        out.value = static_cast<double>(static_cast<std::int64_t>(*v)) / 10000.0;  // ten-thousandths
      else
        out.value = finite_or_null(std::bit_cast<double>(*v));
      return out;
    }
    case vt::Bstr: {
      auto ptr = u32();
      if (!ptr) return std::unexpected(ptr.error());
      // A null BSTR counts as an empty string, and no body follows it.
      if (*ptr == 0) {
        out.value = "";
        return out;
      }
      auto max = u32();
      auto bytes = u32();
      // The count is checked against the bytes left before it sizes the reserve below.
      auto n = r.read_count(2);
      if (!max || !bytes || !n) return std::unexpected(OpcDaError::decode("BSTR underrun"));
      std::u16string units;
      units.reserve(*n);
      for (std::uint32_t i = 0; i < *n; ++i) {
        auto unit = r.read_u16();
        if (!unit) return std::unexpected(unit.error());
        units.push_back(static_cast<char16_t>(*unit));
      }
      while (!units.empty() && units.back() == 0) units.pop_back();
      auto text = utf16_to_utf8(units);
      // Bad text affects only this item: its units have already been consumed, so the reader
      // stands at the right place for the next value.
      if (!text) {
        out.value = nullptr;
        out.item_error = text.error().display();
      } else {
        out.value = *text;
      }
      return out;
    }
    default: return unsupported(base);
  }
}

// Picks the type to send for an item whose own type is canonical. No result means the value does
// not fit: 300 or 1.5 for UI1, for example. Booleans count as 1 and 0 for the integer types.
std::optional<OleVariant> json_to_variant(const core::JsonValue& v, std::uint16_t canonical) {
  const std::uint16_t base = canonical & 0x0FFF;
  const auto integer = json_integer(v);
  switch (base) {
    case vt::I1: return integer ? in_range(vt::I1, *integer, -128, 127) : std::nullopt;
    case vt::UI1: return integer ? in_range(vt::UI1, *integer, 0, 255) : std::nullopt;
    case vt::I2: return integer ? in_range(vt::I2, *integer, -32768, 32767) : std::nullopt;
    case vt::UI2: return integer ? in_range(vt::UI2, *integer, 0, 65535) : std::nullopt;
    case vt::I4:
    case vt::Int:
      // Int is sent as I4, and UInt below as UI4, because write_variant has no body for the two
      // original types.
      return integer ? in_range(vt::I4, *integer, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max())
                     : std::nullopt;
    case vt::UI4:
    case vt::UInt: return integer ? in_range(vt::UI4, *integer, 0, 0xFFFFFFFFLL) : std::nullopt;
    case vt::I8: return integer ? std::optional(OleVariant::make(vt::I8, *integer)) : std::nullopt;
    case vt::UI8:
      return integer ? in_range(vt::UI8, *integer, 0, std::numeric_limits<std::int64_t>::max()) : std::nullopt;
    case vt::R4:
      if (!v.is_number()) return std::nullopt;
      // Going through float rounds the stored value to what will be sent: 0.1 is held as about
      // 0.100000001.
      return OleVariant::make(vt::R4, static_cast<double>(static_cast<float>(v.get<double>())));
    case vt::R8:
    case vt::Date:
      if (!v.is_number()) return std::nullopt;
      // Dates also leave as R8, the same 8-byte number.
      return OleVariant::make(vt::R8, v.get<double>());
    case vt::Bool:
      if (v.is_boolean()) return OleVariant::make(vt::Bool, v.get<bool>());
      if (v.is_number_unsigned()) return OleVariant::make(vt::Bool, v.get<std::uint64_t>() != 0);
      if (v.is_number_integer()) return OleVariant::make(vt::Bool, v.get<std::int64_t>() != 0);
      return std::nullopt;
    // Values other than strings are sent as their JSON text, so 42 becomes "42".
    case vt::Bstr: return OleVariant::make(vt::Bstr, v.is_string() ? v.get<std::string>() : v.dump());
    default: break;
  }
  // Types we do not write as themselves: the server converts from the nearest one.
  if (v.is_boolean()) return OleVariant::make(vt::Bool, v.get<bool>());
  if (v.is_number_integer()) {
    // An integer beyond the signed 64-bit range falls back to floating point.
    if (!integer) return OleVariant::make(vt::R8, v.get<double>());
    if (*integer >= std::numeric_limits<std::int32_t>::min() && *integer <= std::numeric_limits<std::int32_t>::max())
      return OleVariant::make(vt::I4, *integer);
    return OleVariant::make(vt::I8, *integer);  // never a truncated I4
  }
  if (v.is_number()) return OleVariant::make(vt::R8, v.get<double>());
  if (v.is_string()) return OleVariant::make(vt::Bstr, v.get<std::string>());
  // Null, arrays and objects end up here.
  return std::nullopt;
}

// The value must hold the alternative that belongs to its type, since std::get throws on a
// mismatch for text, floating-point and boolean values.
void write_variant(NdrWriter& w, const OleVariant& v) {
  w.align(8);
  std::uint32_t cl_size = 3;
  const std::uint16_t type =
      std::holds_alternative<OleVariant::Unsupported>(v.value) ? std::get<OleVariant::Unsupported>(v.value).vt : v.vt;
  std::u16string units;
  // A body of up to 4 bytes fits behind the 20-byte header in 3 units. An 8-byte body is aligned
  // to offset 24 and ends at 32, which makes 4.
  if (type == vt::I8 || type == vt::UI8 || type == vt::R8) cl_size = 4;
  if (type == vt::Bstr) {
    units = utf8_to_utf16(std::get<std::string>(v.value));
    // The 36 bytes are the header, the pointer and three counts. Two characters give 40 bytes, or
    // 5 units. The text is converted up front because this size precedes it.
    cl_size = static_cast<std::uint32_t>((36 + 2 * units.size() + 7) / 8);
  }
  w.write_u32(cl_size);
  w.write_u32(0);
  w.write_u16(type);
  w.write_u16(0);
  w.write_u16(0);
  w.write_u16(0);
  // The type appears again as the discriminant of the union.
  w.write_u32(type);
  auto as_i64 = [&]() -> std::int64_t {
    if (auto* i = std::get_if<std::int64_t>(&v.value)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&v.value)) return static_cast<std::int64_t>(*u);
    if (auto* b = std::get_if<bool>(&v.value)) return *b ? 1 : 0;
    return 0;
  };
  switch (type) {
    case vt::I1:
    case vt::UI1: w.write_u8(static_cast<std::uint8_t>(as_i64())); break;
    case vt::I2:
    case vt::UI2: w.write_u16(static_cast<std::uint16_t>(as_i64())); break;
    case vt::I4:
    case vt::UI4: w.write_u32(static_cast<std::uint32_t>(as_i64())); break;
    case vt::I8:
    case vt::UI8: w.write_u64(static_cast<std::uint64_t>(as_i64())); break;
    case vt::R4: w.write_u32(std::bit_cast<std::uint32_t>(static_cast<float>(std::get<double>(v.value)))); break;
    case vt::R8: w.write_u64(std::bit_cast<std::uint64_t>(std::get<double>(v.value))); break;
    // True is sent with all bits set, the OLE convention.
    case vt::Bool: w.write_u16(std::get<bool>(v.value) ? 0xFFFF : 0); break;
    case vt::Bstr: {
      w.write_ptr();
      const auto n = static_cast<std::uint32_t>(units.size());
      // The counts go out as units, bytes, units, the order read_variant expects. No terminator is
      // written or counted.
      w.write_u32(n);
      w.write_u32(2 * n);
      w.write_u32(n);
      for (char16_t u : units) w.write_u16(static_cast<std::uint16_t>(u));
      break;
    }
    default: break;
  }
}

}  // namespace korvidane::io::opcda
