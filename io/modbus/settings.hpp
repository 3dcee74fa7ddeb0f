#pragma once
// The Modbus driver's settings: each key and default, declared once for the
// settings descriptor, the reader and a new connection's settings object.

#include <cstdint>

#include "core/setting.hpp"

namespace korvidane::io::modbus {

inline constexpr core::Setting<bool> kOptimizeGaps{"optimizeGaps", true};
inline constexpr core::Setting<bool> kIgnoreSlaveId{"ignoreSlaveId", false};
// The form offers 1–256 requests in flight; the reader takes any count up to
// the 65536 transaction ids one batch can tell apart, for a settings file
// written by hand.
inline constexpr core::Setting<unsigned> kConcurrentRequests{"concurrentRequests", 8u, 1, 256};
inline constexpr std::uint64_t kConcurrentRequestsReadMax = 65536;

// Framing over a serial line: "Rtu", or "Ascii".
inline constexpr core::Setting<const char*> kCommSerialType{core::kCommSerialTypeKey, "Rtu"};
inline constexpr core::Setting<unsigned> kCommNetPort{core::kCommNetPortKey, 502u};
// Over UDP: how long a reply may take, and how often a request is sent again.
inline constexpr core::Setting<std::uint64_t> kTimeoutMs{"timeoutMs", 1000};
inline constexpr core::Setting<std::uint64_t> kRetries{"retries", 1};

}  // namespace korvidane::io::modbus
