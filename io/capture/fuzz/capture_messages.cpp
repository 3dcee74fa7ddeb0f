// What a peer sends to a Capture session: the first byte picks the message
// layout, the framing and how the rest is cut into reads; the processor decodes
// the pieces, cuts messages, lays each out as cells and runs all nine grabbers,
// with a key mapping and variables on some of their keys.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "io/capture/session.hpp"
#include "io/capture/settings.hpp"
#include "tests/support/scripted_comm.hpp"

using namespace korvidane;
using namespace korvidane::io::capture;

namespace {

// Ten items for nine grabbers: GrabMultipleKeyValues comes twice, with a mapping prefix and row
// limits first and then with none of them set. all_settings checks for exactly 10 items, so a
// change to this list needs a change there.
constexpr const char* kGrid = R"json({"autoAccept": true, "items": [
  {"grabber": "GrabMultipleKeyValues", "useMapping": true, "mapPrefix": "m.", "linesSkip": 1, "linesTake": 5, "linesNth": 2},
  {"grabber": "GrabMultipleKeyValues"},
  {"grabber": "GrabSingleValue", "key": "v", "selections": [{"isEnabled": true, "part": "Value", "line": 1, "left": 1, "right": 3}]},
  {"grabber": "GrabSingleKeyValue", "selections": [{"isEnabled": true, "part": "Key", "line": 0, "left": 0, "right": 0},
                                                   {"isEnabled": true, "part": "Value", "line": 0, "left": 1, "right": 1}]},
  {"grabber": "GrabSingleParameter", "key": "p", "selections": [{"isEnabled": true, "part": "Constant", "line": 2, "left": 0, "right": 9}]},
  {"grabber": "GrabDateTime", "key": "when", "selections": [{"isEnabled": true, "part": "Value", "line": 0, "left": 0, "right": 1}]},
  {"grabber": "GrabTime", "key": "time", "selections": [{"isEnabled": true, "part": "Value", "line": 1, "left": 0, "right": 0}]},
  {"grabber": "GrabDate", "key": "date", "selections": [{"isEnabled": true, "part": "Value", "line": 0, "left": 0, "right": 0}]},
  {"grabber": "GrabSingleRegEx", "key": "t", "value": "T=(?P<value>[0-9.]+)"},
  {"grabber": "GrabParamRegEx", "key": "id", "value": "(?P<Value>\\w+)="}
]})json";

// Built on the first input and kept, so later inputs don't pay for parsing the settings again.
const std::vector<CaptureSettings>& all_settings() {
  static const std::vector<CaptureSettings> all = [] {
    std::vector<CaptureSettings> out;
    const auto grid = core::JsonValue::parse(kGrid);
    const char* ends[] = {"", "\\n---\\n", "END|;"};
    for (const auto& format : capture_format_names()) {
      // Three bits give eight variants per format. Flags 5, for instance, turns column names and
      // streaming on, splits at a comma or semicolon and takes ends[(5 >> 1) % 3], which is
      // ends[2].
      for (int flags = 0; flags < 8; ++flags) {
        core::JsonValue s = core::JsonValue::object();
        s["format"] = format;
        s["hasColumnNames"] = (flags & 1) != 0;
        s["stream"] = (flags & 2) == 0;
        s["endRegex"] = ends[(flags >> 1) % 3];
        s["splitRegex"] = (flags & 4) ? "[,;]\\s*" : ";";
        s["gridData"] = grid;
        s["keyMapping"] = core::JsonValue::parse(R"([{"key": "a", "value": "A"}, {"key": "m.b", "value": "B"}])");
        out.push_back(read_capture_settings(s));
        // An item or mapping lost while the settings are read would quietly leave grabbers unused,
        // so a wrong count stops the run at once.
        if (out.back().gridData.items.size() != 10 || out.back().keyMapping.size() != 2) std::abort();
      }
    }
    return out;
  }();
  return all;
}

std::vector<CaptureVariable> variables() { return {{"a", "A"}, {"b", "B"}, {"v", "v"}, {"t", "t"}, {"k", "key"}}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes steer the run: data[0] picks the settings, modulo their number, and data[1] steers
  // the cutting. An input of exactly two bytes is valid and leaves an empty payload.
  if (size < 2) return 0;
  const auto& settings = all_settings();
  // Local to the call, so the text it has buffered does not carry over into the next input.
  CaptureProcessor processor(settings[data[0] % settings.size()], variables(), 4096);
  for (const auto& piece : korvidane::fuzzing::cut(std::span(data + 2, size - 2), data[1])) processor.feed(piece);
  (void)processor.values();
  return 0;
}
