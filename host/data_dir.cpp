#include "host/data_dir.hpp"

#include <cstdlib>

namespace korvidane::host {

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

namespace {

// An environment value that is set, non-empty and valid UTF-8.
const char* usable_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !is_valid_utf8(v)) return nullptr;
  return v;
}

}  // namespace

std::expected<DataDirs, std::string> choose_data_dirs() {
  if (const char* dir = usable_env("KORVIDANE_DATA_DIR")) {
    std::filesystem::path base(dir);
    return DataDirs{base, base, base / "runtime"};
  }
  std::filesystem::path user_data;
  // Relative XDG paths are invalid by the XDG rules and are ignored.
  if (const char* xdg = usable_env("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    user_data = xdg;
  } else if (const char* home = usable_env("HOME")) {
    user_data = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::unexpected(std::string("no platform data_dir"));
  }
  auto base = user_data / "Korvidane";
  return DataDirs{base, base / "connections", base / "runtime"};
}

}  // namespace korvidane::host
