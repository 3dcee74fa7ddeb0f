#pragma once
// The file side of the snapshot and recording imports: the open dialog and a
// bounded read of the chosen file as UTF-8 text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "plugin/host_context.hpp"

namespace korvidane::host {

// The export of a full recording (1,000,000 items, RecordingBuffer::kItemLimit)
// takes about 106 MB; the bound leaves room for longer names and values. A file
// beyond it is refused from its size, before anything is read or allocated.
inline constexpr std::uint64_t kImportFileLimit = std::uint64_t{128} << 20;

// Asks for one JSON file with the open dialog; none when cancelled.
boost::asio::awaitable<std::optional<std::string>> ask_json_file(HostContext& ctx, std::string title);

// The whole file as text: the system's message when it cannot be read, a
// decoding text when it is not UTF-8, a size text beyond kImportFileLimit.
std::expected<std::string, std::string> read_import_file(const std::string& path);

}  // namespace korvidane::host
