#include "host/mcp/http.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include <malloc.h>
#include <sys/ioctl.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/clock.hpp"
#include "core/descriptor_errors.hpp"
#include "core/json.hpp"
#include "core/long_task.hpp"
#include "core/session_config.hpp"
#include "core/utf8.hpp"
#include "host/app_state.hpp"
#include "host/mcp/rpc.hpp"
#include "host/shell/client_loops.hpp"
#include "log/text_util.hpp"

namespace korvidane::host::mcp {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long accepting pauses after an error that passes by itself.
constexpr std::chrono::milliseconds kAcceptPause{250};

// ---- text helpers ---------------------------------------------------------------------

// The code point at `i` of valid UTF-8 text and its length in bytes.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  const std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// Unicode's White_Space property.
bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = code_point_at(s, i);
    if (!is_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_space(code_point_at(s, start).first)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// The first two pieces of the line split at runs of white space.
std::pair<std::string_view, std::string_view> method_and_path(std::string_view line) {
  std::string_view pieces[2];
  std::size_t found = 0;
  std::string_view rest = trim_start(line);
  while (found < 2 && !rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size()) {
      auto [cp, len] = code_point_at(rest, i);
      if (is_space(cp)) break;
      i += len;
    }
    pieces[found++] = rest.substr(0, i);
    rest = trim_start(rest.substr(i));
  }
  return {pieces[0], pieces[1]};
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits with an optional "+"; none when the value is anything else. A number
// too large for 64 bits reads as the largest value (it is refused as too large).
std::optional<std::uint64_t> content_length_of(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (!all_digits(value)) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return UINT64_MAX;
    n = n * 10 + d;
  }
  return n;
}

bool is_ipv4_loopback(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  std::string_view first;
  while (parts < 4) {
    std::size_t j = s.find('.', i);
    std::string_view octet = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!all_digits(octet) || octet.size() > 3 || std::stoi(std::string(octet)) > 255) return false;
    if (parts == 0) first = octet;
    ++parts;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return parts == 4 && s.find('.', i) == std::string_view::npos && first == "127";
}

// ---- the buffered reader --------------------------------------------------------------

enum class ReadResult { Ok, End, TooLong };

class Reader {
 public:
  explicit Reader(tcp::socket& socket) : socket_(socket) {}

  // True when bytes of a next request are already here.
  bool holds_bytes() const { return end_ > begin_; }
  // Called once when bytes arrive while `waiting` (between two requests).
  void on_request_begun(std::function<void()> begun) { begun_ = std::move(begun); }
  void set_waiting(bool waiting) { waiting_ = waiting; }

  // The next line with its line ending. End: the stream ended, failed or the
  // line is not UTF-8; TooLong: more than kMaxLine bytes before the ending.
  asio::awaitable<ReadResult> line(std::string_view& out) {
    for (;;) {
      const char* from = buffer_.data() + begin_;
      const void* lf = std::memchr(from, '\n', end_ - begin_);
      if (lf != nullptr) {
        const std::size_t len = static_cast<const char*>(lf) - from + 1;
        if (len > kMaxLine + 2) co_return ReadResult::TooLong;
        out = std::string_view(from, len);
        begin_ += len;
        if (!log::is_valid_utf8(out)) co_return ReadResult::End;
        co_return ReadResult::Ok;
      }
      if (end_ - begin_ >= kMaxLine + 2) co_return ReadResult::TooLong;
      if (!co_await fill()) co_return ReadResult::End;
    }
  }

  // Exactly n bytes of body, taken as they arrive; false when the stream ends first.
  asio::awaitable<bool> body(std::string& out, std::size_t n) {
    out.clear();
    while (out.size() < n) {
      if (begin_ == end_ && !co_await fill()) co_return false;
      const std::size_t take = std::min(n - out.size(), end_ - begin_);
      out.append(buffer_.data() + begin_, take);
      begin_ += take;
    }
    co_return true;
  }

 private:
  asio::awaitable<bool> fill() {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_), kTuple);
    if (ec || n == 0) co_return false;
    end_ += n;
    if (waiting_) {
      waiting_ = false;
      if (begun_) begun_();
    }
    co_return true;
  }

  tcp::socket& socket_;
  std::function<void()> begun_;
  bool waiting_ = false;
  // Room for a longest line and a partial read behind it.
  std::array<char, 2 * kMaxLine + 16> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// ---- replies ---------------------------------------------------------------------------

constexpr std::string_view kPreflight =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Mcp-Session-Id\r\n"
    "Content-Length: 0\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";
static_assert(kPreflight.size() == 207);

std::string_view reason_of(int code) {
  switch (code) {
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "OK";
  }
}

// The header block of a reply whose body of `body_size` bytes follows.
void append_head(std::string& out, int code, std::string_view content_type, std::size_t body_size, bool close) {
  fmt::format_to(std::back_inserter(out),
                 "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccess-Control-Allow-Origin: *\r\n"
                 "Connection: {}\r\n\r\n",
                 code, reason_of(code), content_type, body_size, close ? "close" : "keep-alive");
}

void append_reply(std::string& out, int code, std::string_view content_type, std::string_view body, bool close) {
  append_head(out, code, content_type, body.size(), close);
  out.append(body);
}

// Buffers a connection keeps between requests up to this capacity; larger ones
// (a long body or answer) are given back once their request is done.
constexpr std::size_t kKeptCapacity = 64 * 1024;
// After an answer this large, the allocator is asked to return the pages freed
// by it and by the values built for it: freed heap memory otherwise stays with
// the process, and a few large answers would keep the host's footprint high.
constexpr std::size_t kTrimAfter = 1024 * 1024;

// Gives back a buffer's memory when it has grown past what a connection keeps;
// true when it had held at least kTrimAfter bytes.
bool release_large(std::string& buffer) {
  if (buffer.capacity() <= kKeptCapacity) {
    buffer.clear();
    return false;
  }
  const bool large = buffer.capacity() >= kTrimAfter;
  std::string().swap(buffer);
  return large;
}

// A refusal after which the connection closes: a short JSON body.
void append_refusal(std::string& out, int code, std::string_view why) {
  append_reply(out, code, "application/json", core::write_compact(nlohmann::json{{"error", why}}), true);
}

// ---- the JSON-RPC exchange -------------------------------------------------------------

// The reply body of POST /mcp; empty when nothing is to be answered (202). A
// batch's answers are written out one by one as they are made; once they hold
// kMaxBatchAnswer bytes, the requests left are not run and each is told so.
std::string rpc_reply_body(std::string_view body, AppState& state) {
  auto parsed = core::parse_json(body);
  // The JSON reader quotes the bytes it stopped at, and an answer must stay UTF-8.
  if (!parsed)
    return core::write_compact(
        jsonrpc_error(nullptr, kParseError, core::lossy_utf8(fmt::format("parse error: {}", parsed.error().text()))));
  const nlohmann::json& value = *parsed;
  const std::vector<std::string> texts = write_value_texts(body, value);
  auto text_of = [&](std::size_t i) { return i < texts.size() ? std::string_view(texts[i]) : std::string_view(); };
  if (!value.is_array()) {
    auto answer = handle_jsonrpc(value, state, text_of(0));
    return answer ? core::write_compact(*answer) : std::string();
  }
  if (value.size() > kMaxBatch)
    return core::write_compact(jsonrpc_error(
        nullptr, kInvalidRequest, fmt::format("invalid request: a batch holds at most {} requests", kMaxBatch)));
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::optional<nlohmann::json> answer;
    if (out.size() < kMaxBatchAnswer) {
      answer = handle_jsonrpc(value[i], state, text_of(i));
    } else if (const nlohmann::json* id = request_id(value[i])) {
      answer = jsonrpc_error(*id, kNotRun,
                             fmt::format("not run: the answers of one batch hold at most {} MiB ({} bytes), and the "
                                         "answers before this request reached that; send it again",
                                         kMaxBatchAnswer >> 20, kMaxBatchAnswer));
    }
    if (!answer) continue;
    out.push_back(out.empty() ? '[' : ',');
    core::append_compact(out, *answer);
  }
  if (!out.empty()) out.push_back(']');
  return out;
}

struct Request {
  std::string_view method;
  std::string_view path;
  std::uint64_t content_length = 0;
  bool has_length = false;
  bool bad_length = false;
  // Two Content-Length lines that differ: the body's end cannot be told.
  bool conflicting_length = false;
  bool chunked = false;
  bool foreign_origin = false;
  bool foreign_host = false;
};

void read_header(Request& request, std::string_view line, bool loopback_only) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "content-length")) {
    auto n = content_length_of(value);
    if (request.has_length && n && !request.bad_length && *n != request.content_length)
      request.conflicting_length = true;
    request.has_length = true;
    request.bad_length = request.bad_length || !n;
    request.content_length = n.value_or(0);
  } else if (iequals(name, "transfer-encoding")) {
    request.chunked = true;
  } else if (iequals(name, "origin")) {
    if (!is_loopback_origin(value)) request.foreign_origin = true;
  } else if (loopback_only && iequals(name, "host")) {
    if (!is_loopback_host(value)) request.foreign_host = true;
  }
}

// Closes the connection when it has not done its next step (begun a request, or
// sent all of one) by its deadline.
asio::awaitable<void> watch_idle(std::shared_ptr<McpConnection> connection) {
  while (!connection->ended) {
    connection->timer.expires_at(connection->deadline);
    co_await connection->timer.async_wait(kTuple);
    if (connection->ended) break;
    if (std::chrono::steady_clock::now() >= connection->deadline) {
      connection->close();
      break;
    }
  }
}

// Closes a connection; spawned on the connection's own executor.
asio::awaitable<void> close_on_own_executor(std::shared_ptr<McpConnection> connection) {
  connection->close();
  co_return;
}

}  // namespace

void mcp_log_line(AppState& state, const std::string& line) { app_log_line(state, "MCP: " + line); }

bool is_loopback_origin(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() < scheme.size() || !iequals(origin.substr(0, scheme.size()), scheme)) return false;
  std::string_view rest = origin.substr(scheme.size());
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!all_digits(port)) return false;
    }
  } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!all_digits(port)) return false;
  }
  return iequals(host, "127.0.0.1") || iequals(host, "localhost") || host == "[::1]";
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !all_digits(after.substr(1)))) return false;
    return name == "[::1]";
  }
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return iequals(name, "localhost") || is_ipv4_loopback(name);
}

McpConnection::McpConnection(tcp::socket s)
    : socket(std::move(s)),
      timer(socket.get_executor()),
      descriptor(socket.native_handle()),
      opened(core::steady_ticks()) {}

void McpConnection::expire_at(std::chrono::steady_clock::time_point when) {
  const bool sooner = when < deadline;
  deadline = when;
  if (sooner) timer.cancel();
}

void McpConnection::close() {
  boost::system::error_code ignored;
  socket.close(ignored);
  timer.cancel();
}

bool McpConnections::add(const std::shared_ptr<McpConnection>& connection) {
  std::shared_ptr<McpConnection> making_room;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (open_.size() >= kMaxConnections) {
      // Without this, a few clients that keep their connections busy enough would
      // lock every other one out for as long as they like.
      making_room = take_oldest();
      if (open_.size() >= kMaxConnections) return false;
    }
    open_.push_back(Entry{connection.get(), connection});
  }
  if (making_room) {
    auto executor = making_room->socket.get_executor();
    asio::post(executor, [making_room] { making_room->close(); });
  }
  return true;
}

void McpConnections::erase_at(std::size_t i) {
  open_[i] = std::move(open_.back());
  open_.pop_back();
}

bool McpConnection::has_sent() const {
  if (last_answer != 0) return true;
  // A request that has arrived but that the connection's loop has not read yet
  // (it may be busy, or not yet scheduled) is sent all the same. The descriptor
  // may have been closed meanwhile, or even reused: at worst the choice is
  // another connection's.
  int waiting = 0;
  return ::ioctl(descriptor, FIONREAD, &waiting) == 0 && waiting > 0;
}

std::shared_ptr<McpConnection> McpConnections::take_oldest() {
  // Connections that have sent no whole request come first, the longest open
  // first, then the others by their last answer: newcomers that send nothing,
  // however fast they come, only ever displace one another, and a client that
  // keeps asking is closed last. One whose answer is being computed is never
  // closed under it.
  struct Candidate {
    std::shared_ptr<McpConnection> connection;
    std::size_t at;
    bool sent;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < open_.size();) {
    auto connection = open_[i].connection.lock();
    if (!connection) {
      erase_at(i);  // ended and gone, though its handler had not yet said so
      continue;
    }
    if (!connection->answering) {
      const bool sent = connection->has_sent();
      candidates.push_back(Candidate{std::move(connection), i, sent});
    }
    ++i;
  }
  // The newest of those that have sent nothing is spared while another can
  // make room: its client may be about to send, and two clients connecting
  // together would otherwise shut each other out.
  auto newest_silent = candidates.end();
  for (auto it = candidates.begin(); it != candidates.end(); ++it)
    if (!it->sent && (newest_silent == candidates.end() || it->connection->opened > newest_silent->connection->opened))
      newest_silent = it;
  if (newest_silent != candidates.end() && candidates.size() > 1) candidates.erase(newest_silent);
  auto rank = [](const Candidate& c) {
    const std::int64_t answered = c.connection->last_answer;
    return std::pair{c.sent, answered != 0 ? answered : c.connection->opened};
  };
  auto oldest = std::min_element(candidates.begin(), candidates.end(),
                                 [&](const Candidate& a, const Candidate& b) { return rank(a) < rank(b); });
  if (oldest == candidates.end()) return nullptr;
  erase_at(oldest->at);
  return std::move(oldest->connection);
}

std::shared_ptr<McpConnection> McpConnections::make_room() {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  return take_oldest();
}

void McpConnections::remove(const McpConnection* connection) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < open_.size(); ++i) {
    if (open_[i].key == connection) {
      erase_at(i);
      return;
    }
  }
}

void McpConnections::close_all() {
  std::vector<Entry> open;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open = open_;
  }
  for (auto& entry : open) {
    if (auto connection = entry.connection.lock()) {
      auto executor = connection->socket.get_executor();
      asio::post(executor, [connection] { connection->close(); });
    }
  }
}

std::size_t McpConnections::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

asio::awaitable<void> handle_mcp_connection(std::shared_ptr<McpConnection> connection,
                                            std::shared_ptr<McpServerShared> shared) {
  tcp::socket& socket = connection->socket;
  connection->deadline = std::chrono::steady_clock::now() + shared->idle_timeout;
  // Left to itself: its one wait reports errors as values and cannot throw, and
  // it ends at the next wake-up once the connection has ended.
  asio::co_spawn(socket.get_executor(), watch_idle(connection), asio::detached);

  Reader reader(socket);
  // Between requests a connection may wait idle_timeout; once a request has begun
  // it has request_timeout to arrive whole.
  reader.on_request_begun(
      [&] { connection->expire_at(std::chrono::steady_clock::now() + shared->request_timeout); });
  reader.set_waiting(true);
  std::string request_line;
  std::string body;
  std::string reply;
  std::string answer;
  auto give_back = [&] {
    const bool large = release_large(body) | release_large(answer);
    reply.clear();
    if (large) ::malloc_trim(0);
  };
  for (;;) {
    bool close_after = false;
    std::string_view line;
    ReadResult got = co_await reader.line(line);
    if (got == ReadResult::End) break;
    Request request;
    if (got == ReadResult::TooLong) {
      append_refusal(reply, 431, "request line too long");
      close_after = true;
    } else {
      request_line.assign(line);
      std::tie(request.method, request.path) = method_and_path(request_line);
      std::size_t headers = 0;
      for (;;) {
        got = co_await reader.line(line);
        if (got != ReadResult::Ok) break;
        line = trim_end(line);
        if (line.empty()) break;
        if (++headers > kMaxHeaderLines) {
          got = ReadResult::TooLong;
          break;
        }
        read_header(request, line, shared->loopback_only);
      }
      if (got == ReadResult::End) break;
      if (got == ReadResult::TooLong) {
        append_refusal(reply, 431, "request header fields too large");
      } else if (request.chunked) {
        append_refusal(reply, 501, "Transfer-Encoding is not supported; send a Content-Length");
      } else if (request.bad_length) {
        append_refusal(reply, 400, "Content-Length is not a decimal number");
      } else if (request.conflicting_length) {
        append_refusal(reply, 400, "Content-Length is given twice with different values");
      } else if (request.foreign_origin || request.foreign_host) {
        append_refusal(reply, 403, request.foreign_origin ? "origin not allowed" : "host not allowed");
      } else if (request.content_length > kMaxBody) {
        append_reply(reply, 413, "text/plain", "payload too large", true);
      }
      close_after = !reply.empty();
    }

    if (!close_after) {
      if (!co_await reader.body(body, static_cast<std::size_t>(request.content_length))) break;
      std::string_view path = request.path.substr(0, request.path.find('?'));
      if (request.method == "OPTIONS") {
        reply.append(kPreflight);
      } else if (request.method == "POST" && path == "/mcp") {
        // Counted as answering also while an answer throws on its way out.
        struct Answering {
          McpConnection& connection;
          std::atomic<std::uint32_t>& clients;
          Answering(McpConnection& c, std::atomic<std::uint32_t>& n) : connection(c), clients(n) {
            clients.fetch_add(1);
            connection.answering = true;
          }
          ~Answering() {
            connection.answering = false;
            clients.fetch_sub(1);
          }
        };
        {
          Answering answering(*connection, *shared->clients);
          if (shared->before_answer) shared->before_answer(body);
          answer = rpc_reply_body(body, *shared->state);
        }
        // The answer goes out from its own buffer, after the header block: no copy.
        if (answer.empty()) {
          append_reply(reply, 202, "text/plain", "", false);
        } else {
          append_head(reply, 200, "application/json", answer.size(), false);
        }
      } else if (request.method == "GET" && path == "/mcp") {
        append_reply(reply, 405, "text/plain", "method not allowed", false);
      } else {
        append_reply(reply, 404, "text/plain", "not found", false);
      }
    }

    connection->last_answer = core::steady_ticks();
    const std::array<asio::const_buffer, 2> out{asio::buffer(reply), asio::buffer(answer)};
    auto [ec, n] = co_await asio::async_write(socket, out, kTuple);
    give_back();
    if (ec || close_after) break;
    if (reader.holds_bytes()) {
      connection->expire_at(std::chrono::steady_clock::now() + shared->request_timeout);
    } else {
      connection->expire_at(std::chrono::steady_clock::now() + shared->idle_timeout);
      reader.set_waiting(true);
    }
  }

  give_back();
  end_mcp_connection(*connection, *shared);
}

void end_mcp_connection(McpConnection& connection, McpServerShared& shared) {
  connection.ended = true;
  boost::system::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.close();
  shared.connections.remove(&connection);
}

asio::awaitable<void> run_accept_loop(tcp::acceptor acceptor, core::StopSignal shutdown,
                                      std::shared_ptr<McpServerShared> shared, ClientLoops* loops) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor own = co_await asio::this_coro::executor;
  for (;;) {
    const asio::any_io_executor client_ex = loops != nullptr ? loops->next() : asio::make_strand(own);
    auto got = co_await (acceptor.async_accept(client_ex, kTuple) || shutdown.wait_or_cancel());
    if (got.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(got));
    if (ec) {
      if (shutdown.fired() || !acceptor.is_open()) break;
      // Out of file descriptors: the client waiting in the backlog gets the one of
      // the connection make_room chooses. Accepting fails so before it looks for a
      // client, so first wait until one is there.
      if (core::is_out_of_descriptors(ec)) {
        auto waited = co_await (acceptor.async_wait(tcp::acceptor::wait_read, kTuple) || shutdown.wait_or_cancel());
        if (waited.index() == 1) break;
        if (auto [wait_error] = std::get<0>(waited); wait_error) {
          if (!acceptor.is_open()) break;
        } else if (auto room = shared->connections.make_room()) {
          // Closed on its own executor, and accepting goes on once that is done.
          // (Named first, and no lambda: g++ 12 destroys a capturing lambda passed
          // inside co_await twice, which released the connection once too often
          // and freed it under its handler.)
          const asio::any_io_executor room_ex = room->socket.get_executor();
          auto closing = asio::co_spawn(room_ex, close_on_own_executor(std::move(room)), asio::use_awaitable);
          co_await std::move(closing);
          continue;
        }
      }
      // Out of file handles and the like: accepting again at once would only spin
      // while the client waiting in the backlog stays there.
      asio::steady_timer pause(own, kAcceptPause);
      auto waited = co_await (pause.async_wait(kTuple) || shutdown.wait_or_cancel());
      if (waited.index() == 1) break;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<McpConnection>(std::move(socket));
    if (!shared->connections.add(connection)) {
      // Too many open connections, or the server is stopping: close at once.
      asio::post(client_ex, [connection] { connection->close(); });
      continue;
    }
    // A connection that throws is logged and taken out of the open ones, as one that ended.
    core::start_task(client_ex, "MCP server connection", handle_mcp_connection(connection, shared),
                     core::TaskHooks{[shared](const std::string& line) { mcp_log_line(*shared->state, line); },
                                     [connection, shared] { end_mcp_connection(*connection, *shared); }});
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace korvidane::host::mcp
