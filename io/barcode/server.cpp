/*
 * Turns written values into scanned codes and sends them as lines to the connected clients. A
 * write picks the code, scan records it as the last one and queues it for each subscriber, and a
 * wake lets that client's serving coroutine swap the queue out and send it. On the host's own
 * link, lines also come in and are handed to the same write. The server's mutex is taken before a
 * subscriber's own mutex, which guards that client's queue, so code that needs both must keep this
 * order.
 */
#include "io/barcode/server.hpp"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "comm/common/client_listing.hpp"
#include "comm/common/link_reader.hpp"
#include "core/stderr_line.hpp"

namespace korvidane::io::barcode {

namespace asio = boost::asio;
using comm::LinkReader;
using core::IoError;
using core::JsonValue;

// One client's queue, filled by scan and emptied by serve_client. Once `overflowed` is set it
// stays set, and the client's service ends.
struct BarcodeServer::Subscriber {
  std::mutex mutex;
  std::deque<std::string> codes;
  std::size_t held = 0;  // bytes of the codes waiting and of the write under way
  bool overflowed = false;
  comm::LinkReader* reader = nullptr;  // under the server's lock

  // Overflow counts as well, so that the wait ends and the client can be dropped.
  bool has_codes() {
    std::lock_guard lock(mutex);
    return !codes.empty() || overflowed;
  }
  // Caller holds `mutex`.
  void push(const std::string& code) {
    if (overflowed) return;
    // A full queue gives up its oldest code and that code's bytes: with 64 waiting, the 65th
    // pushes out the first.
    if (codes.size() == kBroadcastRoom) {
      held -= codes.front().size();
      codes.pop_front();
    }
    // `held` still includes codes that were swapped out but not yet written, so a slow write
    // counts against the bound.
    if (held + code.size() > kBroadcastBytes) {
      overflowed = true;
      return;
    }
    held += code.size();
    codes.push_back(code);
  }
  void written(std::size_t bytes) {
    std::lock_guard lock(mutex);
    held -= bytes;
  }
};

BarcodeServer::BarcodeServer(const core::SessionConfig& config, std::shared_ptr<core::ServerState> state,
                             std::chrono::milliseconds send_limit)
    : bindings_(barcode_bindings(config.variables)), state_(std::move(state)), send_limit_(send_limit) {}

std::vector<core::PollValue> BarcodeServer::poll() {
  std::optional<std::string> last;
  {
    std::lock_guard lock(mutex_);
    last = last_;
  }
  std::vector<core::PollValue> out;
  out.reserve(bindings_.size());
  for (const auto& b : bindings_) {
    // A bound variable stays true until a different code is scanned, because a poll does not reset
    // last_.
    out.push_back(core::PollValue::good(
        b.name, b.match ? JsonValue(last && *last == *b.match) : JsonValue(last.value_or(std::string()))));
  }
  return out;
}

void BarcodeServer::scan(std::string code) {
  std::lock_guard lock(mutex_);
  last_ = code;
  for (const auto& s : subscribers_) {
    {
      std::lock_guard q(s->mutex);
      s->push(code);
    }
    // The code is queued before the wake, so the has_codes check of the waiting read finds it.
    if (s->reader != nullptr) s->reader->wake();
  }
}

std::expected<void, IoError> BarcodeServer::write(std::string_view name, const JsonValue& value) {
  const auto it =
      std::find_if(bindings_.begin(), bindings_.end(), [&](const BarcodeBinding& b) { return b.name == name; });
  if (it != bindings_.end() && it->match) {
    // Only true or a non-zero integer scans the bound code; false, 0 and 1.0 succeed without
    // sending anything.
    const bool on = value.is_boolean()
                        ? value.get<bool>()
                        : (value.is_number_integer() || value.is_number_unsigned()) && value.get<std::int64_t>() != 0;
    if (on) scan(*it->match);
    return {};
  }
  // Unbound and unknown names both end here. Text is sent as it stands, other values as their JSON
  // text, so the number 12 becomes "12".
  std::string code = value.is_string() ? value.get<std::string>() : value.dump();
  // A line end inside a code would reach the clients as several codes.
  if (code.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(IoError::other(fmt::format("'{}': a code cannot hold a line break", name)));
  scan(std::move(code));
  return {};
}

void BarcodeServer::take_internal_line(std::string_view line) {
  // With exceptions off, a line that is not JSON gives a value that is not an object, and it is
  // dropped silently.
  auto parsed = JsonValue::parse(line, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string() || !parsed.contains("value"))
    return;
  if (auto done = write(parsed["name"].get<std::string>(), parsed["value"]); !done)
    core::stderr_line("[barcode scanner] ", done.error().display());
}

asio::awaitable<void> BarcodeServer::serve_client(core::CommPtr comm, bool internal) {
  // Keeps the server alive while this coroutine is suspended.
  auto self = shared_from_this();
  std::shared_ptr<core::Comm> link(std::move(comm));
  comm::LinkReader reader(link, co_await asio::this_coro::executor);
  auto sub = std::make_shared<Subscriber>();
  const comm::ClientListing listed(mutex_, subscribers_, sub, reader);
  std::vector<std::uint8_t> received;
  for (;;) {
    std::deque<std::string> codes;
    bool overflowed = false;
    {
      std::lock_guard q(sub->mutex);
      // Taking the whole queue at once means the lock is not held across the writes below, so scan
      // does not wait for a slow client.
      codes.swap(sub->codes);
      overflowed = sub->overflowed;
    }
    if (overflowed) {
      std::cerr << fmt::format("[barcode scanner] dropped a client that stopped reading (more than {} bytes waiting)\n",
                               kBroadcastBytes);
      break;
    }
    bool failed = false;
    for (const auto& code : codes) {
      if (!internal) {
        state_->count_ext_read();
        state_->push_log({{"Code", code}});
      }
      const auto line = to_latin1(code) + "\r\n";
      // A client that does not take a code within the send limit has stopped reading.
      const auto sent = co_await comm::write_within(
          *link, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), send_limit_);
      // This must be the size that push added, not the line's: "CAF\xC3\x89" counts 5 bytes, while
      // its line has 6, four characters in Latin-1 and the line end.
      sub->written(code.size());
      if (sent != comm::Sent::Done) {
        if (sent == comm::Sent::Stalled)
          std::cerr << fmt::format("[barcode scanner] dropped a client that stopped reading ({} bytes not taken in {} ms)\n",
                                   line.size(), send_limit_.count());
        failed = true;
        break;
      }
    }
    if (failed) break;
    // Reading notices a client that leaves at once; only the host's own link sends
    // anything worth taking (the user's writes).
    auto got = co_await reader.read(received, std::nullopt, [&] { return sub->has_codes(); });
    if (!got || *got == comm::LinkReader::Got::Closed) break;
    if (!internal) {
      received.clear();
      continue;
    }
    // One read can hold several lines or stop inside one; an unfinished tail stays in `received`
    // for the next read.
    for (;;) {
      const auto lf = std::find(received.begin(), received.end(), '\n');
      if (lf == received.end()) break;
      take_internal_line(std::string_view(reinterpret_cast<const char*>(received.data()), lf - received.begin()));
      received.erase(received.begin(), lf + 1);
    }
    if (received.size() > kLineLimit) received.clear();
  }
  link->close();
}

}  // namespace korvidane::io::barcode
