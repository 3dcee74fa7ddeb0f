#pragma once
// The Siemens S7 Plus driver's settings: each key and default, declared once
// for the settings descriptor and a new connection's settings object.

#include <cstdint>

#include "core/setting.hpp"

namespace korvidane::io::siemens_plus {

// ISO-on-TCP.
inline constexpr core::Setting<unsigned> kCommNetPort{core::kCommNetPortKey, 102u};
inline constexpr core::Setting<const char*> kPassword{"password", ""};

}  // namespace korvidane::io::siemens_plus
