// The Example session: requests and answer lines over the link.

#include "io/example/session.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "io/example/settings.hpp"

namespace korvidane::io::example {

// Names are copied in configuration order, and poll() returns its values in that same order. The
// config itself is not kept, so it need not outlive the constructor.
ExampleSession::ExampleSession(core::CommPtr comm, const core::SessionConfig& config)
    : comm_(std::move(comm)), request_word_(config.setting_str(kRequestWord.key, kRequestWord.default_value)) {
  for (const auto& v : config.variables) names_.push_back(v.name);
}

// Takes one line from pending_ if a whole one is there, and otherwise reads until one is. A single
// read may bring the end of one answer and the start of the next, so whatever follows the line end
// stays in pending_ for the next call.
boost::asio::awaitable<std::expected<std::string, core::IoError>> ExampleSession::read_line() {
  std::array<std::uint8_t, kMaxLine> chunk{};
  for (;;) {
    auto end = std::find(pending_.begin(), pending_.end(), std::uint8_t{'\n'});
    if (end != pending_.end()) {
      std::string line(pending_.begin(), end);
      pending_.erase(pending_.begin(), end + 1);
      co_return line;
    }
    // The line end counts towards the bound: 63 characters and '\n' still pass, while 64 bytes
    // without '\n' fail. The check also keeps room at 1 or more, so a read of 0 bytes below can
    // only mean a closed link, not an empty buffer.
    if (pending_.size() >= kMaxLine)
      co_return std::unexpected(core::IoError::protocol(fmt::format("answer longer than {} bytes", kMaxLine)));
    // Never more than what keeps a line within its bound.
    const std::size_t room = kMaxLine - pending_.size();
    auto n = co_await comm_->read(std::span(chunk.data(), room));
    if (!n) co_return std::unexpected(core::IoError(std::move(n.error())));
    if (*n == 0) co_return std::unexpected(core::IoError::closed("device closed the link"));
    pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Asks for one variable at a time and waits for its answer before the next request, as answers
// carry no name and are matched by order alone. Each name gets exactly one value, good or bad,
// whatever happens to the link.
boost::asio::awaitable<std::vector<core::PollValue>> ExampleSession::poll() {
  const auto started = std::chrono::steady_clock::now();
  std::vector<core::PollValue> out;
  out.reserve(names_.size());
  for (const auto& name : names_) {
    // Once ok_ is false nothing in the session sets it back, so the remaining names, and those of
    // later polls, are reported bad without touching the link.
    if (!ok_) {
      out.push_back(core::PollValue::bad(name, "link is down"));
      continue;
    }
    const std::string request = fmt::format("{} {}\n", request_word_, name);
    auto sent = co_await comm_->write(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    if (!sent) {
      ok_ = false;
      out.push_back(core::PollValue::bad(name, core::IoError(sent.error()).display()));
      continue;
    }
    auto line = co_await read_line();
    // A closed link, a read error and an overlong line all end the session, because the next bytes
    // could no longer be matched to a request.
    if (!line) {
      ok_ = false;
      out.push_back(core::PollValue::bad(name, line.error().display()));
      continue;
    }
    // A refusal concerns this variable only: ok_ stays true and the next name is still asked for.
    // The 4 is the length of "ERR ".
    if (line->starts_with("ERR ")) {
      out.push_back(core::PollValue::bad(name, line->substr(4)));
      continue;
    }
    std::int64_t value = 0;
    const char* first = line->data();
    const char* last = first + line->size();
    auto [at, ec] = std::from_chars(first, last, value);
    // The whole line must be the number, so "42 " or "42\r" fails on at != last, and a value
    // beyond 64 bits fails through ec.
    if (ec != std::errc() || at != last || line->empty()) {
      out.push_back(core::PollValue::bad(name, fmt::format("not an integer: \"{}\"", *line)));
      continue;
    }
    out.push_back(core::PollValue::good(name, value));
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  stats_.advance_read(took.count(), ok_);
  co_return out;
}

// An empty batch succeeds, so a caller with nothing to write sees no error. Anything else is
// refused as a whole without using the link, and ok_ is left alone.
boost::asio::awaitable<std::expected<void, core::IoError>> ExampleSession::write_pending(
    std::vector<core::WriteItem> items) {
  if (items.empty()) co_return std::expected<void, core::IoError>{};
  co_return std::unexpected(core::IoError::configuration("the Example device has no writable values"));
}

}  // namespace korvidane::io::example
