// Every reading of a log file on what a user may pick: the first byte picks a
// file name (and so the reading and the date taken from the name), the rest is
// the file's text, which like a loaded file's must be UTF-8. Every entry must
// write as JSON.
#include <cstdint>
#include <iterator>
#include <string_view>

#include "core/json.hpp"
#include "log/file_parser.hpp"
#include "log/log_entry.hpp"
#include "log/text_util.hpp"

using namespace korvidane::log;

namespace {

constexpr std::string_view kNames[] = {
    "svc.BL.SH.trend.xml",
    "Harth.Mirel.Venterix.BL.SH_2024_03_15.log",
    "Harth.Mirel.Quillmark.BL.SH.log",
    "a.BL.SH.b_c_d.log",
    "MirelDrv_2024-03-15.log",
    "K7Z_line_20240315.txt",
    "0f8fad5b-d9cb-469f-a165-70867728950e.log",
    "plant.log",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!is_valid_utf8(text)) return 0;
  for (const auto& entry : parse_log_text(name, text, 1)) (void)korvidane::core::write_compact(to_json(entry));
  return 0;
}
