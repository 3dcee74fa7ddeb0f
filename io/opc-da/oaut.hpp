#pragma once
// The OLE VARIANT subset the OPC DA client reads and writes (wireVARIANT in
// NDR), and the conversions between JSON values and variants.

#include <cstdint>
#include <string>
#include <variant>

#include "core/json.hpp"
#include "io/opc-da/ndr.hpp"

namespace korvidane::io::opcda {

namespace vt {
inline constexpr std::uint16_t Empty = 0, Null = 1, I2 = 2, I4 = 3, R4 = 4, R8 = 5, Cy = 6, Date = 7, Bstr = 8,
                               Error = 10, Bool = 11, Decimal = 14, I1 = 16, UI1 = 17, UI2 = 18, UI4 = 19, I8 = 20,
                               UI8 = 21, Int = 22, UInt = 23, Array = 0x2000, ByRef = 0x4000;
}

struct OleVariant {
  struct Unsupported {
    std::uint16_t vt = 0;
    bool operator==(const Unsupported&) const = default;
  };
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Null {
    bool operator==(const Null&) const = default;
  };
  // The variant's vt, and its value as the widest C++ type of its kind.
  std::uint16_t vt = vt::Empty;
  std::variant<Empty, Null, std::int64_t, std::uint64_t, double, bool, std::string, Unsupported> value;

  static OleVariant make(std::uint16_t type, decltype(value) v) { return {type, std::move(v)}; }
  bool operator==(const OleVariant&) const = default;
};

// One VARIANT body from the reader (aligned to 8 first). A value that cannot
// be shown (bad UTF-16) is returned as an item error text in `item_error`,
// with the reader left after the body; only a malformed stub fails.
struct DecodedVariant {
  core::JsonValue value;
  std::string item_error;
};
Result<DecodedVariant> read_variant(NdrReader& r);

// The JSON value as a variant of the item's canonical type; none when it does
// not convert (the caller reports "value … not convertible to VARTYPE …").
std::optional<OleVariant> json_to_variant(const core::JsonValue& value, std::uint16_t canonical_vt);
void write_variant(NdrWriter& w, const OleVariant& v);

}  // namespace korvidane::io::opcda
