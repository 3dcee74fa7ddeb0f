// The command bridge on what a front end may send: the input is standard input
// as a whole, served by a real bridge over pipes with one inline command, one
// task command and one that opens a file dialog. Every line it writes back must
// be one JSON object, and serving must end once input ends.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "host/command_table.hpp"
#include "host/shell/bridge.hpp"
#include "plugin/host_context.hpp"

using namespace korvidane::host;

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  }
  ~Pipe() {
    close(0);
    close(1);
  }
  void close(int end) {
    if (fds[end] >= 0) ::close(fds[end]);
    fds[end] = -1;
  }
};

const CommandTable& table() {
  static const CommandTable t = [] {
    CommandTable table;
    table.define_inline("get_registry",
                        [](HostContext&, const nlohmann::json& args) -> CommandOutcome { return args.dump(); });
    table.define_task("connect", [](HostContext&, nlohmann::json args) -> boost::asio::awaitable<CommandOutcome> {
      co_return std::unexpected(args.dump());
    });
    table.define_task("snapshot_import",
                      [](HostContext& ctx, nlohmann::json) -> boost::asio::awaitable<CommandOutcome> {
                        DialogRequest request;
                        request.title = "Import";
                        auto paths = co_await ctx.shell->ask_paths(std::move(request));
                        if (!paths) co_return std::unexpected(std::string("cancelled"));
                        co_return nlohmann::json(*paths).dump();
                      });
    return table;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Pipe in, out;
  std::string output;
  std::thread writer([&] {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
      ssize_t w = ::write(in.fds[1], rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    in.close(1);
  });
  std::thread reader([&] {
    char chunk[65536];
    for (;;) {
      ssize_t r = ::read(out.fds[0], chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      output.append(chunk, static_cast<std::size_t>(r));
    }
  });
  {
    Bridge bridge(in.fds[0], out.fds[1], 1);
    HostContext ctx;
    ctx.shell = &bridge;
    bridge.serve(table(), ctx);
  }
  writer.join();
  out.close(1);
  reader.join();

  std::string_view rest(output);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) std::abort();  // every line ends
    auto line = korvidane::core::parse_json(rest.substr(0, nl));
    if (!line || !line->is_object()) std::abort();
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
