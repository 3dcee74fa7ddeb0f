/*
 * Converts GUIDs between text, fields and the 16 wire bytes, and supplies random bytes. Text has
 * the first three fields most significant byte first, the wire has them least significant first,
 * and data4 keeps its order in both. parse() and to_string() follow the text layout, read() and
 * to_wire() the wire layout, so raw bytes must not be carried from one pair to the other.
 */
#include "io/opc-da/guid.hpp"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

namespace korvidane::io::opcda {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Guid> Guid::parse(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  while (!t.empty() && t.front() == '{') t.remove_prefix(1);
  while (!t.empty() && t.back() == '}') t.remove_suffix(1);
  // Hyphens are dropped wherever they stand, so only the 32 digits count, not their grouping.
  std::string digits;
  for (char c : t)
    if (c != '-') digits.push_back(c);
  const auto bad = [&] { return std::unexpected(OpcDaError::decode(fmt::format("invalid GUID: {}", text))); };
  if (digits.size() != 32) return bad();
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return bad();
    b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  Guid g;
  // For text starting 000001A0, b starts 00 00 01 A0 and data1 becomes 0x000001A0, which to_wire()
  // sends as A0 01 00 00.
  g.data1 = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  g.data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  g.data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

// Bad text throws instead of returning an error; in a namespace-scope constant such as those in
// iid, that ends the program during startup.
Guid Guid::of(std::string_view text) {
  auto g = parse(text);
  if (!g) throw std::logic_error("bad GUID literal");
  return *g;
}

Result<Guid> Guid::read(std::span<const std::uint8_t> b) {
  if (b.size() < 16) return std::unexpected(OpcDaError::decode("short GUID"));
  Guid g;
  g.data1 = b[0] | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
  g.data2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
  g.data3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
  for (int i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

Guid Guid::random() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  // read() fails only below 16 bytes, so there is a value to dereference here.
  return *read(b);
}

std::array<std::uint8_t, 16> Guid::to_wire() const {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(data1 >> (8 * i));
  b[4] = static_cast<std::uint8_t>(data2);
  b[5] = static_cast<std::uint8_t>(data2 >> 8);
  b[6] = static_cast<std::uint8_t>(data3);
  b[7] = static_cast<std::uint8_t>(data3 >> 8);
  for (int i = 0; i < 8; ++i) b[8 + i] = data4[i];
  return b;
}

std::string Guid::to_string() const {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", data1, data2, data3,
                     data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
}

SyntaxId ndr_transfer_syntax() { return {Guid::of("8A885D04-1CEB-11C9-9FE8-08002B104860"), 2, 0}; }

void append_guid(std::vector<std::uint8_t>& out, const Guid& g) {
  const auto w = g.to_wire();
  out.insert(out.end(), w.begin(), w.end());
}

void append_syntax(std::vector<std::uint8_t>& out, const SyntaxId& s) {
  append_guid(out, s.uuid);
  // The major version takes the low 16 bits, so version 2.0 goes out as 02 00 00 00 after the
  // GUID.
  const std::uint32_t v = s.major | (std::uint32_t{s.minor} << 16);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at done until the span is full; other errors throw.
    const auto n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no secure random source");
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace korvidane::io::opcda
