#pragma once
// The Siemens S7 driver's settings: each key and default, declared once for
// the settings descriptor, the reader and a new connection's settings object.

#include <cstdint>

#include "core/setting.hpp"

namespace korvidane::io::siemens {

// ISO-on-TCP.
inline constexpr core::Setting<unsigned> kCommNetPort{core::kCommNetPortKey, 102u};
inline constexpr core::Setting<const char*> kCpuType{"cpuType", "S71500"};
inline constexpr core::Setting<unsigned> kRack{"rack", 0u, 0, 7};
inline constexpr core::Setting<unsigned> kSlot{"slot", 0u, 0, 31};
// Over raw Ethernet (H1): the TSAPs of both ends, as hex text.
inline constexpr core::Setting<const char*> kSourceTsap{"sourceTsap", "0100"};
inline constexpr core::Setting<const char*> kDestTsap{"destTsap", "0100"};
// Over raw Ethernet: how long a reply may take, and how often a request is sent again.
inline constexpr core::Setting<std::int64_t> kTimeoutMs{"timeoutMs", 2000};
inline constexpr core::Setting<std::int64_t> kRetries{"retries", 2};

}  // namespace korvidane::io::siemens
