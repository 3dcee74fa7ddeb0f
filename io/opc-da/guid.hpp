#pragma once
// GUIDs in their wire form (data1..3 little-endian, data4 as stored) and their
// upper-case 8-4-4-4-12 text form, and the interface/transfer syntax ids.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/opc-da/error.hpp"

namespace korvidane::io::opcda {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  // Braces, hyphens and surrounding blanks are forgiven; 32 hex digits remain.
  static Result<Guid> parse(std::string_view text);
  // A literal known to be valid (the well-known interface ids).
  static Guid of(std::string_view text);
  static Result<Guid> read(std::span<const std::uint8_t> bytes);
  static Guid random();

  std::array<std::uint8_t, 16> to_wire() const;
  std::string to_string() const;
  bool is_zero() const { return *this == Guid{}; }

  bool operator==(const Guid&) const = default;
};

struct SyntaxId {
  Guid uuid;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;

  bool operator==(const SyntaxId&) const = default;
};

// NDR 2.0's transfer syntax, 8A885D04-1CEB-11C9-9FE8-08002B104860 v2.
SyntaxId ndr_transfer_syntax();

void append_guid(std::vector<std::uint8_t>& out, const Guid& g);
void append_syntax(std::vector<std::uint8_t>& out, const SyntaxId& s);

// Fills `out` from the operating system's secure random source.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace korvidane::io::opcda
