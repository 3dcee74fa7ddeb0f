#pragma once
// The OPC DA driver's settings: each key and default, declared once for the
// settings descriptor, the reader and a new connection's settings object.

#include "core/setting.hpp"

namespace korvidane::io::opcda {

// A new connection names the simulated server; a connection that names no
// server, by CLSID or ProgID, is refused rather than given this one.
inline constexpr core::Setting<const char*> kProgId{"progId", "Korvidane.OpcDaSimServer.DA"};
inline constexpr core::Setting<const char*> kClsid{"clsid", ""};
inline constexpr core::Setting<const char*> kDomain{"domain", ""};
inline constexpr core::Setting<const char*> kUsername{"username", ""};
inline constexpr core::Setting<const char*> kPassword{"password", ""};
inline constexpr core::Setting<const char*> kAuthLevel{"authLevel", "PktIntegrity"};
inline constexpr core::Setting<int> kUpdateRateMs{"updateRateMs", 1000, 0, 600000};
inline constexpr core::Setting<int> kDeadbandPct{"deadbandPct", 0, 0, 100};

}  // namespace korvidane::io::opcda
