#pragma once
// The Firmata driver's settings: each key and default, declared once for the
// settings descriptor, the reader and a new connection's settings.

#include <cstdint>

#include "core/setting.hpp"

namespace korvidane::io::firmata {

// The board's sampling interval in ms; 0 leaves the firmware's own. A 14-bit
// value on the wire, so the reader limits it to the same range.
inline constexpr core::Setting<std::int64_t> kSamplingIntervalMs{"samplingInterval", 0, 0, 16383};
inline constexpr core::Setting<bool> kUseSetDigitalPin{"useSetDigitalPin", false};

}  // namespace korvidane::io::firmata
