#pragma once
// A file replaced by a rename (or linked into place) is durable only once the
// folder that holds its name is flushed too.

#include <expected>
#include <filesystem>

namespace korvidane::core {

// Flushes the folder that holds `path` to the disk; the errno of a failure.
std::expected<void, int> sync_folder_of(const std::filesystem::path& path);

}  // namespace korvidane::core
