#pragma once
// NDR 1.0 little-endian stubs: a writer that aligns from the stub's first byte
// and hands out unique-pointer referent ids, and a bounds-checked reader.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/opc-da/error.hpp"
#include "io/opc-da/guid.hpp"

namespace korvidane::io::opcda {

class NdrWriter {
 public:
  void align(std::size_t n);
  void write_u8(std::uint8_t v) { buf_.push_back(v); }
  void write_u16(std::uint16_t v);
  void write_u32(std::uint32_t v);
  void write_u64(std::uint64_t v);
  void write_guid(const Guid& g);
  void write_bytes(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  // A non-null unique or full pointer: the next referent id.
  void write_ptr();
  void write_null() { write_u32(0); }
  // A [string] wchar_t* body: max count, offset 0, actual count, the UTF-16
  // units and a terminating 0 unit.
  void write_conformant_wstring(std::string_view utf8);

  std::vector<std::uint8_t>& bytes() { return buf_; }
  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }
  std::size_t size() const { return buf_.size(); }

 private:
  std::vector<std::uint8_t> buf_;
  std::uint32_t next_referent_ = 0x00020000;
};

class NdrReader {
 public:
  explicit NdrReader(std::span<const std::uint8_t> stub) : stub_(stub) {}

  void align(std::size_t n);
  Result<std::span<const std::uint8_t>> take(std::size_t n);
  Result<std::uint8_t> read_u8();
  Result<std::uint16_t> read_u16();
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  Result<Guid> read_guid();
  // A count from the wire that announces `unit`-byte elements: refused when more
  // elements than the rest of the stub can hold.
  Result<std::uint32_t> read_count(std::size_t unit);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return pos_ < stub_.size() ? stub_.size() - pos_ : 0; }

 private:
  std::span<const std::uint8_t> stub_;
  std::size_t pos_ = 0;
};

std::u16string utf8_to_utf16(std::string_view utf8);
// Strict UTF-16 decoding; a lone surrogate is "invalid utf-16: lone surrogate found".
Result<std::string> utf16_to_utf8(std::u16string_view units);

}  // namespace korvidane::io::opcda
