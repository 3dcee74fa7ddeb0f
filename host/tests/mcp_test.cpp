// The MCP server: JSON-RPC answers and tools over the application state, the
// HTTP handler's exact bytes and limits on a real socket, and the server's
// lifecycle through mcp_set_config and mcp_status.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "host/app_state.hpp"
#include "host/command_table.hpp"
#include "host/commands/families.hpp"
#include "host/mcp/http.hpp"
#include "host/mcp/rpc.hpp"
#include "host/mcp/server.hpp"
#include "host/runtime_store.hpp"
#include "host/shell/client_loops.hpp"
#include "tests/support/file_handles.hpp"

namespace korvidane::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

core::VariableDef variable(std::string name, std::string type, bool write, std::string comment = "") {
  core::VariableDef v;
  v.name = std::move(name);
  v.type_name = std::move(type);
  v.size_in_bits = 16;
  v.write = write;
  v.comment = std::move(comment);
  return v;
}

// ---- JSON-RPC ---------------------------------------------------------------------------

// A tools/call's answer to id 1 with JSON-RPC's "invalid params" code.
std::string invalid_params(std::string_view message) {
  return fmt::format(R"(rpc: {{"error":{{"code":-32602,"message":"{}"}},"id":1,"jsonrpc":"2.0"}})", message);
}

class McpRpcTest : public ::testing::Test {
 protected:
  // The compact answer text to one request, or "none".
  std::string ask(std::string_view request) {
    auto answer = mcp::handle_jsonrpc(json::parse(request), state_);
    return answer ? core::write_compact(*answer) : std::string("none");
  }
  // The text of a tools/call result, prefixed "error: " when isError; a
  // JSON-RPC error whole (its code included), prefixed "rpc: ".
  std::string tool(std::string_view name, std::string_view arguments) {
    auto answer = json::parse(ask(
        fmt::format(R"({{"id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", name, arguments)));
    if (!answer.contains("result")) return "rpc: " + core::write_compact(answer);
    const auto& result = answer["result"];
    std::string text = result["content"][0]["text"];
    return result["isError"].get<bool>() ? "error: " + text : text;
  }
  AppState state_;
};

TEST_F(McpRpcTest, EnvelopesAndMethods) {
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "none"},
      {R"({"method":"tools/call","params":{"name":"write_variable"}})", "none"},
      {R"([1,2])", "none"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
       R"("protocolVersion":"2025-06-18","serverInfo":{"name":"Korvidane","version":"0.2.0"}}})"},
      {R"({"id":2,"method":"initialize"})",
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
       R"("protocolVersion":"2024-11-05","serverInfo":{"name":"Korvidane","version":"0.2.0"}}})"},
      {R"({"id":3,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4})", R"({"error":{"code":-32601,"message":"method not found: "},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{}})",
       R"({"error":{"code":-32602,"message":"missing tool name"},"id":5,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.answer) << c.request;
}

TEST_F(McpRpcTest, ToolsListDescribesTheThreeTools) {
  EXPECT_EQ(
      ask(R"({"id":1,"method":"tools/list"})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)"
      R"({"description":"List all variables of the running PLC session with their type, writability, comment, and current value.","inputSchema":{"properties":{},"type":"object"},"name":"list_variables"},)"
      R"({"description":"Read the current value of one variable by name.","inputSchema":{"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"},"name":"read_variable"},)"
      R"({"description":"Write a value to one writable variable. The value is applied on the next poll cycle.","inputSchema":{"properties":{"name":{"type":"string"},"value":{}},"required":["name","value"],"type":"object"},"name":"write_variable"}]}})");
}

TEST_F(McpRpcTest, WithoutASessionEveryToolCallSaysSo) {
  const std::string none = "error: No session is running. Connect a session first.";
  EXPECT_EQ(tool("list_variables", "{}"), none);
  EXPECT_EQ(tool("no_such_tool", "{}"), none);
  EXPECT_EQ(tool("write_variable", "null"), none);
}

TEST_F(McpRpcTest, ToolsReadAndQueueOnTheLiveState) {
  state_.variables.set({variable("x", "MyOwnType", true, "speed"), variable("ro", "short", false),
                        variable("i16", "short", true), variable("b", "Bool", true)});
  state_.live.values.put_latest(ValueUpdate{"x", 12.5, true, ""});
  state_.live.values.put_latest(ValueUpdate{"ro", nullptr, false, "timeout"});

  EXPECT_EQ(tool("list_variables", "{}"),
            R"({"variables":[{"comment":"speed","name":"x","ok":true,"type":"MyOwnType","value":12.5,"writable":true},)"
            R"({"comment":"","name":"ro","ok":false,"type":"short","value":null,"writable":false},)"
            R"({"comment":"","name":"i16","ok":false,"type":"short","value":null,"writable":true},)"
            R"({"comment":"","name":"b","ok":false,"type":"Bool","value":null,"writable":true}]})");
  EXPECT_EQ(tool("read_variable", R"({"name":"x"})"), R"({"error":"","name":"x","ok":true,"value":12.5})");
  EXPECT_EQ(tool("read_variable", R"({"name":"ro"})"), R"({"error":"timeout","name":"ro","ok":false,"value":null})");
  EXPECT_EQ(tool("read_variable", R"({"name":"i16"})"),
            R"({"error":"no value polled yet","name":"i16","ok":false,"value":null})");
  EXPECT_EQ(tool("read_variable", R"({"name":"X"})"), "error: unknown variable: X");
  EXPECT_EQ(tool("read_variable", R"({"nam":"x"})"), invalid_params("missing argument: name"));
  EXPECT_EQ(tool("nope", "{}"), "error: unknown tool: nope");

  EXPECT_EQ(tool("write_variable", R"({"name":"x","value":5})"),
            R"({"name":"x","note":"applied on the next poll cycle","queued":5})");
  // A type that names no decoder is the driver's business: even null is queued.
  EXPECT_EQ(tool("write_variable", R"({"name":"x","value":null})"),
            R"({"name":"x","note":"applied on the next poll cycle","queued":null})");
  EXPECT_EQ(tool("write_variable", R"({"name":"x"})"), invalid_params("missing argument: value"));
  EXPECT_EQ(tool("write_variable", R"({"value":1})"), invalid_params("missing argument: name"));
  EXPECT_EQ(tool("write_variable", R"({"name":"ro","value":1})"), "error: variable is not writable: ro");
  EXPECT_EQ(tool("write_variable", R"({"name":"zz","value":1})"), "error: unknown variable: zz");
  // Values the variable's decoder cannot encode are refused before queueing;
  // numeric text that it reads passes.
  EXPECT_EQ(tool("write_variable", R"({"name":"i16","value":"abc"})"),
            R"(error: value refused for i16: "abc" is not a number: short holds whole numbers from -32768 to 32767)");
  EXPECT_EQ(tool("write_variable", R"({"name":"i16","value":[1]})"),
            "error: value refused for i16: cannot write value [1]");
  EXPECT_EQ(tool("write_variable", R"({"name":"b","value":"true"})"),
            R"(error: value refused for b: Bool cannot hold "true")");
  EXPECT_EQ(tool("write_variable", R"({"name":"i16","value":"-42"})"),
            R"({"name":"i16","note":"applied on the next poll cycle","queued":"-42"})");

  auto queued = state_.live.pending_writes.take();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0], std::make_pair(std::string("x"), json(5)));
  EXPECT_EQ(queued[1], std::make_pair(std::string("x"), json(nullptr)));
  EXPECT_EQ(queued[2], std::make_pair(std::string("i16"), json("-42")));
}

// ---- HTTP on a real socket -----------------------------------------------------------

// A runtime of two threads for the server; the test talks to it with blocking sockets.
class Runtime {
 public:
  Runtime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Runs a coroutine on the runtime and waits (bounded) for its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto future = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("coroutine did not complete");
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // One whole reply (header block and Content-Length bytes of body), or what
  // came before the connection closed.
  std::string reply() {
    boost::system::error_code ec;
    std::size_t header_end = asio::read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n", ec);
    if (ec) return std::exchange(buffer_, {});
    std::string head = buffer_.substr(0, header_end);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    if (buffer_.size() < header_end + length)
      asio::read(socket_, asio::dynamic_buffer(buffer_), asio::transfer_exactly(header_end + length - buffer_.size()),
                 ec);
    std::string out = buffer_.substr(0, header_end + length);
    buffer_.erase(0, header_end + length);
    return out;
  }
  std::string ask(std::string_view request) {
    send(request);
    return reply();
  }
  // True when bytes (or the end of the stream) arrive within `limit`. Asio's
  // blocking reads wait without end once the socket's own time-out has passed.
  bool readable(std::chrono::milliseconds limit) {
    if (!buffer_.empty()) return true;
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
  }
  // True when the server closed the connection within 5 s (a read gives end of stream).
  bool closed() {
    if (!readable(5s)) return false;
    char c;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string buffer_;
};

std::string post(std::string_view body, std::string_view extra_headers = "") {
  return fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}",
      extra_headers, body.size(), body);
}

std::string plain(int code, std::string_view reason, std::string_view type, std::string_view body,
                  std::string_view connection = "keep-alive") {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccess-Control-Allow-Origin: *\r\nConnection: "
      "{}\r\n\r\n{}",
      code, reason, type, body.size(), connection, body);
}

class McpHttpTest : public ::testing::Test {
 protected:
  void SetUp() override { start(McpConfig{true, 0, false}); }
  void TearDown() override {
    if (server_) runtime_.run(stop_mcp_server(server_));
  }
  void start(McpConfig config, McpListenOptions options = {}) {
    auto started = start_mcp_server(runtime_.executor(), loops_.get(), state_, config, options);
    ASSERT_TRUE(started) << started.error();
    server_ = *started;
  }
  // Serves clients on loops of their own, as the host does: without them every
  // connection runs on a strand over the accept loop's, and one answer that
  // blocks holds up all the others.
  void restart_on_client_loops(std::size_t count) {
    runtime_.run(stop_mcp_server(std::exchange(server_, nullptr)));
    loops_ = std::make_unique<ClientLoops>(count);
    start(McpConfig{true, 0, false});
  }
  std::uint16_t port() const { return server_->port; }

  Runtime runtime_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<McpServerHandle> server_;
  std::unique_ptr<ClientLoops> loops_;  // stopped before the server's handle and state go
};

TEST_F(McpHttpTest, RoutesAndExactReplies) {
  Client c(port());
  const std::string preflight = c.ask("OPTIONS /anything HTTP/1.1\r\n\r\n");
  EXPECT_EQ(preflight,
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, "
            "OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, Mcp-Session-Id\r\nContent-Length: "
            "0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(preflight.size(), 207u);
  EXPECT_EQ(c.ask(post(R"({"id":1,"method":"ping"})")),
            plain(200, "OK", "application/json", R"({"id":1,"jsonrpc":"2.0","result":{}})"));
  EXPECT_EQ(c.ask("GET /mcp HTTP/1.1\r\n\r\n"), plain(405, "Method Not Allowed", "text/plain", "method not allowed"));
  EXPECT_EQ(c.ask("GET / HTTP/1.1\r\n\r\n"), plain(404, "Not Found", "text/plain", "not found"));
  EXPECT_EQ(c.ask("POST /mcpx HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"),
            plain(404, "Not Found", "text/plain", "not found"));
  EXPECT_EQ(c.ask("post /mcp HTTP/1.1\r\n\r\n"), plain(404, "Not Found", "text/plain", "not found"));
  // A query is ignored; runs of white space split the request line.
  EXPECT_EQ(c.ask("POST \t /mcp?session=1   HTTP/1.1\r\nCONTENT-LENGTH:   24  \r\n\r\n{\"id\":7,\"method\":\"ping\"}"),
            plain(200, "OK", "application/json", R"({"id":7,"jsonrpc":"2.0","result":{}})"));
  // The same length given twice is one length.
  EXPECT_EQ(c.ask(post(R"({"id":8,"method":"ping"})", "Content-Length: 24\r\n")).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(c.ask(post("")).find("\r\n\r\n{\"error\":{\"code\":-32700,\"message\":\"parse error: "), std::string::npos);
  // The reader's message quotes the bytes it stopped at; the answer stays UTF-8.
  const std::string bad_utf8 = c.ask(post("\"\xff\""));
  EXPECT_EQ(json::parse(bad_utf8.substr(bad_utf8.find("\r\n\r\n") + 4))["error"]["code"], -32700);
  EXPECT_EQ(c.ask(post("[]")), plain(202, "Accepted", "text/plain", ""));
  EXPECT_EQ(c.ask(post(R"({"method":"ping"})")), plain(202, "Accepted", "text/plain", ""));
  EXPECT_EQ(c.ask(post(R"([{"id":1,"method":"ping"},{"method":"x"},{"id":2,"method":"nope"}])")),
            plain(200, "OK", "application/json",
                  R"([{"id":1,"jsonrpc":"2.0","result":{}},)"
                  R"({"error":{"code":-32601,"message":"method not found: nope"},"id":2,"jsonrpc":"2.0"}])"));
  // Content-Length "+5" reads as 5.
  EXPECT_EQ(c.ask("POST /mcp HTTP/1.1\r\nContent-Length: +2\r\n\r\n[]"), plain(202, "Accepted", "text/plain", ""));
  // A batch of more than 1,000 requests is refused as a whole.
  std::string batch = "[";
  for (int i = 0; i < 1001; ++i) batch += std::string(i ? "," : "") + R"({"id":1,"method":"ping"})";
  batch += "]";
  EXPECT_EQ(
      c.ask(post(batch)),
      plain(
          200, "OK", "application/json",
          R"({"error":{"code":-32600,"message":"invalid request: a batch holds at most 1000 requests"},"id":null,"jsonrpc":"2.0"})"));
}

TEST_F(McpHttpTest, BodyOfFourMebibytesIsTheLimit) {
  Client c(port());
  std::string body(mcp::kMaxBody, ' ');
  body.replace(0, 2, "[]");
  EXPECT_EQ(c.ask(post(body)), plain(202, "Accepted", "text/plain", ""));
  c.send(fmt::format("POST /mcp HTTP/1.1\r\nContent-Length: {}\r\n\r\n", mcp::kMaxBody + 1));
  EXPECT_EQ(c.reply(), plain(413, "Payload Too Large", "text/plain", "payload too large", "close"));
  EXPECT_TRUE(c.closed());
}

// Each refusal answers once with "Connection: close", a proper reason and a
// short JSON body, then the connection ends; nothing reaches the tools.
TEST_F(McpHttpTest, RefusalsCloseTheConnection) {
  state_->variables.set({variable("x", "MyOwnType", true)});
  const std::string write =
      R"({"id":1,"method":"tools/call","params":{"name":"write_variable","arguments":{"name":"x","value":1}}})";
  struct Case {
    std::string request;
    int code;
    const char* reason;
  } cases[] = {
      {post(write, "Origin: http://evil.example\r\n"), 403, "Forbidden"},
      {post(write, "Origin: null\r\n"), 403, "Forbidden"},
      {post(write, "Origin: https://localhost\r\n"), 403, "Forbidden"},
      {post(write, "Host: attacker.example:3900\r\n"), 403, "Forbidden"},
      {post(write, "Host: 127.0.0.1.attacker.example\r\n"), 403, "Forbidden"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400, "Bad Request"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: \r\n\r\n", 400, "Bad Request"},
      // Where the body ends cannot be told: neither length is taken.
      {"POST /mcp HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 30\r\n\r\n[]", 400, "Bad Request"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 30\r\nContent-Length: 2\r\n\r\n[]", 400, "Bad Request"},
      {"POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501, "Not Implemented"},
      {"GET /" + std::string(mcp::kMaxLine, 'a') + " HTTP/1.1\r\n\r\n", 431, "Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(mcp::kMaxLine, 'a') + "\r\n\r\n", 431,
       "Request Header Fields Too Large"},
  };
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) many += fmt::format("X-{}: 1\r\n", i);
  for (auto& c : cases) {
    Client client(port());
    const std::string reply = client.ask(c.request);
    const std::string status = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n", c.code, c.reason);
    EXPECT_EQ(reply.substr(0, status.size()), status) << c.request.substr(0, 80);
    EXPECT_NE(reply.find("Connection: close\r\n\r\n{\"error\":"), std::string::npos) << reply;
    EXPECT_TRUE(client.closed()) << c.request.substr(0, 80);
  }
  Client client(port());
  EXPECT_EQ(client.ask(many).substr(0, 45), "HTTP/1.1 431 Request Header Fields Too Large\r");
  EXPECT_TRUE(state_->live.pending_writes.take().empty());

  // Loopback origins and hosts pass, whatever the port.
  Client ok(port());
  for (const char* headers :
       {"Origin: http://localhost:5173\r\nHost: localhost:3900\r\n",
        "Origin: http://127.0.0.1\r\nHost: 127.0.0.1:3900\r\n", "Origin: http://[::1]:6274\r\nHost: [::1]:3900\r\n"})
    EXPECT_EQ(ok.ask(post(write, headers)).substr(0, 15), "HTTP/1.1 200 OK") << headers;
  EXPECT_EQ(state_->live.pending_writes.take().size(), 3u);
}

// Through the server on its socket: each integer type judges the number sent,
// read exactly from the request's text (the JSON reader holds an integer beyond
// 64 bits, like any number with a point or an exponent, as a double), against
// what its encoder writes. What it cannot write as that number is refused,
// saying whether it was out of range, had a fraction or was no number, and
// nothing is queued for it; what it can, numeric text included, is queued as sent.
TEST_F(McpHttpTest, WriteVariableRefusesWhatAnIntegerTypeCannotHold) {
  struct Type {
    const char* name;  // the variable's name and type
    const char* type;
    const char* low;
    const char* high;
    const char* below;  // one past each bound
    const char* above;
  } types[] = {
      {"sbyte", "sbyte", "-128", "127", "-129", "128"},
      {"byte", "byte", "0", "255", "-1", "256"},
      {"short", "short", "-32768", "32767", "-32769", "32768"},
      {"ushort", "ushort", "0", "65535", "-1", "65536"},
      {"int", "int", "-2147483648", "2147483647", "-2147483649", "2147483648"},
      {"uint", "uint", "0", "4294967295", "-1", "4294967296"},
      {"long", "long", "-9223372036854775808", "9223372036854775807", "-9223372036854775809", "9223372036854775808"},
      {"ulong", "ulong", "0", "18446744073709551615", "-1", "18446744073709551616"},
      {"i128", "Int128 LittleEndian", "-170141183460469231731687303715884105728",
       "170141183460469231731687303715884105727", "-170141183460469231731687303715884105729",
       "170141183460469231731687303715884105728"},
      {"u128", "UInt128 LittleEndian", "0", "340282366920938463463374607431768211455", "-1",
       "340282366920938463463374607431768211456"},
  };
  enum Verdict { Queued, OutOfRange, Fraction, NotANumber, NotDigits, Inexact };
  struct Case {
    const char* name;
    std::string value;  // JSON text, as sent
    Verdict verdict;
    std::string inexact = {};  // for Inexact: what follows the value in the message
  };
  auto written = [](std::string_view as, std::string_view exact) {
    return fmt::format(R"(would be written as {}; send it as the text "{}")", as, exact);
  };
  std::vector<Case> cases;
  for (const auto& t : types) {
    const bool wide = std::string_view(t.name).ends_with("128");
    cases.push_back({t.name, t.below, OutOfRange});
    cases.push_back({t.name, t.above, OutOfRange});
    for (const char* bound : {t.low, t.high}) {
      // Beyond 64 bits a JSON number reaches the encoder as a double, which a
      // 128-bit encoder takes only within 64 bits: such a bound goes as text.
      const bool as_text = wide && std::string_view(bound) != "0";
      const std::string as_float = std::string(bound) + ".0";
      const std::string saturated = bound[0] == '-' ? "-9223372036854775808" : "9223372036854775807";
      cases.push_back({t.name, as_text ? fmt::format(R"("{}")", bound) : bound, Queued});
      if (as_text) {
        cases.push_back({t.name, bound, Inexact, written(saturated, bound)});
        cases.push_back({t.name, as_float, Inexact, written(saturated, bound)});
      } else {
        cases.push_back({t.name, as_float, Queued});  // whole floats at both bounds
      }
    }
  }
  const std::vector<Case> edges = {
      {"short", R"("abc")", NotANumber},
      {"short", R"("")", NotANumber},
      {"short", R"(" 42")", NotANumber},
      {"short", "1.5", Fraction},
      {"short", R"("4.5")", Fraction},
      {"short", R"("4.0")", NotDigits},
      {"short", R"("70000")", OutOfRange},
      {"short", R"("+42")", Queued},
      {"short", "true", Queued},
      {"ushort", "-0.5", Fraction},
      {"ushort", "1e300", OutOfRange},
      {"ushort", "1e-300", Fraction},
      // Doubles that read as whole numbers, sent with a fraction.
      {"ushort", "1.0000000000000000001", Fraction},
      {"ushort", "65535.00000000000001", Fraction},
      {"ushort", "6.5535e4", Queued},
      {"byte", "-0.0", Queued},
      // A double next to 2^63 that the encoder saturates: taken only as the number sent.
      {"long", "9223372036854775806.0", Inexact, written("9223372036854775807", "9223372036854775806")},
      {"long", "-9223372036854775809.0", OutOfRange},
      {"ulong", "18446744073709551614.0", Inexact, written("18446744073709551615", "18446744073709551614")},
      {"ulong", "-0.5", Fraction},
      // 128 bits around 2^63 and 2^64, both signs, as integers and as floats.
      {"i128", "9223372036854775808", Queued},
      {"i128", "18446744073709551615", Queued},
      {"i128", "18446744073709551616", Inexact, written("9223372036854775807", "18446744073709551616")},
      {"i128", "-9223372036854775809", Inexact, written("-9223372036854775808", "-9223372036854775809")},
      {"i128", "-18446744073709551615", Inexact, written("-9223372036854775808", "-18446744073709551615")},
      {"i128", "-18446744073709551616", Inexact, written("-9223372036854775808", "-18446744073709551616")},
      {"i128", "9223372036854775807.0", Queued},
      {"i128", "9223372036854775808.0", Inexact, written("9223372036854775807", "9223372036854775808")},
      {"i128", "-9223372036854775808.0", Queued},
      {"i128", "-9223372036854775809.0", Inexact, written("-9223372036854775808", "-9223372036854775809")},
      {"i128", "1.8446744073709551616e19", Inexact, written("9223372036854775807", "18446744073709551616")},
      {"i128", "-1.8446744073709551616e19", Inexact, written("-9223372036854775808", "-18446744073709551616")},
      {"i128", "1.5", Fraction},
      {"i128", "true", NotANumber},
      {"u128", "9223372036854775808", Queued},
      {"u128", "18446744073709551615", Queued},
      {"u128", "18446744073709551616", Inexact, written("9223372036854775807", "18446744073709551616")},
      {"u128", "-9223372036854775809", OutOfRange},
      {"u128", "9223372036854775807.0", Queued},
      {"u128", "9223372036854775808.0", Inexact, written("9223372036854775807", "9223372036854775808")},
      {"u128", "18446744073709551615.0", Inexact, written("9223372036854775807", "18446744073709551615")},
      {"u128", "1e19", Inexact, written("9223372036854775807", "10000000000000000000")},
      {"u128", "-1e19", OutOfRange},
      {"u128", "1e30", Inexact, written("9223372036854775807", "1000000000000000000000000000000")},
  };
  cases.insert(cases.end(), edges.begin(), edges.end());

  std::vector<core::VariableDef> variables;
  for (const auto& t : types) variables.push_back(variable(t.name, t.type, true));
  variables.push_back(variable("f", "float", true));
  variables.push_back(variable("b", "Bool", true));
  state_->variables.set(variables);
  cases.push_back({"f", "1.7", Queued});
  cases.push_back({"f", "1e19", Queued});

  Client c(port());
  auto write = [&](std::string_view name, std::string_view value) {
    const std::string reply = c.ask(post(fmt::format(
        R"({{"id":1,"method":"tools/call","params":{{"name":"write_variable","arguments":{{"name":"{}","value":{}}}}}}})",
        name, value)));
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? json() : json::parse(reply.substr(at + 4))["result"];
  };
  std::vector<std::pair<std::string, json>> expected;
  for (const auto& k : cases) {
    const json result = write(k.name, k.value);
    ASSERT_TRUE(result.is_object()) << k.name << " " << k.value;
    const std::string text = result["content"][0]["text"];
    if (k.verdict == Queued) {
      EXPECT_FALSE(result["isError"].get<bool>()) << k.name << " " << k.value << ": " << text;
      if (result["isError"].get<bool>()) continue;
      EXPECT_EQ(json::parse(text)["queued"], json::parse(k.value)) << text;
      expected.emplace_back(k.name, json::parse(k.value));
      continue;
    }
    EXPECT_TRUE(result["isError"].get<bool>()) << k.name << " " << k.value << ": " << text;
    if (k.verdict == Inexact) {
      EXPECT_EQ(text, fmt::format("value refused for {}: {} {}", k.name, k.value, k.inexact));
      continue;
    }
    const auto& t = *std::find_if(std::begin(types), std::end(types),
                                  [&](const Type& t) { return k.name == std::string_view(t.name); });
    const char* why = k.verdict == OutOfRange   ? "is out of range"
                      : k.verdict == Fraction   ? "has a fraction"
                      : k.verdict == NotANumber ? "is not a number"
                                                : "is not whole-number text (digits with an optional sign)";
    EXPECT_EQ(text, fmt::format("value refused for {}: {} {}: {} holds whole numbers from {} to {}", k.name, k.value,
                                why, t.type, t.low, t.high));
  }
  // Not an integer type: what the encoder refuses is refused as before.
  EXPECT_EQ(write("b", R"("true")")["content"][0]["text"], R"(value refused for b: Bool cannot hold "true")");
  EXPECT_EQ(state_->live.pending_writes.take(), expected);
}

TEST(McpHttpHeaders, LoopbackNames) {
  for (const char* yes : {"http://localhost", "http://LOCALHOST:80", "http://127.0.0.1:3900", "http://[::1]"})
    EXPECT_TRUE(mcp::is_loopback_origin(yes)) << yes;
  for (const char* no : {"http://localhost.evil", "http://127.0.0.2", "http://localhost:x", "file://", "null",
                         "http://localhost/path", "http://[::1]x"})
    EXPECT_FALSE(mcp::is_loopback_origin(no)) << no;
  for (const char* yes : {"localhost", "localhost:3900", "127.0.0.1", "127.1.2.3:80", "[::1]:3900"})
    EXPECT_TRUE(mcp::is_loopback_host(yes)) << yes;
  for (const char* no : {"example.com", "10.0.0.1:3900", "127.0.0.1.nip.io", "127.0.0.256", "[::2]", ""})
    EXPECT_FALSE(mcp::is_loopback_host(no)) << no;
}

TEST_F(McpHttpTest, HostIsNotCheckedWhenListeningOnAllInterfaces) {
  runtime_.run(stop_mcp_server(std::exchange(server_, nullptr)));
  start(McpConfig{true, 0, true});
  Client c(port());
  EXPECT_EQ(c.ask(post(R"({"id":1,"method":"ping"})", "Host: plc-bench.local:3900\r\n")).substr(0, 15),
            "HTTP/1.1 200 OK");
  // The origin still is.
  EXPECT_EQ(c.ask(post(R"({"id":1,"method":"ping"})", "Origin: http://plc-bench.local\r\n")).substr(0, 22),
            "HTTP/1.1 403 Forbidden");
}

TEST_F(McpHttpTest, ConnectionsAreBoundedInNumberAndIdleTime) {
  runtime_.run(stop_mcp_server(std::exchange(server_, nullptr)));
  start(McpConfig{true, 0, false}, McpListenOptions{300ms, 600ms});
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < mcp::kMaxConnections; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    EXPECT_EQ(clients.back()->ask(post(R"({"id":1,"method":"ping"})")).substr(0, 15), "HTTP/1.1 200 OK");
  }
  // A connection that begins no request within the idle time is closed.
  for (auto& c : clients) EXPECT_TRUE(c->closed());
  clients.clear();
  // So is one that does not finish the request it began in the request time.
  Client slow(port());
  slow.send("POST /mcp HTTP/1.1\r\n");  // never completed
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

// Every slot held by a connection that pings: a new client still gets one at once,
// the slot of the connection that has gone longest without a request answered.
TEST_F(McpHttpTest, ANewClientGetsASlotWhileEverySlotIsHeld) {
  const std::string ping = post(R"({"id":1,"method":"ping"})");
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < mcp::kMaxConnections; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    EXPECT_EQ(clients.back()->ask(ping).substr(0, 15), "HTTP/1.1 200 OK");
  }
  // The first ones ping again, so the longest without an answer is the next one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(clients[i]->ask(ping).substr(0, 15), "HTTP/1.1 200 OK");
  Client newcomer(port());
  EXPECT_EQ(newcomer.ask(ping).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(clients[3]->closed());
  for (std::size_t i : {0u, 1u, 2u, 4u, 63u}) EXPECT_EQ(clients[i]->ask(ping).substr(0, 15), "HTTP/1.1 200 OK") << i;
}

// Making room, connections that have sent no whole request go first, the one
// open longest first, however recently they came: a client that keeps asking is
// not closed for newcomers that have not begun.
TEST_F(McpHttpTest, ConnectionsThatHaveSentNoRequestMakeRoomFirst) {
  const std::string ping = post(R"({"id":1,"method":"ping"})");
  Client working(port());
  EXPECT_EQ(working.ask(ping).substr(0, 15), "HTTP/1.1 200 OK");
  std::vector<std::unique_ptr<Client>> silent;
  for (std::size_t i = 1; i < mcp::kMaxConnections; ++i) silent.push_back(std::make_unique<Client>(port()));
  silent[1]->send("POST /mcp HTTP/1.1\r\n");  // begun, not whole
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server_->shared->connections.size() < mcp::kMaxConnections && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->shared->connections.size(), mcp::kMaxConnections);

  Client newcomer(port());
  EXPECT_EQ(newcomer.ask(ping).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(silent[0]->closed());
  Client second(port());  // sends nothing itself
  EXPECT_TRUE(silent[1]->closed());
  EXPECT_EQ(working.ask(ping).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(newcomer.ask(ping).substr(0, 15), "HTTP/1.1 200 OK");
}

// A connection whose answer is being computed is never the one closed to make
// room, though it has gone longest without a request answered: the next one
// makes room, and it gets its answer and stays open.
TEST_F(McpHttpTest, AConnectionBeingAnsweredIsNeverClosedToMakeRoom) {
  // Clients land on the loops in turn: with three, the held one (the first) has
  // neither the next oldest (the second) nor the newcomer (the 65th) on its loop.
  restart_on_client_loops(3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  // The handler waits on a future of its own: a check that fails while the answer
  // waits ends the test, whose locals go as the release wakes the handler.
  server_->shared->before_answer = [released, &holding](std::string_view body) {
    if (body.find("held") == std::string_view::npos) return;
    holding = true;
    released.wait();
  };
  struct Releaser {
    std::promise<void>& release;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~Releaser() { (*this)(); }  // also when a check fails on the way
  } releaser{release};
  const std::string ping = post(R"({"id":1,"method":"ping"})");
  Client busy(port());
  EXPECT_EQ(busy.ask(ping).substr(0, 15), "HTTP/1.1 200 OK");
  std::vector<std::unique_ptr<Client>> others;
  for (std::size_t i = 1; i < mcp::kMaxConnections; ++i) {
    others.push_back(std::make_unique<Client>(port()));
    EXPECT_EQ(others.back()->ask(ping).substr(0, 15), "HTTP/1.1 200 OK");
  }
  busy.send(post(R"({"id":"held","method":"ping"})"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!holding && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(holding);

  Client newcomer(port());
  newcomer.send(ping);
  ASSERT_TRUE(newcomer.readable(5s)) << "the newcomer was not answered while an answer was being computed";
  EXPECT_EQ(newcomer.reply().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(others[0]->closed()) << "the next oldest connection did not make room";
  releaser();
  const std::string answer = busy.reply();
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find(R"({"id":"held","jsonrpc":"2.0","result":{}})"), std::string::npos) << answer;
  EXPECT_EQ(busy.ask(ping).substr(0, 15), "HTTP/1.1 200 OK");
}

// The answers of one batch are bounded together: the requests run before the
// bound was reached keep their answers (a write among them is queued); each
// request after it is not run and is told so, naming the bound, and a
// notification after it gets nothing.
TEST_F(McpHttpTest, BatchAnswersAreBoundedTogether) {
  std::vector<core::VariableDef> variables;
  for (int i = 0; i < 500; ++i) variables.push_back(variable(fmt::format("hr{}", i), "ushort", true, "a comment"));
  state_->variables.set(variables);
  const auto write = [](std::string_view id, int value) {
    return fmt::format(
        R"({{{}"method":"tools/call","params":{{"name":"write_variable","arguments":{{"name":"hr0","value":{}}}}}}})",
        id.empty() ? std::string() : fmt::format(R"("id":"{}",)", id), value);
  };
  std::string batch = "[" + write("first", 1);
  for (int i = 0; i < 200; ++i)
    batch += fmt::format(R"(,{{"id":{},"method":"tools/call","params":{{"name":"list_variables"}}}})", i);
  batch += "," + write("late", 2) + "," + write("", 3) + R"(,{"id":"ping","method":"ping"}])";
  Client c(port());
  const std::string reply = c.ask(post(batch));
  const auto at = reply.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos) << reply.substr(0, 200);
  const json answers = json::parse(reply.substr(at + 4));
  ASSERT_EQ(answers.size(), 203u);
  EXPECT_EQ(answers[0]["id"], "first");
  EXPECT_FALSE(answers[0]["result"]["isError"].get<bool>());
  // The answer as written up to each request: "[", the answers, their commas.
  std::size_t run = 0, before_last = 0, written = 1 + core::write_compact(answers[0]).size();
  while (run < 200 && answers[1 + run].contains("result")) {
    EXPECT_EQ(json::parse(answers[1 + run]["result"]["content"][0]["text"].get<std::string>())["variables"].size(),
              500u);
    before_last = written;
    written += 1 + core::write_compact(answers[1 + run]).size();
    ++run;
  }
  EXPECT_GT(run, 0u);
  EXPECT_LT(run, 200u);
  EXPECT_LT(before_last, mcp::kMaxBatchAnswer);
  EXPECT_GE(written, mcp::kMaxBatchAnswer);
  for (std::size_t i = 1 + run; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i].contains("error")) << i;
    EXPECT_EQ(answers[i]["error"]["code"], mcp::kNotRun) << i;
    EXPECT_EQ(answers[i]["error"]["message"],
              "not run: the answers of one batch hold at most 4 MiB (4194304 bytes), and the answers before this "
              "request reached that; send it again");
  }
  EXPECT_EQ(answers[202]["id"], "ping");
  const auto queued = state_->live.pending_writes.take();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], std::make_pair(std::string("hr0"), json(1)));
}

// Out of file handles, the accept loop pauses instead of trying again at once; a
// client that waited in the backlog is served once handles are free.
TEST_F(McpHttpTest, AcceptPausesWhileOutOfFileHandles) {
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port());
  asio::io_context io;
  tcp::socket waiting(io);
  waiting.open(tcp::v4());
  rusage before{}, after{};
  korvidane::testing::NoFreeFileHandles out_of_handles;
  ASSERT_TRUE(out_of_handles.tightened());
  waiting.connect(at);  // the kernel takes the connection; accepting it fails
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(500ms);
  ::getrusage(RUSAGE_SELF, &after);
  out_of_handles.restore();
  auto cpu_us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1'000'000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  // A loop that retried at once would have kept a processor busy all along.
  EXPECT_LT(cpu_us(after) - cpu_us(before), 150'000L);
  asio::write(waiting, asio::buffer(post(R"({"id":1,"method":"ping"})")));
  asio::streambuf answer;
  asio::read_until(waiting, answer, "\r\n");
  EXPECT_EQ(std::string(asio::buffers_begin(answer.data()), asio::buffers_begin(answer.data()) + 15),
            "HTTP/1.1 200 OK");
}

// Out of file handles with connections open, the one that has gone longest without
// a request answered gives its descriptor to the client waiting in the backlog.
TEST_F(McpHttpTest, OutOfFileHandlesANewClientTakesTheOldestConnectionsPlace) {
  // Idle connections stay open all through the test: only making room frees a descriptor.
  runtime_.run(stop_mcp_server(std::exchange(server_, nullptr)));
  start(McpConfig{true, 0, false}, McpListenOptions{60s, 60s});
  const std::string ping = post(R"({"id":1,"method":"ping"})");
  Client oldest(port()), recent(port());
  EXPECT_EQ(oldest.ask(ping).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(recent.ask(ping).substr(0, 15), "HTTP/1.1 200 OK");
  asio::io_context io;
  tcp::socket newcomer(io);
  newcomer.open(tcp::v4());
  {
    korvidane::testing::NoFreeFileHandles out_of_handles;
    ASSERT_TRUE(out_of_handles.tightened());
    newcomer.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port()));
    asio::write(newcomer, asio::buffer(ping));
    pollfd answered{newcomer.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 5000), 1) << "no answer to the newcomer within 5 s while out of file handles";
    asio::streambuf answer;
    asio::read_until(newcomer, answer, "\r\n");
    EXPECT_EQ(std::string(asio::buffers_begin(answer.data()), asio::buffers_begin(answer.data()) + 15),
              "HTTP/1.1 200 OK");
  }
  EXPECT_TRUE(oldest.closed());
  EXPECT_EQ(recent.ask(ping).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(McpHttpTest, StoppingClosesOpenConnectionsAndTheListener) {
  Client c(port());
  EXPECT_EQ(c.ask(post(R"({"id":1,"method":"ping"})")).substr(0, 15), "HTTP/1.1 200 OK");
  const std::uint16_t was = port();
  runtime_.run(stop_mcp_server(std::exchange(server_, nullptr)));
  EXPECT_TRUE(c.closed());
  EXPECT_THROW(Client{was}, boost::system::system_error);
}

TEST_F(McpHttpTest, ClientsCountsRequestsBeingAnswered) {
  state_->variables.set({variable("x", "MyOwnType", true)});
  Client c(port());
  std::string reply;
  {
    // Holding the variables keeps a list_variables request in the handler.
    std::promise<void> holding;
    std::promise<void> release;
    std::thread holder([&] {
      state_->variables.with([&](auto&) {
        holding.set_value();
        release.get_future().wait();
      });
    });
    holding.get_future().wait();
    c.send(post(R"({"id":1,"method":"tools/call","params":{"name":"list_variables"}})"));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server_->clients() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server_->clients(), 1u);
    release.set_value();
    holder.join();
    reply = c.reply();
  }
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(server_->clients(), 0u);
}

// A connection whose answer throws is logged and let go: its count and its
// slot are given back, and the server goes on answering.
TEST_F(McpHttpTest, AnAnswerThatThrowsIsLoggedAndTheServerGoesOn) {
  server_->shared->before_answer = [](std::string_view body) {
    if (body.find("boom") != std::string_view::npos) throw std::runtime_error("answer broke");
  };
  Client c(port());
  c.send(post(R"({"id":1,"method":"ping","boom":1})"));
  EXPECT_EQ(c.reply(), "") << "the connection closes without an answer";
  const std::string line = "MCP: MCP server connection ended by an exception: runtime error: answer broke";
  auto logged = [&] {
    return state_->app_log.with([&](LogStore& log) {
      for (const auto& e : log.app_log.entries())
        if (e.rawText.ends_with(" " + line)) return true;
      return false;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!logged() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logged()) << "waited 5 s for the App Log line: " << line;
  while (server_->shared->connections.size() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->shared->connections.size(), 0u) << "waited 5 s for the connection to be let go";
  EXPECT_EQ(server_->clients(), 0u);
  Client next(port());
  EXPECT_EQ(next.ask(post(R"({"id":2,"method":"ping"})")).substr(0, 15), "HTTP/1.1 200 OK");
}

// ---- configuration commands --------------------------------------------------------------

class McpCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("kv-mcp-test-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::remove_all(dir_);
    auto store = RuntimeStore::open(dir_);
    ASSERT_TRUE(store);
    ctx_.runtime = std::move(*store);
    ctx_.state = std::make_shared<AppState>();
    register_mcp_commands(table_);
  }
  void TearDown() override {
    runtime_.run(apply_mcp_config(ctx_, McpConfig{}));
    std::filesystem::remove_all(dir_);
  }
  CommandOutcome call(std::string_view name, json args = json::object()) {
    return runtime_.run(table_.find(name)->task_body(ctx_, std::move(args)));
  }
  json status() { return json::parse(call("mcp_status").value()); }

  std::filesystem::path dir_;
  Runtime runtime_;
  HostContext ctx_;
  CommandTable table_;
};

TEST_F(McpCommandsTest, SetConfigStartsStopsAndReports) {
  EXPECT_EQ(call("mcp_status").value(),
            R"({"running":false,"port":3900,"address":"http://127.0.0.1:3900/mcp","clients":0})");

  EXPECT_EQ(call("mcp_set_config", {{"config", {{"enabled", true}, {"port", 0}}}}).value(), "null");
  EXPECT_EQ(ctx_.runtime->get("__app__", "mcp"), (json{{"enabled", true}, {"port", 0}, {"bindAll", false}}));
  json s = status();
  EXPECT_TRUE(s["running"]);
  const int bound = s["port"];
  EXPECT_NE(bound, 0);  // the port actually bound
  EXPECT_EQ(s["address"], fmt::format("http://127.0.0.1:{}/mcp", bound));
  Client c(static_cast<std::uint16_t>(bound));
  EXPECT_EQ(c.ask(post(R"({"id":1,"method":"ping"})")).substr(0, 15), "HTTP/1.1 200 OK");

  // The same port again: the old server lets go before the new one binds.
  EXPECT_EQ(call("mcp_set_config", {{"config", {{"enabled", true}, {"port", bound}}}}).value(), "null");
  EXPECT_EQ(status()["port"], bound);
  EXPECT_TRUE(c.closed());

  // A port held elsewhere: the error, no server, the configuration stays stored.
  asio::io_context io;
  tcp::acceptor held(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto busy = held.local_endpoint().port();
  EXPECT_EQ(call("mcp_set_config", {{"config", {{"enabled", true}, {"port", busy}}}}).error(),
            fmt::format("could not bind MCP server on 127.0.0.1:{}: Address already in use", busy));
  EXPECT_EQ(status(), (json{{"running", false},
                            {"port", busy},
                            {"address", fmt::format("http://127.0.0.1:{}/mcp", busy)},
                            {"clients", 0}}));
  EXPECT_EQ(ctx_.runtime->mcp_config().port, busy);

  EXPECT_EQ(call("mcp_set_config", {{"config", json::array({false, 4100, true})}}).value(), "null");
  EXPECT_EQ(status()["address"], "http://0.0.0.0:4100/mcp");
  EXPECT_FALSE(status()["running"]);
}

TEST_F(McpCommandsTest, BadConfigurationChangesNothing) {
  EXPECT_EQ(call("mcp_set_config", {{"config", {{"enabled", true}, {"port", 70000}}}}).error(),
            "invalid args `config` for command `mcp_set_config`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(call("mcp_set_config", {{"config", {{"port", 1}}}}).error(),
            "invalid args `config` for command `mcp_set_config`: missing field `enabled`");
  EXPECT_EQ(call("mcp_set_config", json::object()).error(),
            "invalid args `config` for command `mcp_set_config`: command mcp_set_config missing required key config");
  EXPECT_FALSE(ctx_.runtime->get("__app__", "mcp"));
}

// Overlapping applies end with one server, the one the store holds.
TEST_F(McpCommandsTest, OverlappingSetsLeaveOneServerMatchingTheStore) {
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 4; ++i) {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    ports.push_back(a.local_endpoint().port());
  }
  std::vector<std::future<CommandOutcome>> calls;
  for (auto p : ports) {
    calls.push_back(asio::co_spawn(
        runtime_.executor(),
        table_.find("mcp_set_config")->task_body(ctx_, json{{"config", {{"enabled", true}, {"port", p}}}}),
        asio::use_future));
  }
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  const auto stored = ctx_.runtime->mcp_config().port;
  EXPECT_EQ(status()["port"], stored);
  for (auto p : ports) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), p), ec);
    EXPECT_EQ(!ec, p == stored) << p;
  }
}

}  // namespace
}  // namespace korvidane::host
