#pragma once
// Choosing the host's folders (DataDirs) at start-up and tidying them.

#include <expected>
#include <filesystem>
#include <string>

#include "plugin/data_dirs.hpp"

namespace korvidane::host {

// KORVIDANE_DATA_DIR when it holds valid UTF-8 (connection files then lie in it
// directly), else $XDG_DATA_HOME or $HOME/.local/share joined with "Korvidane".
// Fails with "no platform data_dir" when none of these is usable.
std::expected<DataDirs, std::string> choose_data_dirs();

// Start-up care of the folders: a key file ("secret.key" in the data folder)
// readable by others is set to mode 0600, and temporary files ("*.tmp") that an
// interrupted save left behind are removed; each with a line on standard error.
void tidy_data_dirs(const DataDirs& dirs);

// True when the bytes form valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace korvidane::host
