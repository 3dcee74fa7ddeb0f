#include "host/snapshot/import_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <sys/stat.h>

#include <fmt/format.h>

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
  if (!paths || paths->empty()) co_return std::nullopt;
  co_return paths->front();
}

std::expected<std::string, std::string> read_import_file(const std::string& path) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(::fileno(file.get()), &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  std::string text;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > kImportFileLimit)
      return std::unexpected(fmt::format("file is larger than {} bytes", kImportFileLimit));
    text.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    if (n > 0) {
      if (text.size() + n > kImportFileLimit)
        return std::unexpected(fmt::format("file is larger than {} bytes", kImportFileLimit));
      text.append(buffer, n);
    }
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) return std::unexpected(os_error_text(errno));
      break;
    }
  }
  if (!is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

}  // namespace korvidane::host
