#pragma once
// The CLX driver's settings: each key and default, declared once for the
// settings descriptor, the reader and a new connection's settings object.

#include "core/setting.hpp"

namespace korvidane::io::clx {

// The CIP route to the controller: backplane port 1, slot 0.
inline constexpr core::Setting<const char*> kRoutePath{"routePath", "1,0"};
// Connected messaging (a Forward Open) rather than unconnected requests.
inline constexpr core::Setting<bool> kConnected{"connected", true};
inline constexpr core::Setting<bool> kBatch{"batch", true};

}  // namespace korvidane::io::clx
