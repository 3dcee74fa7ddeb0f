// The korvidane executable: the host serving its command bridge on standard
// input and output.

#include <cstdio>

#include <CLI/CLI.hpp>

#include "host/host.hpp"
#include "host/modules.hpp"

int main(int argc, char** argv) {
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
