/*
 * Picks an import file and reads it in two separate steps, so a cancelled dialog (no path) stays
 * distinct from a failed read (an error text).
 */
#include "host/snapshot/import_file.hpp"

#include "core/regular_file.hpp"
#include "host/data_dir.hpp"
#include "host/shell/shell.hpp"
#include "host/store_files.hpp"

namespace korvidane::host {

boost::asio::awaitable<std::optional<std::string>> ask_json_file(HostContext& ctx, std::string title) {
  if (ctx.shell == nullptr) co_return std::nullopt;
  DialogRequest request;
  request.kind = DialogRequest::Kind::Open;
  request.title = std::move(title);
  request.filters = {DialogFilter{"JSON", {"json"}}};
  auto ask = ctx.shell->ask_paths(std::move(request));
  auto paths = co_await std::move(ask);
  // An empty list counts as cancelled too, which keeps front() valid below.
  if (!paths || paths->empty()) co_return std::nullopt;
  co_return paths->front();
}

std::expected<std::string, std::string> read_import_file(const std::string& path) {
  auto text = core::read_regular_file(path, kImportFileLimit);
  if (!text) return std::unexpected(file_error_text(text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  // Moved out of the result, since a copy could double up to 128 MiB.
  return std::move(*text);
}

}  // namespace korvidane::host
