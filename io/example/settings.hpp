#pragma once
// The Example driver's settings: each key and default, declared once for the
// settings descriptor, the session and a new connection's settings object.

#include "core/setting.hpp"

namespace korvidane::io::example {

// The word a request starts with, before the variable's name.
inline constexpr core::Setting<const char*> kRequestWord{"requestWord", "READ"};

}  // namespace korvidane::io::example
