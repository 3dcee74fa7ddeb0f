#pragma once
// What the host needs of its shell: events to the front end, open and save
// dialogs, and the asynchronous runtime.

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korvidane::host {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogRequest {
  enum class Kind { Open, Save };
  Kind kind = Kind::Open;
  std::string title;
  std::vector<DialogFilter> filters;
  std::optional<std::string> default_name;
  bool multiple = false;
};

class ClientLoops;

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event with a JSON payload (compact text) to the front end; fails
  // when the event name is not made of letters, digits, '-', '/', ':' and '_'.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;

  // Sends a "values" event whose payload the caller built in `payload`. A shell
  // may take the text and leave in its place another string whose storage it
  // is done with, so that a caller building one such payload a cycle reuses
  // the storage; the caller clears `payload` before the next use.
  virtual void emit_values(std::string& payload) { (void)emit("values", payload); }

  // Asks the user for paths; none when the dialog was cancelled. Blocks neither
  // the inline commands nor the runtime while it waits.
  virtual boost::asio::awaitable<std::optional<std::vector<std::string>>> ask_paths(DialogRequest request) = 0;

  // The runtime on which task commands, sessions and servers run.
  virtual boost::asio::any_io_executor runtime() = 0;

  // Requested once the front end is gone (the end of input): long work that
  // can give up early (a folder walk) does, so the program ends soon.
  virtual std::stop_token ending() const { return {}; }

  // The loops that serve accepted server clients; none when clients are to be
  // served on the runtime.
  virtual ClientLoops* client_loops() { return nullptr; }
};

// The event-name rule of the shell.
bool is_valid_event_name(std::string_view name) noexcept;

}  // namespace korvidane::host
