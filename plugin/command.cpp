// The streamed bodies' whole-text forms.

#include "plugin/command.hpp"

#include <nlohmann/json.hpp>

namespace korvidane::host {

// Finds an argument's raw JSON text by key among those handed over, and turns streamed bodies into
// ones that run their writer to the end and answer a single string. A body's own error is passed
// on before any writer runs.
std::optional<std::string_view> CommandInput::text(std::string_view key) const {
  if (texts_ == nullptr) return std::nullopt;
  for (const auto& [k, text] : texts_->texts)
    if (k == key) return text;
  return std::nullopt;
}

InlineCommand built_inline(StreamedInlineCommand body) {
  return [body = std::move(body)](HostContext& ctx, const CommandInput& args) -> CommandOutcome {
    auto writer = body(ctx, args);
    if (!writer) return std::unexpected(std::move(writer.error()));
    return written_text(*writer);
  };
}

TaskCommand built_task(StreamedTaskCommand body) {
  // The coroutine reaches `body` through this closure once it is resumed, so the command object
  // must outlive the running coroutine.
  return [body = std::move(body)](HostContext& ctx, nlohmann::json args) -> boost::asio::awaitable<CommandOutcome> {
    // Named first: g++ 12 mishandles non-trivial temporaries inside co_await.
    auto op = body(ctx, std::move(args));
    auto writer = co_await std::move(op);
    if (!writer) co_return std::unexpected(std::move(writer.error()));
    co_return written_text(*writer);
  };
}

}  // namespace korvidane::host
