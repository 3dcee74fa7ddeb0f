#pragma once
// File rules shared by the host's two stores: which file a key maps to, the
// atomic replace of a file, and the texts of store errors.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/regular_file.hpp"

namespace korvidane::host {

struct StoreError {
  enum class Kind : std::uint8_t { Io, Json };
  Kind kind = Kind::Io;
  std::string message;  // without the prefix

  static StoreError io(std::string msg) { return {Kind::Io, std::move(msg)}; }
  static StoreError json(std::string msg) { return {Kind::Json, std::move(msg)}; }
  // "io: …" or "json: …"
  std::string to_string() const;
};

// "<key>.json", or "__invalid__.json" when the key holds "/", "\", ".." or a NUL byte.
std::string store_file_name(std::string_view key);

// Writes `bytes` to `tmp`, flushes them to the disk, closes the file, moves it
// over `target` and flushes the folder, so the new name survives a power cut.
// The temporary file may remain after a failure.
std::expected<void, StoreError> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                             std::string_view bytes);
// The same with the bytes given as pieces, written in order without joining them.
std::expected<void, StoreError> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                             std::span<const std::string_view> pieces);

// Flushes the folder that holds `path` to the disk: a rename or a link into it
// is durable only then.
std::expected<void, StoreError> sync_folder_of(const std::filesystem::path& path);

// Reads a whole regular file of at most `max_bytes` bytes; fails when it cannot be
// read, is no regular file, is larger or is not valid UTF-8.
std::expected<std::string, StoreError> read_text_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The largest connection file and runtime file the stores read.
inline constexpr std::uint64_t kMaxConnectionFileBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxRuntimeFileBytes = 2ull << 30;
// The deepest nesting of arrays and objects the stores read in a file.
inline constexpr std::size_t kMaxStoredNesting = core::kMaxJsonDepth - 1;

// A store refuses to write what it could not read back; these are its reasons.
StoreError file_too_large(std::uint64_t max_bytes);
StoreError nested_too_deep(std::size_t nesting);

// The text of an errno value as the stores report it.
std::string os_error_text(int err);
// The text of a failed file read in the same form.
std::string file_error_text(const core::FileReadError& error);

// Milliseconds since 1970-01-01 UTC, 0 before that date.
std::uint64_t now_ms();

}  // namespace korvidane::host
