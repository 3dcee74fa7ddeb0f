// The korvidane executable: the host serving its command bridge on standard
// input and output.

#include <malloc.h>

#include <cstdio>

#include <CLI/CLI.hpp>

#include "host/host.hpp"
#include "plugin/modules.hpp"

int main(int argc, char** argv) {
  // Frames and bodies that clients send (a few MiB at most) are read into buffers
  // freed right after. With glibc's sliding threshold, the first such free makes
  // every later buffer of that size come from the arena of whichever server thread
  // read it, where freed memory mostly stays resident: a server fed large or
  // garbage frames grew by megabytes a minute. Above a fixed threshold, buffers
  // are mapped and given back to the system each time.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  CLI::App app{
      "Korvidane: a workbench for PLC commissioning and service.\n"
      "Serves the command bridge on standard input and output, one JSON object a line:\n"
      "  in   {\"id\": 1, \"cmd\": \"get_registry\", \"args\": {}}\n"
      "  out  {\"id\": 1, \"ok\": true, \"result\": ...}\n"
      "Data folder: $KORVIDANE_DATA_DIR, else $XDG_DATA_HOME/Korvidane or ~/.local/share/Korvidane.",
      "korvidane"};
  bool version = false;
  app.add_flag("--version", version, "print the version and exit");
  CLI11_PARSE(app, argc, argv);
  if (version) {
    std::printf("korvidane %s\n", KORVIDANE_VERSION);
    return 0;
  }
  return korvidane::host::run(korvidane::host::register_linked_modules);
}
