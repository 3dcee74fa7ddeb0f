/*
 * Speaks the line protocol from the client side: it sends LIST, learns each point's name, type and
 * direction from the declarations, then turns value lines into cache updates and writes into
 * `name=value` lines. ReDedideIo owns the link, the byte buffer and the point table;
 * ReDedideSession owns the cache and the statistics and drives it. Discovery has to run before the
 * session is handed out, since decoding and writing both look names up in that table. Bytes left
 * over after discovery stay in the buffer for the next read cycle.
 */
#include "io/rededide/session.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/write_batch.hpp"

namespace korvidane::io::rededide {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using comm::LinkReader;
using core::IoError;
using core::JsonValue;
using core::ReadOutcome;

ReDedideIo::ReDedideIo(core::CommPtr comm, asio::any_io_executor executor, bool loopback)
    : comm_(std::move(comm)), reader_(comm_, std::move(executor)), loopback_(loopback) {}

// `line` is taken by value so that the text lives in the coroutine frame: the span given to the
// link points into it until the write has finished.
asio::awaitable<std::expected<void, IoError>> ReDedideIo::send(std::string line) {
  line += "\r\n";
  auto written = co_await comm_->write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!written) co_return std::unexpected(IoError(written.error()));
  co_return std::expected<void, IoError>{};
}

// Silence is not an error: the result is false when the wait ends without bytes, and only a failed
// or closed link gives an error.
asio::awaitable<std::expected<bool, IoError>> ReDedideIo::fill(std::chrono::milliseconds wait) {
  auto got = co_await reader_.read(buffer_, Clock::now() + wait);
  if (!got) co_return std::unexpected(IoError(got.error()));
  switch (*got) {
    case comm::LinkReader::Got::Data: co_return true;
    case comm::LinkReader::Got::Closed: co_return std::unexpected(IoError::closed("connection closed"));
    default: co_return false;
  }
}

asio::awaitable<std::expected<std::vector<core::Variable>, IoError>> ReDedideIo::discover(
    core::EventCache& cache, std::chrono::milliseconds limit) {
  if (auto sent = co_await send("LIST"); !sent) co_return std::unexpected(sent.error());
  std::vector<core::Variable> found;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Buffered lines are used up before the clock is checked or the link is read, so a reply that
    // came in one chunk is taken whole even if the deadline has passed.
    if (auto line = take_line(buffer_)) {
      auto parsed = parse_line(*line);
      if (std::holds_alternative<EndLine>(parsed)) break;
      if (auto* d = std::get_if<Declaration>(&parsed)) {
        // A name declared twice takes the newer type and direction but yields one variable:
        // `fresh` is false the second time, and only the cached value changes.
        const auto [it, fresh] = points_.insert_or_assign(d->name, Point{d->type, d->output});
        if (fresh) {
          cache.register_name(d->name);
          core::Variable v;
          v.name = d->name;
          v.type_name = std::string(type_decoder_id(d->type));
          v.size_in_bits = type_size_in_bits(d->type);
          v.write = d->output;
          found.push_back(std::move(v));
        }
        cache.set(d->name, parse_value(d->type, d->value));
      } else if (auto* v = std::get_if<ValueLine>(&parsed)) {
        // A change may arrive between declarations. It counts only for a name already declared,
        // because its type is needed to decode the value.
        if (auto it = points_.find(v->name); it != points_.end())
          cache.set(v->name, parse_value(it->second.type, v->value));
      }
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // One read waits a second at most, so with a limit of 3000 ms a device that is silent for 1000
    // ms ends discovery early. Running out of time is no failure: the points found so far are
    // returned.
    auto got = co_await reader_.read(
        buffer_, Clock::now() + std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(1000)));
    if (!got) co_return std::unexpected(IoError(got.error()));
    if (*got == comm::LinkReader::Got::Closed)
      co_return std::unexpected(IoError::closed("connection closed during discovery"));
    if (*got != comm::LinkReader::Got::Data) break;
  }
  co_return found;
}

// Takes complete lines only; a partial one stays in the buffer for a later read. A value for an
// undeclared name is decoded as a string, and a late declaration replaces the point, so lines
// after it decode by the new type.
void ReDedideIo::drain_buffered(ReadOutcome& outcome) {
  while (auto line = take_line(buffer_)) {
    if (line->empty()) continue;
    outcome.activity = true;
    auto parsed = parse_line(*line);
    if (auto* v = std::get_if<ValueLine>(&parsed)) {
      const auto it = points_.find(v->name);
      const auto type = it == points_.end() ? EReDedideType::String : it->second.type;
      outcome.updates.emplace_back(v->name, parse_value(type, v->value));
      ++outcome.messages;
    } else if (auto* d = std::get_if<Declaration>(&parsed)) {
      points_.insert_or_assign(d->name, Point{d->type, d->output});
      outcome.updates.emplace_back(d->name, parse_value(d->type, d->value));
      ++outcome.messages;
    }
  }
}

asio::awaitable<std::expected<ReadOutcome, IoError>> ReDedideIo::read_messages(std::chrono::milliseconds wait) {
  ReadOutcome outcome;
  // Past the cycle's time the rest waits for the next cycle, so that values are
  // published while the device keeps talking.
  if (wait.count() > 0 && Clock::now() - cycle_start_ >= kCycleLimit) co_return outcome;
  if (wait.count() > 0) {
    // The byte count is the buffer's growth, so it must be taken before the drain shortens the
    // buffer. With a zero wait the link is not read and only buffered lines are handled.
    const std::size_t before = buffer_.size();
    auto got = co_await fill(wait);
    if (!got) co_return std::unexpected(got.error());
    if (*got) outcome.activity = true;
    outcome.bytes = buffer_.size() - before;
  }
  drain_buffered(outcome);
  co_return outcome;
}

asio::awaitable<std::expected<bool, IoError>> ReDedideIo::write_one(const std::string& name, const JsonValue& value) {
  const auto it = points_.find(name);
  // A device takes values for its outputs only; this program's own simulated
  // device also takes them for its inputs, which is how the user sets them.
  if (it == points_.end() || (!it->second.output && !loopback_)) co_return false;
  // A value that cannot go on one line, such as a string with a line break, ends here with an
  // error and nothing is sent.
  auto text = format_value(it->second.type, value);
  if (!text) co_return std::unexpected(IoError::other(fmt::format("'{}': {}", name, text.error())));
  auto sent = co_await send(name + "=" + *text);
  if (!sent) co_return std::unexpected(sent.error());
  co_return true;
}

ReDedideSession::ReDedideSession(core::CommPtr comm, asio::any_io_executor executor, bool loopback,
                                 ReDedideTiming timing)
    : io_(std::move(comm), std::move(executor), loopback), timing_(timing) {}

asio::awaitable<std::expected<core::ProtocolSessionPtr, IoError>> ReDedideSession::connect(
    core::CommPtr comm, const core::SessionConfig& config, ReDedideTiming timing) {
  const bool loopback = config.comm_type == core::ECommType::TcpServer || config.comm_type == core::ECommType::WsServer;
  auto session =
      std::make_unique<ReDedideSession>(std::move(comm), co_await asio::this_coro::executor, loopback, timing);
  auto found = co_await session->io_.discover(session->cache_, timing.discovery);
  if (!found) co_return std::unexpected(found.error());
  std::uint32_t inputs = 0;
  for (const auto& v : *found) {
    if (!v.write) ++inputs;
  }
  session->stats_.event.subscriptions = inputs;
  // An empty discovery leaves the optional unset, so the caller gets no list rather than an empty
  // one.
  if (!found->empty()) session->discovered_ = std::move(*found);
  co_return session;
}

asio::awaitable<std::vector<core::PollValue>> ReDedideSession::poll() {
  co_return co_await core::EventPump::pump_once(io_, cache_, stats_, timing_.first_wait, timing_.burst_wait);
}

// A failed item does not stop the batch: the rest is still tried, and the last error is returned
// together with the outcome of the items. A name the device does not accept is noted as not sent
// and leaves the result a success.
asio::awaitable<std::expected<void, IoError>> ReDedideSession::write_pending(std::vector<core::WriteItem> items) {
  const auto start = Clock::now();
  std::expected<void, IoError> result{};
  core::WriteBatchParts parts;  // each write goes out alone: each has its own outcome
  for (const auto& item : items) {
    auto sent = co_await io_.write_one(item.name, item.value);
    if (!sent) {
      parts.failed(item.name, sent.error().display());
      result = std::unexpected(sent.error());
    } else if (*sent) {
      // The simulated device sends no echo to the writer, so without this the cache would keep the
      // old value.
      cache_.set(item.name, item.value);
      parts.written(item.name);
    } else {
      parts.not_sent(item.name, "the device declared no output of that name");
    }
  }
  stats_.advance_write(std::chrono::duration<double, std::milli>(Clock::now() - start).count(), result.has_value());
  if (!result) co_return std::unexpected(result.error().with_write_parts(parts.take()));
  co_return result;
}

std::optional<std::vector<core::Variable>> ReDedideSession::take_discovered_variables() {
  auto out = std::move(discovered_);
  // A moved-from optional still holds a value; without the reset a second call would hand out an
  // emptied list.
  discovered_.reset();
  return out;
}

}  // namespace korvidane::io::rededide
