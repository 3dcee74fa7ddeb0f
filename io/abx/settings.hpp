#pragma once
// The ABx driver's settings: each key and default, declared once for the
// settings descriptor, the reader and a new connection's settings object.

#include "core/setting.hpp"

namespace korvidane::io::abx {

// "Slc500", "MicroLogix" or "Plc5".
inline constexpr core::Setting<const char*> kPlcFamily{"plcFamily", "Slc500"};
// DF1 frames end in a CRC-16 rather than a block check (BCC).
inline constexpr core::Setting<bool> kDf1Crc{"df1Crc", false};
inline constexpr core::Setting<bool> kSwapWords{"swapWords", false};

}  // namespace korvidane::io::abx
