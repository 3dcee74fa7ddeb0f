// save_connection_to_file and open_connection_from_file: a connection kept in a
// file the user picks in a save or open dialog.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>

#include "core/blocking_work.hpp"
#include "core/connection.hpp"
#include "core/regular_file.hpp"
#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "host/connection_files.hpp"
#include "host/connection_store.hpp"
#include "host/shell/shell.hpp"
#include "host/store_files.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

// The connection's name with the nine characters that file names cannot hold
// on every platform replaced by "_", followed by ".korvidane.json".
std::string connection_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|': c = '_'; break;
      default: break;
    }
  }
  return out + ".korvidane.json";
}

namespace {

std::vector<DialogFilter> connection_filters() { return {DialogFilter{"Korvidane Connection", {"json"}}}; }

// Creates or empties the file and writes the whole text in place. Only a regular
// file is written: a device is never opened, and the open does not block, so that a
// FIFO without a reader (there already, or swapped in) cannot hold the command.
std::expected<void, std::string> write_in_place(const std::string& path, std::string_view text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string("not a regular file"));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) return std::unexpected(errno == ENXIO ? std::string("not a regular file") : os_error_text(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      std::string err = w < 0 ? os_error_text(errno) : std::string("failed to write whole buffer");
      ::close(fd);
      return std::unexpected(err);
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

struct FileIdArgs {
  std::string id;
};

boost::asio::awaitable<CommandOutcome> save_connection_to_file(HostContext& ctx, FileIdArgs a) {
  auto c = ctx.connections->get(a.id);
  if (!c) co_return std::unexpected(c.error().to_string());
  DialogRequest request;
  request.kind = DialogRequest::Kind::Save;
  request.title = "Save connection";
  request.filters = connection_filters();
  request.default_name = connection_file_name(c->name);
  auto ask = ctx.shell->ask_paths(std::move(request));
  auto paths = co_await std::move(ask);
  if (!paths || paths->empty()) co_return std::string("false");
  // Writing to a path the user picked can block (a slow or network file system).
  auto save = core::run_blocking([&]() -> CommandOutcome {
    if (auto w = write_in_place(paths->front(), connection_user_document(*c)); !w) return std::unexpected(w.error());
    return std::string("true");
  });
  co_return co_await std::move(save);
}

boost::asio::awaitable<CommandOutcome> open_connection_from_file(HostContext& ctx, NoArgs) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::Open;
  request.title = "Open connection";
  request.filters = connection_filters();
  auto ask = ctx.shell->ask_paths(std::move(request));
  auto paths = co_await std::move(ask);
  if (!paths || paths->empty()) co_return std::string("null");
  // A file of up to the bound is read and parsed on a worker thread.
  auto open = core::run_blocking([&]() -> CommandOutcome {
    auto bytes = core::read_regular_file(paths->front(), kMaxConnectionFileBytes);
    if (!bytes) return std::unexpected(file_error_text(bytes.error()));
    auto imported = import_connection_file(*bytes);
    if (!imported) return std::unexpected(imported.error());
    auto stored = ctx.connections->add(std::move(*imported));
    if (!stored) return std::unexpected(stored.error().to_string());
    return core::serialize_connection(*stored);
  });
  co_return co_await std::move(open);
}

}  // namespace

void register_connection_file_commands(CommandTable& table) {
  table.define(
      task_command<FileIdArgs>("save_connection_to_file", {arg::text("id", &FileIdArgs::id)}, save_connection_to_file));
  table.define(task_command<NoArgs>("open_connection_from_file", {}, open_connection_from_file));
}

}  // namespace korvidane::host
