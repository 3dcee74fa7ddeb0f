#pragma once
// Small protocols for the splitter and poller tests: an S7-like one keyed by
// (area, block number) and a register one that aligns blocks to 2 bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/split.hpp"

namespace korvidane::core::test {

struct TVar {
  std::string nm;
  std::uint32_t bits = 8;
  std::string type = "UInt8";
  int area = 1;
  std::uint64_t offset = 0;
  std::uint8_t bit = 0;
  bool placed = true;
  std::string why_left_out;  // the driver could not address it

  std::string_view name() const { return nm; }
  std::string_view left_out() const { return why_left_out; }
  std::uint32_t size_in_bits() const { return bits; }
  std::string_view type_name() const { return type; }
};

using TKey = std::pair<int, int>;  // (area, block number)

struct TProtocol : VarProtocolBase {
  using Key = TKey;
  using Var = TVar;
  std::uint64_t span = 200;
  std::int64_t gap = 10;
  std::uint64_t write_span = 200;
  std::int64_t write_gap = 10;
  Endian endian = Endian::Big;

  std::optional<std::pair<Key, VarKey>> get_var(std::size_t i, const Var& v) const {
    if (!v.placed) return std::nullopt;
    return std::pair{Key{v.area, 0}, VarKey{i, v.offset, v.bit}};
  }
  ReqParam get_req_param(const Key&, bool write) const {
    return write ? ReqParam{write_span, write_gap} : ReqParam{span, gap};
  }
  Endian default_endian() const { return endian; }
};

// Registers: an odd start moves down a byte, then an odd length grows by one.
struct TRegProtocol : TProtocol {
  VarRequest<Key> align_request(VarRequest<Key> r) const {
    if (r.start % 2 == 1) {
      r.start -= 1;
      r.len += 1;
    }
    if (r.len % 2 == 1) r.len += 1;
    return r;
  }
};

inline TVar var(std::string name, std::uint64_t offset, std::uint32_t bits = 8, std::string type = "UInt8",
                std::uint8_t bit = 0, int area = 1) {
  TVar v;
  v.nm = std::move(name);
  v.offset = offset;
  v.bits = bits;
  v.type = std::move(type);
  v.bit = bit;
  v.area = area;
  return v;
}

}  // namespace korvidane::core::test

#include <expected>
#include <map>
#include <span>

#include "core/errors.hpp"

namespace korvidane::core::test {

// A controller memory for the poller tests: 256 bytes an area, reads and
// writes that can be made to fail or to return short, and a log of writes.
struct FakeMemory {
  std::map<int, std::vector<std::uint8_t>> areas;
  std::vector<std::pair<int, std::uint64_t>> fail_reads;  // (area, block start) that fail
  std::optional<std::size_t> short_read;                  // read only this many bytes
  bool fail_writes = false;
  struct Write {
    int area;
    std::uint64_t start;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Write&, const Write&) = default;
  };
  std::vector<Write> writes;

  std::vector<std::uint8_t>& area(int a) {
    auto& m = areas[a];
    if (m.empty()) m.assign(256, 0);
    return m;
  }

  std::expected<std::vector<std::uint8_t>, IoError> read(const VarRequest<TKey>& r) {
    for (auto& f : fail_reads) {
      if (f.first == r.key.first && f.second == r.start) return std::unexpected(IoError::other("no reply"));
    }
    auto& m = area(r.key.first);
    std::size_t len = short_read ? std::min<std::size_t>(*short_read, r.len) : r.len;
    return std::vector<std::uint8_t>(m.begin() + r.start, m.begin() + r.start + len);
  }

  std::expected<void, IoError> write(const VarRequest<TKey>& r, std::span<const std::uint8_t> image) {
    writes.push_back({r.key.first, r.start, {image.begin(), image.end()}});
    if (fail_writes) return std::unexpected(IoError::other("write refused"));
    auto& m = area(r.key.first);
    std::copy(image.begin(), image.end(), m.begin() + r.start);
    return {};
  }

  auto reader() {
    return [this](const VarRequest<TKey>& r) { return read(r); };
  }
  auto writer() {
    return [this](const VarRequest<TKey>& r, std::span<const std::uint8_t> image) { return write(r, image); };
  }
};

inline std::string label(const TKey& k) { return "A" + std::to_string(k.first); }

}  // namespace korvidane::core::test
