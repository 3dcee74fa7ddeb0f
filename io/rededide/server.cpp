/*
 * Simulates a device: it holds a list of points and serves them to several clients at once. Each
 * serve_client call runs one client's loop, passing its lines to handle_line, while poll and write
 * are the host's way to the same points. A changed value is stored under points_mutex_, and
 * pass_on then queues its line in the clients' outboxes, which their own loops send. The points
 * lock is released before pass_on takes the clients lock, and a client's own mutex comes last;
 * keep that order.
 */
#include "io/rededide/server.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "comm/common/client_listing.hpp"
#include "comm/common/link_reader.hpp"
#include "comm/common/write_within.hpp"
#include "core/stderr_line.hpp"

namespace korvidane::io::rededide {

namespace asio = boost::asio;
using comm::LinkReader;
using core::JsonValue;

// The outbox is filled by pass_on and emptied by the client's own loop. Once overflowed is set it
// stays set, and the loop ends the client.
struct ReDedideServer::Client {
  std::mutex mutex;
  std::string outbox;
  bool overflowed = false;
  comm::LinkReader* reader = nullptr;  // under the clients lock

  // An overflow counts as output although the outbox was cleared, so that a waiting loop comes
  // round and drops the client.
  bool has_output() {
    std::lock_guard lock(mutex);
    return !outbox.empty() || overflowed;
  }
};

namespace {

void log_line(const std::string& text) { core::stderr_line("[rededide device] ", text); }

// Writes `text`; false when the link failed or the client took longer than `limit`
// to take it (a client that stopped reading).
asio::awaitable<bool> write_bounded(core::Comm& link, const std::string& text, std::chrono::milliseconds limit) {
  const auto sent =
      co_await comm::write_within(link, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), limit);
  if (sent == comm::Sent::Stalled)
    log_line(
        fmt::format("dropped a client that stopped reading ({} bytes not taken in {} ms)", text.size(), limit.count()));
  co_return sent == comm::Sent::Done;
}

}  // namespace

EReDedideType point_type(std::string_view type_name) {
  std::string t(type_name);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matches anywhere in the lower-cased name, and the first hit wins: "Int32 LittleEndian" is Int,
  // "Double LittleEndian" is Float, "UTF-8" is String.
  auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  if (has("bool")) return EReDedideType::Bool;
  if (has("single") || has("double") || has("float") || has("half") || has("q15")) return EReDedideType::Float;
  if (has("int")) return EReDedideType::Int;
  return EReDedideType::String;
}

ReDedideServer::ReDedideServer(const core::SessionConfig& config, std::shared_ptr<core::ServerState> state,
                               std::size_t outbox_limit, std::chrono::milliseconds send_limit)
    : state_(std::move(state)), outbox_limit_(outbox_limit), send_limit_(send_limit) {
  for (const auto& v : config.variables) {
    IoPoint p;
    p.name = v.name;
    p.type = point_type(v.type_name);
    p.output = v.write;
    // Each start text reads as its type, so poll has a value before the first write.
    p.value = p.type == EReDedideType::String ? "" : "0";
    points_.push_back(std::move(p));
  }
}

std::vector<core::PollValue> ReDedideServer::poll() {
  std::lock_guard lock(points_mutex_);
  std::vector<core::PollValue> out;
  out.reserve(points_.size());
  for (const auto& p : points_) out.push_back(core::PollValue::good(p.name, parse_value(p.type, p.value)));
  return out;
}

void ReDedideServer::pass_on(const std::string& line, const Client* except) {
  std::lock_guard lock(clients_mutex_);
  for (const auto& c : clients_) {
    if (c.get() == except) continue;
    {
      std::lock_guard out(c->mutex);
      if (c->overflowed) continue;
      // A line that fills the outbox exactly is still taken. One byte more gives the client up, so
      // a slow reader cannot make memory grow without bound.
      if (c->outbox.size() + line.size() > outbox_limit_) {
        c->overflowed = true;
        c->outbox.clear();
      } else {
        c->outbox += line;
      }
    }
    // The line is queued before the wake, so the woken loop finds it. The clients lock is still
    // held because it guards the reader pointer.
    if (c->reader != nullptr) c->reader->wake();
  }
}

std::expected<void, core::IoError> ReDedideServer::write(std::string_view name, const JsonValue& value) {
  std::string line;
  {
    std::lock_guard lock(points_mutex_);
    const auto it = std::find_if(points_.begin(), points_.end(), [&](const IoPoint& p) { return p.name == name; });
    if (it == points_.end()) return std::unexpected(core::IoError::other(fmt::format("unknown variable '{}'", name)));
    auto text = format_value(it->type, value);
    if (!text) return std::unexpected(core::IoError::other(fmt::format("'{}': {}", name, text.error())));
    it->value = *text;
    line = fmt::format("IO::{}::{}={}\r\n", it->output ? "OUT" : "IN", it->name, it->value);
  }
  // With replies disabled the value is still stored and poll returns it; only the clients are not
  // told.
  if (state_->replies_enabled()) pass_on(line, nullptr);
  return {};
}

std::string ReDedideServer::list_reply() {
  // Held for the whole list, so no value changes between its first and last line.
  std::lock_guard lock(points_mutex_);
  std::string reply;
  for (const auto& p : points_) {
    reply += fmt::format("IO::{}:{}:{}={}\r\n", p.output ? "OUT" : "IN", type_word(p.type), p.name, p.value);
  }
  reply += "IO::END\r\n";
  return reply;
}

void ReDedideServer::handle_line(const std::string& text, Client& client, bool internal, std::string& reply) {
  auto parsed = parse_line(text);
  if (std::holds_alternative<ListLine>(parsed)) {
    // The host's own link is answered even with replies disabled. An outside client's request is
    // then counted and logged, but gets no answer.
    if (!internal && !state_->replies_enabled()) {
      state_->count_ext_read();
      state_->push_log({{"Op", "LIST"}, {"DisabledReply", "true"}});
      return;
    }
    reply += list_reply();
    if (!internal) {
      state_->count_ext_read();
      state_->push_log({{"Op", "LIST"}});
    }
    return;
  }
  const auto* v = std::get_if<ValueLine>(&parsed);
  // Declarations, end marks and invalid lines from a client are ignored.
  if (v == nullptr) return;
  std::string line;
  {
    std::lock_guard lock(points_mutex_);
    const auto it = std::find_if(points_.begin(), points_.end(), [&](const IoPoint& p) { return p.name == v->name; });
    if (it == points_.end()) return;
    // A text that does not read as the point's type is stored as 0.
    auto formatted = format_value(it->type, parse_value(it->type, v->value));
    it->value = formatted ? *formatted : std::string("0");
    // Carries the stored text, not the received one: "007" for an Int point goes out as "7", while
    // the log keeps "007".
    line = fmt::format("IO::{}::{}={}\r\n", it->output ? "OUT" : "IN", it->name, it->value);
  }
  if (!internal) {
    state_->count_ext_read();
    state_->push_log({{"Op", "SET"}, {"Key", v->name}, {"Value", v->value}});
  }
  // The sender is left out, so it gets no echo of its own line.
  if (state_->replies_enabled()) pass_on(line, &client);
}

asio::awaitable<void> ReDedideServer::serve_client(core::CommPtr comm, bool internal) {
  // Keeps the server alive while this coroutine is suspended.
  auto self = shared_from_this();
  std::shared_ptr<core::Comm> link(std::move(comm));
  comm::LinkReader reader(link, co_await asio::this_coro::executor);
  auto client = std::make_shared<Client>();
  // Declared after the client and reader, so it is destroyed before them; pass_on reaches both
  // through the list.
  const comm::ClientListing listed(clients_mutex_, clients_, client, reader);
  Bytes buffer;
  for (;;) {
    std::string batch;
    bool overflowed = false;
    {
      std::lock_guard lock(client->mutex);
      // Taken out under the lock and sent after it, so pass_on can queue more during a slow write.
      batch.swap(client->outbox);
      overflowed = client->overflowed;
    }
    if (overflowed) {
      log_line(fmt::format("dropped a client that stopped reading (more than {} bytes waiting)", outbox_limit_));
      break;
    }
    if (!batch.empty() && !co_await write_bounded(*link, batch, send_limit_)) break;
    if (!link->is_ok()) break;
    auto got = co_await reader.read(buffer, std::nullopt, [&] { return client->has_output(); });
    if (!got || *got == comm::LinkReader::Got::Closed) break;
    // Woken without data: go round to send the outbox.
    if (*got != comm::LinkReader::Got::Data) continue;
    std::string reply;
    // One read may bring several lines, whose answers go out in one write. An unfinished line
    // stays in the buffer for the next read.
    while (auto line = take_line(buffer)) {
      if (line->empty()) continue;
      handle_line(*line, *client, internal, reply);
      link->note_request();
    }
    if (!reply.empty() && !co_await write_bounded(*link, reply, send_limit_)) break;
  }
  link->close();
}

}  // namespace korvidane::io::rededide
