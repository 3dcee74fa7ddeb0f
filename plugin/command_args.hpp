#pragma once
// A command's arguments, declared once and decoded by the dispatcher before its
// body runs. Each command has a small struct of its arguments; its declaration
// names each argument's key, the member it fills and its decoder, in the order
// they are decoded (the first failing one is the one reported):
//
//   struct RenameArgs {
//     std::string id, name;
//   };
//   table.define(inline_command<RenameArgs>("rename_connection",
//                                           {arg::text("id", &RenameArgs::id), arg::text("name", &RenameArgs::name)},
//                                           [](HostContext& ctx, RenameArgs a) -> CommandOutcome { … }));
//
// The texts are the dispatcher's: "invalid args `<key>` for command
// `<command>`: <reason>", where a missing key gives the reason "command
// <command> missing required key <key>".

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/json_fwd.hpp"
#include "plugin/command.hpp"

namespace korvidane::host {

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const CommandInput& input) : command_(command), args_(input), input_(input) {}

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

  // Any JSON number, as a double.
  std::expected<double, std::string> number(std::string_view key) const;
  // A JSON object.
  std::expected<nlohmann::json, std::string> map(std::string_view key) const;

  // The value under `key` for a record reader; the key must be present.
  std::expected<const nlohmann::json*, std::string> value(std::string_view key) const;
  // Whether `key` is there and not null.
  bool present(std::string_view key) const;
  // The JSON text of the argument, when the bridge handed it over as text.
  std::optional<std::string_view> json_text(std::string_view key) const { return input_.text(key); }

  // The invalid-args text for `key` with the decoder's reason.
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  std::string_view command_;
  const nlohmann::json& args_;
  CommandInput input_;
};

// The invalid-args text for the first argument (in `args`' key order) whose
// value repeats a key anywhere inside it, as the reader of its record would
// refuse it; none when no argument does. `duplicates` are those the parse of
// the invocation's text found, keyed by the nodes of that same parsed value.
std::optional<std::string> repeated_key_error(std::string_view command, const nlohmann::json& args,
                                              const std::unordered_map<const nlohmann::json*, std::vector<std::string>>&
                                                  duplicates);
// The same reason for one argument's value: "duplicate field `<key>`" for its
// first repeated key, depth first; none when it repeats none.
std::optional<std::string> repeated_key_reason(const nlohmann::json& value,
                                               const std::unordered_map<const nlohmann::json*,
                                                                        std::vector<std::string>>& duplicates);

// "invalid args `<key>` for command `<command>`: <reason>"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// An argument handed over as text or as a value (arg::json_text).
struct JsonArg {
  std::optional<std::string_view> text;
  const nlohmann::json* value = nullptr;
};

// "integer `5`", "string \"x\"", "null", "sequence", "map" … for decoder reasons.
std::string describe_value(const nlohmann::json& value);

// One declared argument of a command whose arguments are an `Args`: what the
// reference lists, and the decoder that fills its member (the invalid-args text
// when it cannot).
template <class Args>
struct ArgField {
  CommandArg info;
  std::function<std::optional<std::string>(const CommandArgs&, Args&)> decode;
};

template <class Args>
using ArgFields = std::vector<ArgField<Args>>;

// The struct of a command that reads no arguments.
struct NoArgs {};

namespace arg {

namespace detail {

template <class T>
std::optional<std::string> put(std::expected<T, std::string> decoded, T& member) {
  if (!decoded) return std::move(decoded.error());
  member = std::move(*decoded);
  return std::nullopt;
}

// A record reader of core's: called with its read context where it takes one.
template <class Reader>
auto read_record(Reader& read, const nlohmann::json& value) {
  if constexpr (std::invocable<Reader&, const nlohmann::json&>) {
    return read(value);
  } else {
    return read(value, core::ReadContext{});
  }
}

}  // namespace detail

// A JSON string.
template <class Args>
ArgField<Args> text(std::string_view key, std::string Args::*member) {
  return {{key, "text"}, [key, member](const CommandArgs& a, Args& out) { return detail::put(a.text(key), out.*member); }};
}

// A JSON string; missing or null is absent.
template <class Args>
ArgField<Args> optional_text(std::string_view key, std::optional<std::string> Args::*member) {
  return {{key, "text", true},
          [key, member](const CommandArgs& a, Args& out) { return detail::put(a.optional_text(key), out.*member); }};
}

// A non-negative JSON integer.
template <class Args>
ArgField<Args> unsigned_int(std::string_view key, std::uint64_t Args::*member) {
  return {{key, "unsigned"},
          [key, member](const CommandArgs& a, Args& out) { return detail::put(a.unsigned_int(key), out.*member); }};
}

// A JSON boolean.
template <class Args>
ArgField<Args> boolean(std::string_view key, bool Args::*member) {
  return {{key, "bool"},
          [key, member](const CommandArgs& a, Args& out) { return detail::put(a.boolean(key), out.*member); }};
}

// A JSON array of integers 0 to 255.
template <class Args>
ArgField<Args> bytes(std::string_view key, std::vector<std::uint8_t> Args::*member) {
  return {{key, "list of bytes"},
          [key, member](const CommandArgs& a, Args& out) { return detail::put(a.byte_list(key), out.*member); }};
}

// Any JSON value, null included.
template <class Args>
ArgField<Args> any(std::string_view key, std::string_view type, nlohmann::json Args::*member) {
  return {{key, type}, [key, member](const CommandArgs& a, Args& out) { return detail::put(a.any(key), out.*member); }};
}

// Any JSON number, as a double.
template <class Args>
ArgField<Args> number(std::string_view key, double Args::*member) {
  return {{key, "number"},
          [key, member](const CommandArgs& a, Args& out) { return detail::put(a.number(key), out.*member); }};
}

// A JSON object, any members.
template <class Args>
ArgField<Args> map(std::string_view key, std::string_view type, nlohmann::json Args::*member) {
  return {{key, type}, [key, member](const CommandArgs& a, Args& out) { return detail::put(a.map(key), out.*member); }};
}

// A value read by a record reader (JsonResult<T>(const JsonValue&[, const
// ReadContext&])), its failure given with the reader's own text.
template <class Args, class T, class Reader>
ArgField<Args> record(std::string_view key, std::string_view type, T Args::*member, Reader read) {
  return {{key, type}, [key, member, read](const CommandArgs& a, Args& out) mutable -> std::optional<std::string> {
            auto value = a.value(key);
            if (!value) return std::move(value.error());
            auto decoded = detail::read_record(read, **value);
            if (!decoded) return a.invalid(key, decoded.error().message);
            out.*member = std::move(*decoded);
            return std::nullopt;
          }};
}

// An inline command's argument as the bridge hands it over: its JSON text
// when it is large enough to be read as a stream (CommandArg::from_text),
// else its parsed value; the body reads it, and both stay valid while it runs.
template <class Args>
ArgField<Args> json_text(std::string_view key, std::string_view type, JsonArg Args::*member) {
  ArgField<Args> field{{key, type}, [key, member](const CommandArgs& a, Args& out) -> std::optional<std::string> {
                         if (auto text = a.json_text(key)) {
                           out.*member = JsonArg{*text, nullptr};
                           return std::nullopt;
                         }
                         auto value = a.value(key);
                         if (!value) return std::move(value.error());
                         out.*member = JsonArg{std::nullopt, *value};
                         return std::nullopt;
                       }};
  field.info.from_text = true;
  return field;
}

// The same for an argument that may be missing or null, which leaves the member as it is.
template <class Args, class T, class Reader>
ArgField<Args> optional_record(std::string_view key, std::string_view type, T Args::*member, Reader read) {
  auto field = record(key, type, member, std::move(read));
  field.info.optional = true;
  field.decode = [key, decode = std::move(field.decode)](const CommandArgs& a, Args& out) -> std::optional<std::string> {
    if (!a.present(key)) return std::nullopt;
    return decode(a, out);
  };
  return field;
}

}  // namespace arg

// `args` decoded into an `Args`, field by field in their order; the first
// failure's text otherwise.
template <class Args>
std::expected<Args, std::string> decode_args(std::string_view command, const ArgFields<Args>& fields,
                                             const CommandInput& args) {
  const CommandArgs reader(command, args);
  Args out{};
  for (const auto& field : fields) {
    if (auto failed = field.decode(reader, out)) return std::unexpected(std::move(*failed));
  }
  return out;
}

namespace detail {

template <class Outcome>
boost::asio::awaitable<Outcome> failed_task(std::string error) {
  co_return std::unexpected(std::move(error));
}

template <class Args>
std::vector<CommandArg> arg_infos(const ArgFields<Args>& fields) {
  std::vector<CommandArg> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(f.info);
  return out;
}

template <class Args, class Body>
struct Declared {
  std::string name;
  ArgFields<Args> fields;
  Body body;
};

// The JSON body of a command: decodes the arguments, then runs `body` on them
// (the failure's text when they do not decode). A task's arguments are decoded
// when it is called, its body's coroutine then only made, not started. The
// declaration is shared, so that a copy of the body (one for each task the
// bridge starts) costs a count, not an allocation.
template <class Outcome, class Args, class Body>
auto decoding_body(std::string_view name, ArgFields<Args> fields, Body body) {
  auto d = std::make_shared<const Declared<Args, Body>>(std::string(name), std::move(fields), std::move(body));
  if constexpr (std::is_same_v<Outcome, CommandOutcome> || std::is_same_v<Outcome, StreamedOutcome>) {
    return [d](HostContext& ctx, const CommandInput& input) -> Outcome {
      auto decoded = decode_args(d->name, d->fields, input);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      return d->body(ctx, std::move(*decoded));
    };
  } else {
    using Result = typename Outcome::value_type;
    return [d](HostContext& ctx, nlohmann::json json) -> Outcome {
      auto decoded = decode_args(d->name, d->fields, json);
      if (!decoded) return failed_task<Result>(std::move(decoded.error()));
      return d->body(ctx, std::move(*decoded));
    };
  }
}

}  // namespace detail

// The declarations of a command of each kind. A body takes the host context and
// the decoded struct: an inline body answers at once (CommandOutcome, or
// StreamedOutcome for a streamed one); a task body is a coroutine that owns its
// struct (awaitable<CommandOutcome> or awaitable<StreamedOutcome>).
template <class Args, class Body>
ModuleCommand inline_command(std::string_view name, ArgFields<Args> fields, Body body) {
  ModuleCommand c{std::string(name), {}, {}};
  c.args = detail::arg_infos(fields);
  c.inline_body = detail::decoding_body<CommandOutcome>(name, std::move(fields), std::move(body));
  return c;
}

template <class Args, class Body>
ModuleCommand streamed_inline_command(std::string_view name, ArgFields<Args> fields, Body body) {
  ModuleCommand c{std::string(name), {}, {}};
  c.args = detail::arg_infos(fields);
  c.streamed_inline_body = detail::decoding_body<StreamedOutcome>(name, std::move(fields), std::move(body));
  c.inline_body = built_inline(c.streamed_inline_body);
  return c;
}

template <class Args, class Body>
ModuleCommand task_command(std::string_view name, ArgFields<Args> fields, Body body) {
  ModuleCommand c{std::string(name), {}, {}};
  c.args = detail::arg_infos(fields);
  c.task_body =
      detail::decoding_body<boost::asio::awaitable<CommandOutcome>>(name, std::move(fields), std::move(body));
  return c;
}

template <class Args, class Body>
ModuleCommand streamed_task_command(std::string_view name, ArgFields<Args> fields, Body body) {
  ModuleCommand c{std::string(name), {}, {}};
  c.args = detail::arg_infos(fields);
  c.streamed_body =
      detail::decoding_body<boost::asio::awaitable<StreamedOutcome>>(name, std::move(fields), std::move(body));
  c.task_body = built_task(c.streamed_body);
  return c;
}

}  // namespace korvidane::host
