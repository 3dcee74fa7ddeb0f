#pragma once
// Reading a command's arguments by key, with the dispatcher's error texts:
// "invalid args `<key>` for command `<command>`: <reason>", where a missing key
// gives the reason "command <command> missing required key <key>".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvidane::host {

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  // A JSON string.
  std::expected<std::string, std::string> text(std::string_view key) const;
  // A JSON string; a missing key or null is absent.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  // A non-negative JSON integer.
  std::expected<std::uint64_t, std::string> unsigned_int(std::string_view key) const;
  // A JSON boolean.
  std::expected<bool, std::string> boolean(std::string_view key) const;
  // Any JSON value, null included; the key must be present.
  std::expected<nlohmann::json, std::string> any(std::string_view key) const;
  // A JSON array of integers 0 to 255.
  std::expected<std::vector<std::uint8_t>, std::string> byte_list(std::string_view key) const;

  // The value under `key` for a record reader; the key must be present.
  std::expected<const nlohmann::json*, std::string> value(std::string_view key) const;

  // The invalid-args text for `key` with the decoder's reason.
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  std::string_view command_;
  const nlohmann::json& args_;
};

// The invalid-args text for the first argument (in `args`' key order) whose
// value repeats a key anywhere inside it, as the reader of its record would
// refuse it; none when no argument does. `duplicates` are those the parse of
// the invocation's text found, keyed by the nodes of that same parsed value.
std::optional<std::string> repeated_key_error(std::string_view command, const nlohmann::json& args,
                                              const std::unordered_map<const nlohmann::json*, std::vector<std::string>>&
                                                  duplicates);

// "integer `5`", "string \"x\"", "null", "sequence", "map" … for decoder reasons.
std::string describe_value(const nlohmann::json& value);

}  // namespace korvidane::host
