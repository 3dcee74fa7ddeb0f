#pragma once
// The command bridge on standard input and output: one JSON object a line each way.
//
//   in   {"id": 7, "cmd": "get_registry", "args": {}}
//   out  {"id": 7, "ok": true, "result": …}   or   {"id": 7, "ok": false, "error": "text"}
//   out  {"event": "connection-state", "payload": …}
//   out  {"dialog": 3, "kind": "open"|"save", "title": …, "filters": […], "defaultName": …, "multiple": false}
//   in   {"dialog": 3, "paths": ["…"]}   or   {"dialog": 3, "paths": null} (cancelled)
//
// Every invocation gets exactly one answer. Inline commands run one after another
// in arrival order on one strand; task commands run on the runtime's threads and
// may answer out of order. End of input ends the program once every invocation
// has been answered; dialogs still open then count as cancelled.
//
// Nothing grows without bound when the front end falls behind: standard input
// is not read on while too many commands wait to run or too many lines wait
// for standard output, one writer thread writes every line, and while its
// queue is full adjacent "values" events are merged (latest value per
// variable) and a "connection-state" event replaces one of the same state that
// only "values" followed. A line longer than 64 MiB is refused.
//
// A command whose result can be large (a log's export, a query of all its
// entries) answers a writer instead of a text: the writer thread writes that
// answer line as the writer produces it, and the lines queued meanwhile wait
// behind it, so nothing lands inside it and no copy of the whole line is made.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/shell/shell.hpp"

namespace korvidane::host {

class CommandTable;

// Two "values" payloads (arrays of {"name", …} objects) as one: each variable
// once, at its first place, with its latest entry. Nothing when either is not
// such an array.
std::optional<std::string> merge_values_payloads(std::string_view older, std::string_view newer);
class HostContext;

class Bridge final : public Shell {
 public:
  // Reads from `in_fd` and writes bridge lines to `out_fd`.
  Bridge(int in_fd, int out_fd, unsigned runtime_threads = 4);
  ~Bridge() override;

  // Serves the bridge until the end of input; `context.shell` must point here.
  int serve(const CommandTable& table, HostContext& context);

  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  void emit_values(std::string& payload) override;
  boost::asio::awaitable<std::optional<std::vector<std::string>>> ask_paths(DialogRequest request) override;
  boost::asio::any_io_executor runtime() override;
  std::stop_token ending() const override;
  // Started on first use, stopped and joined when serving ends.
  ClientLoops* client_loops() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvidane::host
