#include "host/shell/bridge.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/gate.hpp"
#include "core/json.hpp"
#include "host/command_table.hpp"
#include "host/json_layout.hpp"
#include "host/log_line.hpp"
#include "host/shell/client_loops.hpp"
#include "host/shell/line_error.hpp"
#include "plugin/command_args.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {

namespace asio = boost::asio;

bool is_valid_event_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

using Paths = std::optional<std::vector<std::string>>;
using DialogChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Paths)>;

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Bridge lines waiting for standard output before "values" events are merged
// and standard input is no longer read.
constexpr std::size_t kOutputBound = 1024;
// Commands read but not started before standard input is no longer read.
constexpr std::size_t kMaxWaitingCommands = 256;
// Lines handed to one write call at most (in bytes, give or take one line).
constexpr std::size_t kWriteBatchBytes = 1 << 20;
// A values line this long is written from its own text instead of a copy in the batch.
constexpr std::size_t kWrittenInPlaceBytes = 64 << 10;
constexpr std::string_view kValuesPrefix = R"({"event":"values","payload":)";
constexpr std::string_view kValuesSuffix = "}\n";
// A longer bridge line is refused instead of buffered.
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
// The line buffer keeps its room for the next line up to this size.
constexpr std::size_t kKeptLineBytes = std::size_t{1} << 20;

// An answer whose result is written as it is produced.
struct StreamedAnswer {
  std::string id;  // as JSON
  std::string command;
  AnswerWriter writer;
};

// One line for standard output: a whole line, the payload of a "values" event
// (kept apart so that it can be merged), or a streamed answer. `state` is the
// state a "connection-state" event reports: a later event of the same state
// supersedes it (a server's client count, say), one of another state does not.
struct OutLine {
  std::string text;
  bool values = false;
  std::shared_ptr<StreamedAnswer> streamed;
  std::string state;
};

// Folds every run of adjacent "values" events into one.
void compact_values(std::deque<OutLine>& queue) {
  std::deque<OutLine> out;
  for (auto& item : queue) {
    if (item.values && !out.empty() && out.back().values) {
      if (auto merged = merge_values_payloads(out.back().text, item.text)) {
        out.back().text = std::move(*merged);
        continue;
      }
    }
    out.push_back(std::move(item));
  }
  queue.swap(out);
}

// Where the arguments that an inline command reads from their text lie in its
// line, and the line with null in their place, which is all that is parsed.
struct TextArgSpans {
  std::string rest;
  std::vector<std::pair<std::string, ByteSpan>> spans;
};

// The line's layout is walked without building values: when it invokes an
// inline command that reads arguments from their text (CommandArg::from_text)
// and holds them, their places. Anything out of the plain case (a line that
// is no object, a key it repeats, a dialog answer) is parsed whole as before.
std::optional<TextArgSpans> text_arg_spans(const CommandTable& table, std::string_view line) {
  // Only a line that names such a command is walked: another long line (a
  // log's content) is not walked before its parse.
  const bool names_one = std::ranges::any_of(table.entries(), [line](const CommandEntry& e) {
    return std::ranges::any_of(e.args, [](const CommandArg& a) { return a.from_text; }) &&
           line.find(fmt::format("\"{}\"", e.name)) != std::string_view::npos;
  });
  if (!names_one) return std::nullopt;
  auto top = scan_value(line, 0);
  if (!top || !top->is_object) return std::nullopt;
  const MemberLayout* cmd = nullptr;
  const MemberLayout* args = nullptr;
  for (const auto& m : top->members) {
    const MemberLayout** slot = m.key == "cmd" ? &cmd : m.key == "args" ? &args : nullptr;
    if (m.key == "dialog") return std::nullopt;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return std::nullopt;
    *slot = &m;
  }
  if (cmd == nullptr || args == nullptr || line[args->value.begin] != '{') return std::nullopt;
  auto name = core::parse_json(line.substr(cmd->value.begin, cmd->value.size()));
  if (!name || !name->is_string()) return std::nullopt;
  const CommandEntry* entry = table.find(name->get_ref<const std::string&>());
  if (entry == nullptr || entry->mode != CommandMode::Inline) return std::nullopt;
  if (std::ranges::none_of(entry->args, [](const CommandArg& a) { return a.from_text; })) return std::nullopt;
  auto members = scan_value(line.substr(args->value.begin, args->value.size()), args->value.begin);
  if (!members) return std::nullopt;
  TextArgSpans out;
  for (const CommandArg& a : entry->args) {
    if (!a.from_text) continue;
    const MemberLayout* found = nullptr;
    for (const auto& m : members->members) {
      if (m.key != a.name) continue;
      if (found != nullptr) return std::nullopt;
      found = &m;
    }
    if (found != nullptr) out.spans.emplace_back(std::string(a.name), found->value);
  }
  if (out.spans.empty()) return std::nullopt;
  std::ranges::sort(out.spans, {}, [](const auto& s) { return s.second.begin; });
  std::size_t at = 0;
  for (const auto& [key, span] : out.spans) {
    out.rest.append(line.substr(at, span.begin - at));
    out.rest.append("null");
    at = span.end;
  }
  out.rest.append(line.substr(at));
  return out;
}

}  // namespace

std::optional<std::string> merge_values_payloads(std::string_view older, std::string_view newer) {
  auto a = nlohmann::ordered_json::parse(older, nullptr, false);
  auto b = nlohmann::ordered_json::parse(newer, nullptr, false);
  if (!a.is_array() || !b.is_array()) return std::nullopt;
  // First place of each variable, latest entry for it.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  std::unordered_map<std::string, std::size_t> at;
  for (auto* list : {&a, &b}) {
    for (auto& entry : *list) {
      auto name = entry.is_object() ? entry.find("name") : entry.end();
      if (!entry.is_object() || name == entry.end() || !name->is_string()) return std::nullopt;
      auto [it, fresh] = at.try_emplace(name->get<std::string>(), out.size());
      if (fresh)
        out.push_back(std::move(entry));
      else
        out[it->second] = std::move(entry);
    }
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct Bridge::Impl {
  int in_fd;
  int out_fd;
  unsigned threads;
  // Before the runtime: a client is accepted on the runtime into a loop, so an
  // accept still pending there holds a socket of a loop's until the runtime goes.
  // The clients' coroutines still go first (shut_down in the destructor).
  std::once_flag loops_once;
  std::unique_ptr<ClientLoops> loops;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::strand<asio::io_context::executor_type> inline_strand{io.get_executor()};

  // Output: one writer thread drains a bounded queue, so no runtime thread
  // ever blocks on standard output. The same lock guards the count of
  // commands waiting to run, which together with the queue's length decides
  // whether standard input is read on.
  std::mutex out_mutex;
  std::condition_variable out_cv;   // the writer: something to write, or closing
  std::condition_variable room_cv;  // the reader: room for more commands
  std::deque<OutLine> out_queue;
  bool out_closing = false;
  bool out_broken = false;
  std::size_t waiting_to_run = 0;
  // Texts of values lines already written, kept for the publisher to fill again.
  static constexpr std::size_t kSpareTexts = 2;
  static constexpr int kPipeBytes = 1 << 20;
  std::vector<std::string> spare_texts;
  std::thread writer;

  // Invocations not answered yet; closed at the end of input.
  core::Gate pending;

  std::mutex dialog_mutex;
  std::map<std::uint64_t, std::shared_ptr<DialogChannel>> dialogs;
  std::uint64_t next_dialog = 1;
  bool input_ended = false;
  std::stop_source ending;

  Impl(int in, int out, unsigned n) : in_fd(in), out_fd(out), threads(n == 0 ? 1 : n) {
    // A pipe of the default 64 KiB takes a large session's values line in
    // many writes, each waking the reader and waiting for it: a pipe of 1 MiB
    // takes most in one. Refused (not a pipe, or above the system's limit):
    // the pipe stays as it is.
    (void)::fcntl(out_fd, F_SETPIPE_SZ, kPipeBytes);
    writer = std::thread([this] { write_loop(); });
  }
  ~Impl() {
    close_output();
    if (loops) loops->shut_down();
  }

  void enqueue(OutLine item) {
    std::lock_guard lock(out_mutex);
    enqueue_locked(std::move(item));
  }

  // Queues a values payload and leaves in its place a spare text the writer is
  // done with (or an empty string), so the publisher's storage goes round.
  void enqueue_values(std::string& payload) {
    std::lock_guard lock(out_mutex);
    std::string spare;
    if (!spare_texts.empty()) {
      spare = std::move(spare_texts.back());
      spare_texts.pop_back();
    }
    enqueue_locked(OutLine{std::move(payload), true});
    payload = std::move(spare);
  }

  void enqueue_locked(OutLine item) {
    if (out_broken || out_closing) return;
    if (!item.state.empty() && out_queue.size() >= kOutputBound) {
      // Full: an event of the same connection state that only values lines
      // followed is superseded by this one, so clients coming and going at a
      // server while nobody reads leave one line queued, not one each.
      for (auto it = out_queue.end(); it != out_queue.begin();) {
        --it;
        if (it->state == item.state) {
          // The values lines on either side of it become one.
          auto next = out_queue.erase(it);
          if (next != out_queue.begin() && next != out_queue.end() && next->values && std::prev(next)->values) {
            if (auto merged = merge_values_payloads(std::prev(next)->text, next->text)) {
              std::prev(next)->text = std::move(*merged);
              out_queue.erase(next);
            }
          }
          break;
        }
        if (!it->values) break;
      }
    }
    if (item.values && out_queue.size() >= kOutputBound) {
      // Full: a cycle's values are folded into the values queued before it;
      // everything else keeps its place and order.
      if (!out_queue.back().values) compact_values(out_queue);
      if (out_queue.back().values) {
        if (auto merged = merge_values_payloads(out_queue.back().text, item.text)) {
          out_queue.back().text = std::move(*merged);
          return;
        }
      }
    }
    out_queue.push_back(std::move(item));
    out_cv.notify_one();
  }

  void write_line(std::string line) { enqueue(OutLine{std::move(line), false}); }

  void write_loop() {
    std::string batch;
    std::unique_lock lock(out_mutex);
    for (;;) {
      out_cv.wait(lock, [&] { return !out_queue.empty() || out_closing; });
      if (out_queue.empty()) return;
      batch.clear();
      std::optional<OutLine> large;
      std::shared_ptr<StreamedAnswer> streamed;
      while (!out_queue.empty() && batch.size() < kWriteBatchBytes) {
        OutLine& front = out_queue.front();
        if (front.streamed) {
          // Written after the batch before it; what is queued meanwhile waits its turn,
          // so no other line lands inside the answer.
          streamed = std::move(front.streamed);
          out_queue.pop_front();
          break;
        }
        if (front.values && front.text.size() >= kWrittenInPlaceBytes) {
          // Written from its own text after the batch before it, not copied into the batch.
          large = std::move(front);
          out_queue.pop_front();
          break;
        }
        append_line(batch, front);
        if (front.values) keep_spare(front.text);
        out_queue.pop_front();
      }
      room_cv.notify_all();
      lock.unlock();
      bool ok;
      if (large) {
        const std::string_view parts[] = {batch, kValuesPrefix, large->text, kValuesSuffix};
        ok = write_all(parts);
      } else {
        ok = write_all(batch);
      }
      if (ok && streamed) ok = write_streamed(*streamed);
      streamed.reset();
      lock.lock();
      if (large) keep_spare(large->text);
      if (!ok) {
        // Nobody reads any more: what is left and what comes is dropped.
        out_broken = true;
        out_queue.clear();
        room_cv.notify_all();
      }
    }
  }

  // Writes a streamed answer's line as its writer produces it; false when the
  // output failed.
  bool write_streamed(const StreamedAnswer& answer) const {
    struct Sink final : AnswerSink {
      Sink(const Impl& impl, const StreamedAnswer& answer) : impl(impl), answer(answer) {}
      bool put(std::string_view text) override {
        if (!ok) return false;
        if (!started) {
          // The line starts with the first piece, so that a writer failing before
          // it still gets an error answer.
          started = true;
          ok = impl.write_all(fmt::format(R"({{"id":{},"ok":true,"result":)", answer.id));
        }
        ok = ok && impl.write_all(text);
        return ok;
      }
      const Impl& impl;
      const StreamedAnswer& answer;
      bool started = false;
      bool ok = true;
    } sink(*this, answer);
    bool broke_off = false;
    try {
      answer.writer(sink);
    } catch (const std::exception& e) {
      if (!sink.started) {
        return write_all(
            fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}\n", answer.id,
                        dump(nlohmann::json(fmt::format("command {} failed: {}", answer.command, e.what())))));
      }
      // Half a result cannot be taken back: the line is ended so that the lines
      // after it still read.
      log_line(fmt::format("bridge: the answer of {} broke off: {}", answer.command, e.what()));
      broke_off = true;
    }
    if (!sink.ok) return false;
    if (!sink.started && !sink.put("null")) return false;
    return write_all(broke_off ? std::string_view("\n") : std::string_view("}\n"));
  }

  // A values line's text, written out, kept for the publisher (under out_mutex).
  void keep_spare(std::string& text) {
    if (spare_texts.size() >= kSpareTexts) return;
    text.clear();
    spare_texts.push_back(std::move(text));
  }

  static void append_line(std::string& out, const OutLine& item) {
    if (item.values) {
      out += kValuesPrefix;
      out += item.text;
      out += kValuesSuffix;
    } else {
      out += item.text;
      out += '\n';
    }
  }

  // The parts one after another, with as few system calls as the pipe allows.
  bool write_all(std::span<const std::string_view> parts) const {
    std::array<iovec, 4> vec{};
    std::size_t first = 0;  // the first part not written in full
    std::size_t done = 0;   // bytes of parts[first] written
    while (first < parts.size()) {
      std::size_t n = 0;
      for (std::size_t i = first; i < parts.size() && n < vec.size(); ++i) {
        const std::size_t skip = i == first ? done : 0;
        vec[n++] = iovec{const_cast<char*>(parts[i].data() + skip), parts[i].size() - skip};
      }
      ssize_t w = ::writev(out_fd, vec.data(), static_cast<int>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 || (w == 0 && parts[first].size() > done)) return false;
      auto left = static_cast<std::size_t>(w);
      while (first < parts.size() && left >= parts[first].size() - done) {
        left -= parts[first].size() - done;
        done = 0;
        ++first;
      }
      done += left;
    }
    return true;
  }

  bool write_all(std::string_view data) const {
    while (!data.empty()) {
      ssize_t w = ::write(out_fd, data.data(), data.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  // Writes out what is queued and ends the writer.
  void close_output() {
    {
      std::lock_guard lock(out_mutex);
      out_closing = true;
      out_cv.notify_all();
    }
    if (writer.joinable()) writer.join();
  }

  // The reader waits here before it hands on another line.
  void wait_for_room() {
    std::unique_lock lock(out_mutex);
    room_cv.wait(
        lock, [&] { return waiting_to_run < kMaxWaitingCommands && (out_queue.size() < kOutputBound || out_broken); });
  }
  void command_queued() {
    std::lock_guard lock(out_mutex);
    ++waiting_to_run;
  }
  void command_started() {
    std::lock_guard lock(out_mutex);
    --waiting_to_run;
    room_cv.notify_all();
  }

  void answer(const nlohmann::json& id, const CommandOutcome& outcome) {
    if (outcome) {
      write_line(fmt::format("{{\"id\":{},\"ok\":true,\"result\":{}}}", dump(id), *outcome));
    } else {
      write_line(
          fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}", dump(id), dump(nlohmann::json(outcome.error()))));
    }
  }

  void answer_streamed(const nlohmann::json& id, std::string_view command, const StreamedOutcome& outcome) {
    if (!outcome) {
      answer(id, std::unexpected(outcome.error()));
      return;
    }
    enqueue(
        OutLine{{}, false, std::make_shared<StreamedAnswer>(StreamedAnswer{dump(id), std::string(command), *outcome})});
  }

  // Input is read up to its end before the gate closes, so no invocation is refused.
  void begin_invocation() { pending.enter(); }
  void end_invocation() { pending.leave(); }

  void handle_dialog_answer(const nlohmann::json& line) {
    const auto& id_value = line["dialog"];
    if (!id_value.is_number_unsigned() && !id_value.is_number_integer()) {
      log_line("bridge: a dialog answer without a numeric dialog id was ignored");
      return;
    }
    std::uint64_t id = id_value.get<std::uint64_t>();
    Paths paths;
    auto it = line.find("paths");
    if (it != line.end() && it->is_array()) {
      std::vector<std::string> list;
      for (const auto& p : *it) {
        if (!p.is_string()) {
          log_line(fmt::format("bridge: dialog {} answered with a path that is not a string; taken as cancelled", id));
          list.clear();
          break;
        }
        list.push_back(p.get<std::string>());
      }
      if (!list.empty()) paths = std::move(list);
    }
    std::shared_ptr<DialogChannel> channel;
    {
      std::lock_guard lock(dialog_mutex);
      auto d = dialogs.find(id);
      if (d == dialogs.end()) {
        log_line(fmt::format("bridge: answer to unknown dialog {} ignored", id));
        return;
      }
      channel = d->second;
      dialogs.erase(d);
    }
    channel->try_send(boost::system::error_code{}, std::move(paths));
  }

  void cancel_open_dialogs() {
    std::map<std::uint64_t, std::shared_ptr<DialogChannel>> open;
    {
      std::lock_guard lock(dialog_mutex);
      input_ended = true;
      open.swap(dialogs);
    }
    for (auto& [id, channel] : open) channel->try_send(boost::system::error_code{}, Paths{});
  }

  void dispatch(const CommandTable& table, HostContext& ctx, nlohmann::json id, std::string cmd, nlohmann::json args,
                const std::shared_ptr<const ArgTexts>& texts) {
    command_started();
    const CommandEntry* entry = table.find(cmd);
    if (entry == nullptr) {
      finish(id, cmd, CommandOutcome(std::unexpected(fmt::format("Command {} not found", cmd))));
      return;
    }
    // A body that can stream its answer is run as such.
    auto run_body = [&](const auto& body) { run(body, ctx, std::move(id), std::move(cmd), std::move(args), texts.get()); };
    if (entry->mode == CommandMode::Inline) {
      entry->streamed_inline_body ? run_body(entry->streamed_inline_body) : run_body(entry->inline_body);
    } else {
      entry->streamed_body ? run_body(entry->streamed_body) : run_body(entry->task_body);
    }
  }

  // Runs a command's body (which decodes its arguments first) and answers: an
  // inline body here, on the inline strand; a task's from a handler of its own
  // on the runtime, never inside this one, since a body runs synchronously up
  // to its first suspension and that part must not hold up the inline commands
  // queued behind this invocation. What the body throws is its failure.
  template <class Body>
  void run(const Body& body, HostContext& ctx, nlohmann::json id, std::string cmd, nlohmann::json args,
           const ArgTexts* texts) {
    using Result = std::invoke_result_t<const Body&, HostContext&, nlohmann::json>;
    if constexpr (std::is_same_v<Result, CommandOutcome> || std::is_same_v<Result, StreamedOutcome>) {
      Result outcome;
      try {
        outcome = body(ctx, CommandInput(args, texts));
      } catch (const std::exception& e) {
        outcome = std::unexpected(fmt::format("command {} failed: {}", cmd, e.what()));
      }
      finish(id, cmd, outcome);
    } else {
      spawn_task([this, &ctx, body, id = std::move(id), cmd = std::move(cmd),
                  args = std::move(args)]() mutable -> asio::awaitable<void> {
        typename Result::value_type outcome;
        try {
          // Named first: g++ 12 mishandles non-trivial temporaries inside co_await.
          auto op = body(ctx, std::move(args));
          outcome = co_await std::move(op);
        } catch (const std::exception& e) {
          outcome = std::unexpected(fmt::format("command {} failed: {}", cmd, e.what()));
        }
        finish(id, cmd, outcome);
      });
    }
  }

  void finish(const nlohmann::json& id, std::string_view, const CommandOutcome& outcome) {
    answer(id, outcome);
    end_invocation();
  }
  void finish(const nlohmann::json& id, std::string_view command, const StreamedOutcome& outcome) {
    answer_streamed(id, command, outcome);
    end_invocation();
  }

  // Started from a handler of its own, so no part of a task runs inside the
  // inline strand's handler. Left to itself: each task catches what its command
  // throws and answers it as the command's error, so its end has nothing left
  // to report.
  template <class Task>
  void spawn_task(Task task) {
    asio::post(io.get_executor(), [this, task = std::move(task)]() mutable {
      asio::co_spawn(io.get_executor(), std::move(task), asio::detached);
    });
  }

  // One line of input: a command invocation or a dialog answer. `owned`, when
  // given, holds the line's text and may be taken.
  void handle_line(const CommandTable& table, HostContext& ctx, std::string_view text, std::string* owned = nullptr) {
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
    // The arguments an inline command reads from their text are not parsed
    // here but handed over as text: this thread reads on (dialog answers among
    // the lines) while the command reads them.
    auto split = text_arg_spans(table, text);
    // The shared reader caps nesting, so no line can exhaust the stack later.
    auto parsed = core::parse_json_document(split ? std::string_view(split->rest) : text);
    if (!parsed || !parsed->value.is_object()) {
      nlohmann::ordered_json refusal{{"id", nullptr}, {"ok", false}};
      refusal["error"] = parsed ? line_error(text, parsed->value) : line_error(text, parsed.error());
      write_line(core::write_compact(refusal));
      return;
    }
    nlohmann::json& line = parsed->value;
    if (line.contains("dialog")) {
      handle_dialog_answer(line);
      return;
    }
    nlohmann::json id = line.contains("id") ? line["id"] : nlohmann::json();
    auto cmd = line.find("cmd");
    if (cmd == line.end() || !cmd->is_string()) {
      answer(id, std::unexpected(std::string("bridge: \"cmd\" must be a command name")));
      return;
    }
    nlohmann::json args = nlohmann::json::object();
    if (auto a = line.find("args"); a != line.end() && !a->is_null()) {
      if (!a->is_object()) {
        answer(id, std::unexpected(std::string("bridge: \"args\" must be an object")));
        return;
      }
      // The parse keeps a repeated key's last value; an argument that repeats
      // one is refused here, while the parse still knows.
      if (auto repeated = repeated_key_error(cmd->get<std::string>(), *a, parsed->duplicates)) {
        answer(id, std::unexpected(std::move(*repeated)));
        return;
      }
      args = *a;
    }
    std::shared_ptr<ArgTexts> texts;
    if (split) {
      texts = std::make_shared<ArgTexts>();
      texts->line = std::make_shared<const std::string>(owned != nullptr ? std::move(*owned) : std::string(text));
      const std::string_view line = *texts->line;
      for (auto& [key, span] : split->spans)
        texts->texts.emplace_back(std::move(key), line.substr(span.begin, span.size()));
    }
    begin_invocation();
    command_queued();
    asio::post(inline_strand, [this, &table, &ctx, id = std::move(id), name = cmd->get<std::string>(),
                               args = std::move(args), texts = std::shared_ptr<const ArgTexts>(std::move(texts))]() mutable {
      dispatch(table, ctx, std::move(id), std::move(name), std::move(args), texts);
    });
  }
};

Bridge::Bridge(int in_fd, int out_fd, unsigned runtime_threads)
    : impl_(std::make_unique<Impl>(in_fd, out_fd, runtime_threads)) {}

Bridge::~Bridge() = default;

boost::asio::any_io_executor Bridge::runtime() { return impl_->io.get_executor(); }

std::stop_token Bridge::ending() const { return impl_->ending.get_token(); }

ClientLoops* Bridge::client_loops() {
  std::call_once(impl_->loops_once, [this] { impl_->loops = std::make_unique<ClientLoops>(); });
  return impl_->loops.get();
}

std::expected<void, std::string> Bridge::emit(std::string_view event, std::string_view payload_json) {
  if (!is_valid_event_name(event)) {
    return std::unexpected(std::string("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  if (event == "values") {
    impl_->enqueue(OutLine{std::string(payload_json), true});
    return {};
  }
  std::string state;
  if (event == "connection-state") {
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_object() && payload.contains("state") && payload["state"].is_string())
      state = payload["state"].get<std::string>();
  }
  impl_->enqueue(OutLine{
      fmt::format("{{\"event\":{},\"payload\":{}}}", dump(nlohmann::json(std::string(event))), payload_json),
      false, nullptr, std::move(state)});
  return {};
}

void Bridge::emit_values(std::string& payload) { impl_->enqueue_values(payload); }

boost::asio::awaitable<std::optional<std::vector<std::string>>> Bridge::ask_paths(DialogRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<DialogChannel>(executor, 1);
  std::uint64_t id;
  {
    std::lock_guard lock(impl_->dialog_mutex);
    if (impl_->input_ended) co_return std::nullopt;
    id = impl_->next_dialog++;
    impl_->dialogs.emplace(id, channel);
  }
  nlohmann::ordered_json q;
  q["dialog"] = id;
  q["kind"] = request.kind == DialogRequest::Kind::Open ? "open" : "save";
  q["title"] = request.title;
  nlohmann::ordered_json filters = nlohmann::ordered_json::array();
  for (const auto& f : request.filters) {
    nlohmann::ordered_json jf;
    jf["name"] = f.name;
    jf["extensions"] = f.extensions;
    filters.push_back(std::move(jf));
  }
  q["filters"] = std::move(filters);
  q["defaultName"] = request.default_name ? nlohmann::ordered_json(*request.default_name) : nlohmann::ordered_json();
  q["multiple"] = request.multiple;
  impl_->write_line(q.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  auto [ec, paths] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(paths);
}

int Bridge::serve(const CommandTable& table, HostContext& context) {
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < impl_->threads; ++i) pool.emplace_back([this] { impl_->io.run(); });

  std::string buffer;
  bool skipping = false;  // inside a line that was too long, until its end
  auto refuse_long_line = [this] {
    impl_->write_line(fmt::format(R"({{"id":null,"ok":false,"error":"bridge: a line longer than {} MiB was refused"}})",
                                  kMaxLineBytes >> 20));
  };
  std::vector<char> chunk(65536);
  for (;;) {
    ssize_t r = ::read(impl_->in_fd, chunk.data(), chunk.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(r));
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (skipping) {
        if (nl != std::string_view::npos) skipping = false;
      } else if (buffer.size() + piece.size() > kMaxLineBytes) {
        buffer.clear();
        buffer.shrink_to_fit();
        refuse_long_line();
        skipping = nl == std::string_view::npos;
      } else if (nl == std::string_view::npos) {
        buffer.append(piece);
      } else {
        impl_->wait_for_room();
        if (buffer.empty()) {
          impl_->handle_line(table, context, piece);
        } else {
          buffer.append(piece);
          impl_->handle_line(table, context, buffer, &buffer);
          // A long line's room goes with it (or with the command that took it).
          if (buffer.capacity() > kKeptLineBytes) std::string().swap(buffer);
          buffer.clear();
        }
      }
      data = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
    }
  }
  if (!buffer.empty() && !skipping) impl_->handle_line(table, context, buffer);

  // End of input: dialogs can no longer be answered; wait until every
  // invocation has its answer, then stop the runtime (sessions end with it).
  impl_->ending.request_stop();
  impl_->cancel_open_dialogs();
  impl_->pending.close();
  // A task that never answers must not keep the program alive for ever.
  if (!impl_->pending.wait_idle_for(std::chrono::seconds(30)))
    log_line(fmt::format("{} command(s) still running at the end of input were abandoned", impl_->pending.inside()));
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : pool) t.join();
  if (impl_->loops) impl_->loops->stop();
  impl_->close_output();
  return 0;
}

}  // namespace korvidane::host
