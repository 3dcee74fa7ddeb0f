#pragma once
// The ADS driver's settings: each key and default, declared once for the
// settings descriptor, the reader and a new connection's settings object.

#include "core/setting.hpp"

namespace korvidane::io::ads {

inline constexpr core::Setting<const char*> kSourceAmsNetId{"sourceAmsNetId", ""};
inline constexpr core::Setting<const char*> kTargetAmsNetId{"targetAmsNetId", ""};
// "TwinCAT 2" or "TwinCAT 3": the target's AMS port when amsPortTarget is 0.
inline constexpr core::Setting<const char*> kTwincatVersion{"twincatVersion", "TwinCAT 2"};
inline constexpr core::Setting<unsigned> kAmsPortTarget{"amsPortTarget", 0u, 0, 65535};
inline constexpr core::Setting<unsigned> kAmsPortSource{"amsPortSource", 32905u, 0, 65535};

}  // namespace korvidane::io::ads
