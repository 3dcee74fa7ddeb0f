// connection_memory_decode: every decoder over a selection of raw bytes.

#include <fmt/format.h>

#include "core/decoder.hpp"
#include "core/decoder_rules.hpp"
#include "core/json.hpp"
#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "plugin/command_args.hpp"

namespace korvidane::host {

namespace {

// Runs the default decoders over a selection of bytes and lists a name and a display text for each
// one that yields a value. decode_rows_text cuts the input to the decoder's size, and value_text
// turns the typed result into a string, so that "value" has one JSON type in all rows.
std::string value_text(const core::DecodedValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return core::float_display_text(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, core::DecodedValue::ByteList>) {
          // Bytes become two-digit upper-case hex with single spaces between them: 10 and 255 give
          // "0A FF", an empty list gives "".
          std::string out;
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ' ';
            out += fmt::format("{:02X}", v[i]);
          }
          return out;
        } else {
          return fmt::format("{}", v);  // signed and unsigned integers
        }
      },
      value.value);
}

}  // namespace

std::string decode_rows_text(const std::vector<std::uint8_t>& bytes) {
  core::OrderedJson rows = core::OrderedJson::array();
  for (const auto& decoder : core::default_decoders()) {
    const std::uint32_t bits = decoder->size_in_bits();
    // Rounds bits up to whole bytes: 1 bit needs 1 byte, 12 bits need 2, 16 bits also 2.
    const std::size_t n = (static_cast<std::size_t>(bits) + 7) / 8;
    std::span<const std::uint8_t> input(bytes);
    // A size of 0 bits means no fixed size, and the decoder sees the whole selection. Others get
    // just their first n bytes, and are left out when the selection is shorter.
    if (bits > 0) {
      if (bytes.size() < n) continue;
      input = input.first(n);
    }
    auto value = decoder->decode(input);
    if (!value) continue;
    core::OrderedJson row;
    row["name"] = std::string(decoder->id());
    row["value"] = value_text(*value);
    rows.push_back(std::move(row));
  }
  return core::write_compact(rows);
}

void register_memory_decode_commands(CommandTable& table) {
  struct DecodeArgs {
    std::vector<std::uint8_t> bytes;
  };
  table.define(inline_command<DecodeArgs>(
      "connection_memory_decode", {arg::bytes("bytes", &DecodeArgs::bytes)},
      [](HostContext&, DecodeArgs a) -> CommandOutcome { return decode_rows_text(a.bytes); }));
}

}  // namespace korvidane::host
