// The Mirel XML loaders on an export a user may pick: the first byte picks
// whether the file is one XML data set or a zip archive of them, the rest is
// the file. Both loaders then list machines, their points and the variables of
// every point, as the loader commands do.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "loaders/mirel-xml/loaders.hpp"

namespace asio = boost::asio;
using namespace korvidane;
using namespace korvidane::loaders::mirel;

namespace {

asio::awaitable<void> walk(core::Loader& loader) {
  auto machines = co_await loader.get_machines();
  if (!machines) co_return;
  std::size_t n = 0;
  for (const auto& machine : *machines) {
    if (++n > 4) break;
    auto points = co_await loader.get_points(machine);
    if (!points) continue;
    (void)co_await loader.get_variables(machine, *points);
  }
}

void load(const std::string& path) {
  MirelXmlModbusLoader modbus;
  MirelXmlSiemensLoader siemens;
  asio::io_context io;
  for (core::Loader* loader : {static_cast<core::Loader*>(&modbus), static_cast<core::Loader*>(&siemens)}) {
    if (!loader->set_file(path)) continue;
    asio::co_spawn(io, walk(*loader), [](std::exception_ptr e) {
      if (e) std::abort();  // the loaders answer errors, never throw
    });
  }
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string dir = [] {
    char pattern[] = "/tmp/kv-fuzz-mirel-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    return std::string(pattern);
  }();
  const std::string path = dir + ((data[0] & 1) ? "/export.xml" : "/export.zip");
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
  } else {
    std::abort();
  }
  load(path);
  std::remove(path.c_str());
  return 0;
}
