#pragma once
// Small helpers the log tests share.
#include <optional>
#include <string>

namespace korvidane::log::test {

// An optional text, as the entries' optional fields hold it.
inline std::optional<std::string> s(const char* v) { return std::string(v); }

}  // namespace korvidane::log::test
