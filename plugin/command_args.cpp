// Reading a command's arguments by key, and the texts of their refusals.

#include "plugin/command_args.hpp"

#include <fmt/format.h>

namespace korvidane::host {

// Looks arguments up by key in the invocation's JSON, checks their JSON type, and gives back
// either the decoded value or a refusal text naming the command, the key and the value found. Most
// typed readers start from the same required-key lookup and stop at its error; the optional ones
// do their own lookup, because a missing key is no failure there. Repeated keys are handled apart
// from decoding: they are looked up by node address, so the check needs the very JSON tree that
// was parsed, not a copy of it.
std::string describe_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

using Duplicates = std::unordered_map<const nlohmann::json*, std::vector<std::string>>;

// The first key repeated in `value` or below it, depth first.
const std::string* first_repeated(const nlohmann::json& value, const Duplicates& duplicates) {
  // Scalars hold no keys. Arrays have none of their own either, but are still walked for the
  // objects inside them.
  if (!value.is_structured()) return nullptr;
  // A node's own repeats come before those of its children: for {"a":{"b":1,"b":2},"c":1,"c":2}
  // the answer is `c`, not `b`.
  if (auto it = duplicates.find(&value); it != duplicates.end() && !it->second.empty()) return &it->second.front();
  for (const auto& child : value) {
    if (const std::string* key = first_repeated(child, duplicates)) return key;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> repeated_key_reason(const nlohmann::json& value, const Duplicates& duplicates) {
  // With nothing recorded, the walk over the whole value is skipped, which matters for large
  // arguments.
  if (duplicates.empty()) return std::nullopt;
  if (const std::string* key = first_repeated(value, duplicates)) return fmt::format("duplicate field `{}`", *key);
  return std::nullopt;
}

std::optional<std::string> repeated_key_error(std::string_view command, const nlohmann::json& args,
                                              const Duplicates& duplicates) {
  if (duplicates.empty() || !args.is_object()) return std::nullopt;
  // nlohmann::json iterates an object sorted by key, so with repeats in several arguments the one
  // reported is the first by name, not the first sent. Only the arguments' values are searched; a
  // repeat among the argument names themselves is not reported here.
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (auto reason = repeated_key_reason(it.value(), duplicates)) return CommandArgs(command, args).invalid(it.key(), *reason);
  }
  return std::nullopt;
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return invalid_args_text(command_, key, reason);
}

// The pointer leads into the invocation's JSON and lives only as long as that does. A null counts
// as present, so a typed reader refuses it by type: "invalid type: null, expected a string".
std::expected<const nlohmann::json*, std::string> CommandArgs::value(std::string_view key) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) {
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", describe_value(**v))));
  }
  return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> CommandArgs::optional_text(std::string_view key) const {
  if (!args_.is_object()) return std::optional<std::string>{};
  auto it = args_.find(key);
  // Missing and null both give an empty optional, while an empty string is a present text and any
  // other type is still an error.
  if (it == args_.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", describe_value(*it))));
  }
  return std::optional<std::string>{it->get<std::string>()};
}

std::expected<std::uint64_t, std::string> CommandArgs::unsigned_int(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  const auto& j = **v;
  // Must be tested before the signed case: is_number_integer also holds for unsigned values, and
  // reading 18446744073709551615 as int64 would turn it into -1.
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer()) {
    auto n = j.get<std::int64_t>();
    // Reached by non-negative numbers stored as signed, as in JSON built from a signed int in
    // code.
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::unexpected(invalid(key, fmt::format("invalid value: {}, expected u64", describe_value(j))));
  }
  // Floats end here even when whole. So -5 is an "invalid value: integer `-5`", but 1.5 an
  // "invalid type: floating point `1.5`".
  return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected u64", describe_value(j))));
}

std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) {
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a boolean", describe_value(**v))));
  }
  return (*v)->get<bool>();
}

std::expected<double, std::string> CommandArgs::number(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  // Integers pass as well; beyond 2^53 the double may no longer hold them exactly.
  if (!(*v)->is_number()) {
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected f64", describe_value(**v))));
  }
  return (*v)->get<double>();
}

std::expected<nlohmann::json, std::string> CommandArgs::map(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_object()) return std::unexpected(invalid(key, "expected a map, got " + describe_value(**v)));
  // Hands out a copy of the object, so the caller may change or move it without touching the
  // invocation's JSON.
  return **v;
}

// Lets optional_record skip its decoder for a missing or null argument, which leaves the member at
// its default.
bool CommandArgs::present(std::string_view key) const {
  if (!args_.is_object()) return false;
  auto it = args_.find(key);
  return it != args_.end() && !it->is_null();
}

// Fails only on a missing key; a null is returned as a value.
std::expected<nlohmann::json, std::string> CommandArgs::any(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  return **v;
}

std::expected<std::vector<std::uint8_t>, std::string> CommandArgs::byte_list(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  const auto& j = **v;
  if (!j.is_array()) {
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a sequence", describe_value(j))));
  }
  std::vector<std::uint8_t> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    // An unsigned value above 255 also falls through to the signed test and fails there too: 256
    // is too large, and one beyond int64 reads as negative.
    bool in_range = (item.is_number_unsigned() && item.get<std::uint64_t>() <= 255) ||
                    (item.is_number_integer() && item.get<std::int64_t>() >= 0 && item.get<std::int64_t>() <= 255);
    if (!in_range) {
      // The first bad element refuses the whole list: [1, 256] gives "invalid value: integer
      // `256`, expected u8", and [1.5] gives "invalid type".
      const char* what = item.is_number_integer() ? "invalid value" : "invalid type";
      return std::unexpected(invalid(key, fmt::format("{}: {}, expected u8", what, describe_value(item))));
    }
    out.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
  }
  return out;
}

}  // namespace korvidane::host
