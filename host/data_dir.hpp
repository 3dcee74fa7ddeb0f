#pragma once
// Where the host keeps its files: the data folder, its connection folder and its
// runtime folder.

#include <expected>
#include <filesystem>
#include <string>

namespace korvidane::host {

struct DataDirs {
  std::filesystem::path data;         // the per-user data folder (key file, trust stores)
  std::filesystem::path connections;  // one JSON file per stored connection
  std::filesystem::path runtime;      // one JSON file per runtime namespace
};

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
