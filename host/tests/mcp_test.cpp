// The MCP server: JSON-RPC answers and tools over the application state, the
// HTTP handler's exact bytes and limits on a real socket, and the server's
// lifecycle through mcp_set_config and mcp_status.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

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
            R"(error: value refused for i16: short holds whole numbers from -32768 to 32767, not "abc")");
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
  // True when the server closed the connection (a read gives end of stream).
  bool closed() {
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
    auto started = start_mcp_server(runtime_.executor(), nullptr, state_, config, options);
    ASSERT_TRUE(started) << started.error();
    server_ = *started;
  }
  std::uint16_t port() const { return server_->port; }

  Runtime runtime_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<McpServerHandle> server_;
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

// Through the server on its socket: a number an integer type cannot hold as it
// is (its encoder would write the low bits or drop the fraction) is refused
// with the type and its range, and nothing is queued for it; what fits,
// numeric text included, is queued as sent.
TEST_F(McpHttpTest, WriteVariableRefusesWhatAnIntegerTypeCannotHold) {
  state_->variables.set({variable("hr", "ushort", true), variable("s8", "sbyte", true), variable("u64", "ulong", true),
                         variable("i128", "Int128 LittleEndian", true), variable("f", "float", true)});
  struct Case {
    const char* name;
    const char* value;
    const char* refusal;  // nullptr: queued
  } cases[] = {
      {"hr", "70000", "ushort holds whole numbers from 0 to 65535, not 70000"},
      {"hr", "-1", "ushort holds whole numbers from 0 to 65535, not -1"},
      {"hr", "1.7", "ushort holds whole numbers from 0 to 65535, not 1.7"},
      {"hr", "65536.0", "ushort holds whole numbers from 0 to 65535, not 65536.0"},
      {"hr", "1e300", "ushort holds whole numbers from 0 to 65535, not 1e300"},
      {"hr", R"("70000")", R"(ushort holds whole numbers from 0 to 65535, not "70000")"},
      {"hr", R"("4.5")", R"(ushort holds whole numbers from 0 to 65535, not "4.5")"},
      {"hr", R"("42")", nullptr},
      {"hr", "65535", nullptr},
      {"hr", "0", nullptr},
      {"hr", "42.0", nullptr},
      {"s8", "-129", "sbyte holds whole numbers from -128 to 127, not -129"},
      {"s8", "128", "sbyte holds whole numbers from -128 to 127, not 128"},
      {"s8", "-0.5", "sbyte holds whole numbers from -128 to 127, not -0.5"},
      {"s8", "-128", nullptr},
      {"u64", "-1", "ulong holds whole numbers from 0 to 18446744073709551615, not -1"},
      {"u64", "18446744073709551615", nullptr},
      {"i128", "1e30",
       "Int128 LittleEndian holds whole numbers from -170141183460469231731687303715884105728 to "
       "170141183460469231731687303715884105727 (beyond 64 bits written as text), not 1e30"},
      {"i128", "1.5",
       "Int128 LittleEndian holds whole numbers from -170141183460469231731687303715884105728 to "
       "170141183460469231731687303715884105727, not 1.5"},
      {"i128", R"("-170141183460469231731687303715884105728")", nullptr},
      {"f", "1.7", nullptr},
  };
  Client c(port());
  std::vector<std::pair<std::string, json>> expected;
  for (const auto& k : cases) {
    const std::string reply = c.ask(post(fmt::format(
        R"({{"id":1,"method":"tools/call","params":{{"name":"write_variable","arguments":{{"name":"{}","value":{}}}}}}})",
        k.name, k.value)));
    const auto at = reply.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << reply;
    const json result = json::parse(reply.substr(at + 4))["result"];
    const std::string text = result["content"][0]["text"];
    if (k.refusal != nullptr) {
      EXPECT_TRUE(result["isError"].get<bool>()) << k.name << " " << k.value;
      EXPECT_EQ(text, fmt::format("value refused for {}: {}", k.name, k.refusal));
    } else {
      EXPECT_FALSE(result["isError"].get<bool>()) << k.name << " " << k.value << ": " << text;
      EXPECT_EQ(json::parse(text)["queued"], json::parse(k.value)) << text;
      expected.emplace_back(k.name, json::parse(k.value));
    }
  }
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
    std::unique_lock<std::mutex> hold;
    std::promise<void> release;
    std::thread holder([&] { state_->variables.with([&](auto&) { release.get_future().wait(); }); });
    std::this_thread::sleep_for(50ms);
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
