// The bridge when its front end falls behind or sends too much: a bridge over
// real pipes, with a command table whose one command counts its runs.

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/command_table.hpp"
#include "host/shell/bridge.hpp"
#include "plugin/answer_writer.hpp"
#include "plugin/host_context.hpp"

namespace korvidane::host {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// A bridge serving on its own thread, its standard output read only on demand.
struct BridgeUnderTest {
  Pipe in, out;
  Bridge bridge{in.read, out.write, 2};
  CommandTable table;
  HostContext ctx;
  std::atomic<std::size_t> ran{0};
  std::thread server;

  // `define` adds commands before serving starts.
  explicit BridgeUnderTest(const std::function<void(CommandTable&)>& define = {}) {
    table.define_inline("get_registry", [this](HostContext&, const nlohmann::json&) -> CommandOutcome {
      ++ran;
      return std::string("1");
    });
    if (define) define(table);
    ctx.shell = &bridge;
    server = std::thread([this] { bridge.serve(table, ctx); });
  }
  ~BridgeUnderTest() {
    in.close_write();
    if (server.joinable()) server.join();
  }

  // Reads standard output to its end (the bridge's end), line by line.
  std::future<std::vector<std::string>> read_all_output() {
    return std::async(std::launch::async, [fd = out.read] {
      std::vector<std::string> lines;
      std::string buffer;
      char chunk[65536];
      for (;;) {
        ssize_t r = ::read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(r));
        std::size_t start = 0;
        for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
          lines.push_back(buffer.substr(start, nl - start));
        buffer.erase(0, start);
      }
      return lines;
    });
  }

  // Ends input, waits for the bridge to end and closes its output.
  void finish() {
    in.close_write();
    server.join();
    out.close_write();
  }
};

// Standard output is not read: the bridge stops reading standard input instead
// of growing, emits never block, and once output is read again every answer
// comes in order while the queued "values" have been merged without losing the
// latest value of any variable or moving any other event.
TEST(HostBridgeFlow, UnreadOutputHoldsBackInputAndMergesQueuedValues) {
  BridgeUnderTest b;
  // The bridge enlarges its output pipe; the bound below counts on what the
  // bridge itself holds back, so the pipe goes back to its usual 64 KiB.
  ASSERT_EQ(::fcntl(b.out.write, F_SETPIPE_SZ, 1 << 16), 1 << 16);
  constexpr std::size_t kCommands = 100'000;
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    std::string lines;
    for (std::size_t i = 0; i < kCommands; ++i)
      lines += fmt::format(R"({{"id":{},"cmd":"get_registry"}})"
                           "\n",
                           i);
    write_all(b.in.write, lines);
    fed = true;
  });

  // Wait until the bridge has stopped taking commands.
  std::size_t last = 0;
  for (int quiet = 0, i = 0; quiet < 5 && i < 200; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = b.ran.load();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  EXPECT_FALSE(fed.load()) << "standard input was read to its end while nothing read the output";
  EXPECT_LT(b.ran.load(), kCommands / 10);

  // Events while output is blocked: 20 segments of 500 "values" each, closed
  // by a "connection-state" event carrying the segment's number.
  constexpr int kSegments = 20, kPerSegment = 500;
  std::vector<std::map<std::string, int>> expected(kSegments);
  auto emitter = std::async(std::launch::async, [&] {
    for (int seg = 0; seg < kSegments; ++seg) {
      for (int j = 0; j < kPerSegment; ++j) {
        const std::string name = fmt::format("v{}", (seg + j) % 7);
        const int value = seg * kPerSegment + j;
        expected[static_cast<std::size_t>(seg)][name] = value;
        (void)b.bridge.emit("values", fmt::format(R"([{{"name":"{}","value":{},"ok":true,"error":""}}])", name, value));
      }
      (void)b.bridge.emit("connection-state", fmt::format(R"({{"seq":{}}})", seg));
    }
  });
  ASSERT_EQ(emitter.wait_for(10s), std::future_status::ready) << "an emit blocked on standard output";

  auto output = b.read_all_output();
  feeder.join();
  b.finish();
  ASSERT_EQ(output.wait_for(60s), std::future_status::ready);
  const auto lines = output.get();

  std::size_t next_id = 0, values_lines = 0;
  int next_seq = 0;
  std::map<std::string, int> segment;
  for (const auto& text : lines) {
    auto line = nlohmann::json::parse(text);
    if (line.contains("id")) {
      ASSERT_EQ(line["id"], next_id) << text;
      ASSERT_EQ(line["ok"], true) << text;
      ++next_id;
    } else if (line["event"] == "values") {
      ++values_lines;
      for (const auto& v : line["payload"]) segment[v["name"].get<std::string>()] = v["value"].get<int>();
    } else {
      ASSERT_EQ(line["event"], "connection-state");
      ASSERT_EQ(line["payload"]["seq"], next_seq) << text;
      EXPECT_EQ(segment, expected[static_cast<std::size_t>(next_seq)]) << "segment " << next_seq;
      segment.clear();
      ++next_seq;
    }
  }
  EXPECT_EQ(next_id, kCommands);
  EXPECT_EQ(b.ran.load(), kCommands);
  EXPECT_EQ(next_seq, kSegments);
  EXPECT_TRUE(segment.empty());
  EXPECT_LT(values_lines, std::size_t{kSegments * kPerSegment}) << "nothing was merged";
}

// Clients coming and going at a server while standard output is not read: each
// changes the state's detail (its client count), and a later event of the same
// state supersedes one that only values followed, so the queue does not grow by
// a line each; a change to another state is never dropped or moved.
TEST(HostBridgeFlow, UnreadOutputKeepsTheLatestOfEachRunOfOneConnectionState) {
  BridgeUnderTest b;
  ASSERT_EQ(::fcntl(b.out.write, F_SETPIPE_SZ, 1 << 16), 1 << 16);
  constexpr int kEvents = 200'000;
  auto emitter = std::async(std::launch::async, [&] {
    for (int i = 0; i < kEvents; ++i) {
      const char* state = i == kEvents / 2 ? "Error" : "Idle";
      (void)b.bridge.emit("connection-state",
                          fmt::format(R"j({{"state":"{}","detail":"Listening on :1 ({} clients)"}})j", state, i));
      if (i % 100 == 0)
        (void)b.bridge.emit("values", fmt::format(R"([{{"name":"v","value":{},"ok":true,"error":""}}])", i));
    }
  });
  ASSERT_EQ(emitter.wait_for(30s), std::future_status::ready) << "an emit blocked on standard output";

  auto output = b.read_all_output();
  b.finish();
  ASSERT_EQ(output.wait_for(60s), std::future_status::ready);
  const auto lines = output.get();

  EXPECT_LT(lines.size(), std::size_t{4096}) << "every client's state change stayed queued";
  std::vector<std::string> states;
  int last_value = -1, last_count = -1;
  for (const auto& text : lines) {
    auto line = nlohmann::json::parse(text);
    if (line["event"] == "values") {
      last_value = line["payload"][0]["value"].get<int>();
      continue;
    }
    ASSERT_EQ(line["event"], "connection-state");
    const auto state = line["payload"]["state"].get<std::string>();
    if (states.empty() || states.back() != state) states.push_back(state);
    const auto detail = line["payload"]["detail"].get<std::string>();
    const int count = std::stoi(detail.substr(detail.find('(') + 1));
    EXPECT_GT(count, last_count) << "states out of order: " << text;
    last_count = count;
  }
  EXPECT_EQ(states, (std::vector<std::string>{"Idle", "Error", "Idle"}));
  EXPECT_EQ(last_count, kEvents - 1);
  EXPECT_EQ(last_value, (kEvents - 1) / 100 * 100);
}

// Values events large enough to be written from their own text (and through a
// pipe too small for one write) come whole and in order among the other lines,
// while the publisher fills the same string again after each emit.
TEST(HostBridgeFlow, LargeValuesLinesComeWholeAndInOrder) {
  BridgeUnderTest b;
  auto output = b.read_all_output();
  std::vector<std::string> expected;
  std::string payload;
  auto values = [&](std::size_t items, int tag) {
    payload.clear();
    payload += '[';
    for (std::size_t i = 0; i < items; ++i)
      payload += fmt::format(R"({}{{"name":"v{}","value":{},"ok":true,"error":""}})", i ? "," : "", i, tag);
    payload += ']';
    expected.push_back(R"({"event":"values","payload":)" + payload + "}");
    b.bridge.emit_values(payload);
  };
  for (int round = 0; round < 3; ++round) {
    values(20'000, round);  // about 1 MB
    values(1, round);
    (void)b.bridge.emit("state", R"({"n":1})");
    expected.push_back(R"({"event":"state","payload":{"n":1}})");
  }
  b.finish();
  ASSERT_EQ(output.wait_for(30s), std::future_status::ready);
  const auto lines = output.get();
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i] == expected[i]) << "line " << i;
}

// A streamed body for the tests (on names that declare no arguments): its args say what to do. "fail": the body's
// error; "pieces": texts handed to the sink one by one; "throw": thrown by the
// writer after the pieces.
StreamedOutcome scripted_writer(HostContext&, const nlohmann::json& args) {
  if (args.contains("fail")) return std::unexpected(args["fail"].get<std::string>());
  return [args](AnswerSink& sink) {
    for (const auto& piece : args.value("pieces", nlohmann::json::array())) sink.put(piece.get<std::string>());
    if (args.contains("throw")) throw std::runtime_error(args["throw"].get<std::string>());
  };
}
boost::asio::awaitable<StreamedOutcome> scripted_answer(HostContext& ctx, nlohmann::json args) {
  co_return scripted_writer(ctx, args);
}

// A streamed answer's line, of a task or an inline command, is byte for byte
// the line of the same result built whole (the task body the table derives for
// it, answered on another name), and failures still get exactly one answer line.
TEST(HostBridgeFlow, StreamedAnswerLineIsTheBuiltLine) {
  BridgeUnderTest b([](CommandTable& table) {
    table.define_streamed_task("connection_stats", scripted_answer);
    table.define_task("connection_status", built_task(scripted_answer));
    table.define_streamed_inline("server_stats", scripted_writer);
  });
  struct Case {
    const char* args;
    const char* line;  // after {"id":N,
  };
  const Case cases[] = {
      {R"({"pieces":["{\"a\":","\"x\\\"y\\u0001 ü\"",",\"b\":[1,","2.5]","}"]})",
       R"("ok":true,"result":{"a":"x\"y\u0001 ü","b":[1,2.5]}})"},
      {R"({"pieces":["\"", "", "\""]})", R"("ok":true,"result":""})"},
      {R"({"pieces":[]})", R"("ok":true,"result":null})"},
      {R"({"fail":"no such source"})", R"("ok":false,"error":"no such source"})"},
  };
  auto output = b.read_all_output();
  std::string input;
  // Each case streamed by a task, built, and streamed by an inline command.
  std::vector<std::size_t> by_case;  // the case of each id
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (const char* command : {"connection_stats", "connection_status", "server_stats"}) {
      input += fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})"
                           "\n",
                           by_case.size(), command, cases[i].args);
      by_case.push_back(i);
    }
  }
  // A writer that breaks before its first piece answers an error; one that
  // breaks later ends its line, and the lines after it still read.
  input += R"({"id":100,"cmd":"connection_stats","args":{"throw":"gone"}})"
           "\n";
  input += R"({"id":101,"cmd":"connection_stats","args":{"pieces":["[1,"],"throw":"gone"}})"
           "\n";
  input += R"({"id":102,"cmd":"get_registry"})"
           "\n";
  write_all(b.in.write, input);
  b.finish();
  ASSERT_EQ(output.wait_for(30s), std::future_status::ready);
  std::map<int, std::string> by_id;
  for (const auto& line : output.get()) {
    int id = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), R"({"id":%d,)", &id), 1) << line;
    by_id[id] = line.substr(line.find(',') + 1);
  }
  for (std::size_t id = 0; id < by_case.size(); ++id)
    EXPECT_EQ(by_id[static_cast<int>(id)], cases[by_case[id]].line) << "id " << id << ": " << cases[by_case[id]].args;
  EXPECT_EQ(by_id[100], R"("ok":false,"error":"command connection_stats failed: gone"})");
  EXPECT_EQ(by_id[101], R"("ok":true,"result":[1,)");
  EXPECT_EQ(by_id[102], R"("ok":true,"result":1})");
  EXPECT_EQ(by_id.size(), by_case.size() + 3);
}

// A large streamed answer arrives whole, and the events emitted while it is
// being written come after it, in their order, none inside it.
TEST(HostBridgeFlow, LargeStreamedAnswerComesWholeBeforeTheEventsEmittedMeanwhile) {
  constexpr std::size_t kPieces = 48, kPieceBytes = std::size_t{1} << 20;
  std::promise<void> written;
  // Emits an event after each piece it writes.
  auto body = [&written](HostContext& ctx, nlohmann::json) -> boost::asio::awaitable<StreamedOutcome> {
    co_return [&ctx, &written](AnswerSink& sink) {
      sink.put("\"");
      for (std::size_t i = 0; i < kPieces; ++i) {
        sink.put(std::string(kPieceBytes, static_cast<char>('a' + i % 26)));
        (void)ctx.shell->emit("state", fmt::format(R"({{"n":{}}})", i));
      }
      sink.put("\"");
      written.set_value();
    };
  };
  BridgeUnderTest b([&](CommandTable& table) { table.define_streamed_task("connection_stats", body); });
  auto output = b.read_all_output();
  (void)b.bridge.emit("state", R"({"n":"before"})");
  write_all(b.in.write, R"({"id":1,"cmd":"connection_stats"})"
                        "\n");
  // Input stays open until the answer is written: events emitted once the bridge
  // is closing are dropped.
  ASSERT_EQ(written.get_future().wait_for(60s), std::future_status::ready);
  b.finish();
  ASSERT_EQ(output.wait_for(60s), std::future_status::ready);
  const auto lines = output.get();
  ASSERT_EQ(lines.size(), kPieces + 2);
  EXPECT_EQ(lines[0], R"({"event":"state","payload":{"n":"before"}})");
  auto answer = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(answer["id"], 1);
  const auto& result = answer["result"].get_ref<const std::string&>();
  ASSERT_EQ(result.size(), kPieces * kPieceBytes);
  for (std::size_t i = 0; i < kPieces; ++i)
    ASSERT_EQ(result.compare(i * kPieceBytes, kPieceBytes, std::string(kPieceBytes, static_cast<char>('a' + i % 26))),
              0)
        << "piece " << i;
  for (std::size_t i = 0; i < kPieces; ++i)
    EXPECT_EQ(lines[i + 2], fmt::format(R"({{"event":"state","payload":{{"n":{}}}}})", i));
}

// A line above 64 MiB is refused with an answer of its own; the lines around it
// are served as usual.
TEST(HostBridgeFlow, OverlongLineIsRefused) {
  BridgeUnderTest b;
  auto output = b.read_all_output();
  std::thread feeder([&] {
    write_all(b.in.write, R"({"id":1,"cmd":"get_registry"})"
                          "\n");
    const std::string junk(std::size_t{1} << 20, 'x');
    for (int i = 0; i < 65; ++i) write_all(b.in.write, junk);
    write_all(b.in.write,
              "\n"
              R"({"id":2,"cmd":"get_registry"})"
              "\n");
  });
  feeder.join();
  b.finish();
  ASSERT_EQ(output.wait_for(30s), std::future_status::ready);
  const auto lines = output.get();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["id"], 1);
  EXPECT_EQ(lines[1], R"({"id":null,"ok":false,"error":"bridge: a line longer than 64 MiB was refused"})");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["id"], 2);
}

}  // namespace
}  // namespace korvidane::host
