#pragma once
// The simulated controller's memory and the answers it gives to S7 jobs,
// shared by the byte-stream and the raw-Ethernet server loops.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "io/siemens/address.hpp"
#include "io/siemens/s7_pdu.hpp"

namespace korvidane::io::siemens {

// Per (DB, area) a byte image that grows as it is written; bytes never
// written read as 0. Counters and timers hold 2 bytes per element. Every area
// is capped, and so is the memory as a whole, so that clients cannot make the
// process grow without bound.
class S7ServerMemory {
 public:
  static constexpr std::uint64_t kAreaCap = std::uint64_t{1} << 17;
  static constexpr std::uint64_t kTotalCap = std::uint64_t{32} << 20;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Under lock(). None when the range reaches past the area cap.
  std::optional<Bytes> read(const S7Key& key, std::uint64_t offset, std::uint64_t len) const;
  // Under lock(). False (and nothing stored) past the area or total cap.
  bool write(const S7Key& key, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  bool write_bit(const S7Key& key, std::uint64_t bit_address, bool value);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::uint16_t, std::uint8_t>, Bytes> areas_;
  std::uint64_t total_ = 0;
};

// What one client's connection remembers between jobs.
struct S7ClientState {
  static constexpr std::uint16_t kMaxPdu = 960;
  std::uint16_t pdu_length = kMaxPdu;
};

// The answer to one request PDU, or none. Takes the memory lock for each item.
std::optional<S7Packet> s7_respond(const S7Packet& request, S7ServerMemory& memory, CpuType cpu, S7ClientState& client);

}  // namespace korvidane::io::siemens
