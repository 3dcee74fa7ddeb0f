/*
 * Cuts the bytes of a reader into codes and keeps the variables' values in a cache that each poll
 * returns. A poll first resets the bound variables, then calls receive until the link falls quiet,
 * a limit is reached or the link fails. An unfinished code stays in line_ between calls and
 * between polls, so a code may arrive in pieces. Writes go out only on the host's own link and are
 * refused elsewhere.
 */
#include "io/barcode/session.hpp"

#include <iostream>

#include <fmt/format.h>

#include "core/event_pump.hpp"
#include "core/write_batch.hpp"

namespace korvidane::io::barcode {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using comm::LinkReader;
using core::IoError;
using core::JsonValue;

BarcodeSession::BarcodeSession(core::CommPtr comm, asio::any_io_executor executor, const core::SessionConfig& config,
                               bool loopback, BarcodeTiming timing)
    : comm_(std::move(comm)),
      reader_(comm_, std::move(executor)),
      bindings_(barcode_bindings(config.variables)),
      loopback_(loopback),
      timing_(timing) {
  // Until a code arrives, bound variables read false and unbound ones an empty string.
  for (const auto& b : bindings_) {
    cache_.register_name(b.name);
    cache_.set(b.name, b.match ? JsonValue(false) : JsonValue(""));
  }
}

// An error means that the link failed or closed; a step of zeros means that no data came within
// `wait`.
asio::awaitable<std::expected<BarcodeSession::Step, IoError>> BarcodeSession::receive(std::chrono::milliseconds wait) {
  Step step;
  if (wait.count() <= 0) co_return step;
  bytes_.clear();
  auto got = co_await reader_.read(bytes_, Clock::now() + wait);
  if (!got) co_return std::unexpected(IoError(got.error()));
  if (*got == comm::LinkReader::Got::Closed) co_return std::unexpected(IoError::closed("connection closed"));
  if (*got != comm::LinkReader::Got::Data) co_return step;
  step.received = !bytes_.empty();
  step.bytes = bytes_.size();
  std::vector<std::string> codes;
  for (auto b : bytes_) {
    if (b == '\r' || b == '\n') {
      // In "4001\r\n" the CR ends the code and the LF then finds line_ empty, so no empty code
      // follows.
      if (!line_.empty()) codes.push_back(std::exchange(line_, {}));
      continue;
    }
    append_latin1(line_, b);
    if (line_.size() > kLineLimit) {
      std::cerr << fmt::format("[barcode] dropped {} bytes of a code that did not end\n", line_.size());
      line_.clear();
    }
  }
  // Over WebSocket a source sends one code per message, often without a line end.
  if (comm_->at_message_end() && !line_.empty()) codes.push_back(std::exchange(line_, {}));
  step.codes = codes.size();
  if (codes.empty()) co_return step;
  // An unbound variable takes the last code of the read, a bound one looks through all of them.
  // After "4001\r\nA-7\r\n" the variable bound to 4001 is true and an unbound one shows A-7.
  for (const auto& b : bindings_) {
    if (!b.match) {
      cache_.set(b.name, JsonValue(codes.back()));
    } else if (std::find(codes.begin(), codes.end(), *b.match) != codes.end()) {
      cache_.set(b.name, JsonValue(true));
    }
  }
  co_return step;
}

asio::awaitable<std::vector<core::PollValue>> BarcodeSession::poll() {
  const auto start = Clock::now();
  // receive only sets bound variables to true, so this reset is what ends the previous cycle's
  // hit.
  for (const auto& b : bindings_) {
    if (b.match) cache_.set(b.name, JsonValue(false));
  }
  std::uint64_t codes = 0;
  bool ok = true;
  auto step = co_await receive(std::chrono::milliseconds(0));
  if (step) step = co_await receive(timing_.first_wait);
  // Bounded as the event pump's cycles are, so that codes coming without a
  // pause still show every cycle; the rest waits in the link for the next one.
  const auto follow_end = Clock::now() + core::kCycleFollowTime;
  std::size_t bytes = step ? step->bytes : 0;
  // Bytes that did not finish a code keep the loop going too, so a code cut across reads can
  // complete in this cycle.
  while (step && (step->codes > 0 || step->received)) {
    codes += step->codes;
    if (bytes >= core::kCycleReadBytes || Clock::now() >= follow_end) break;
    step = co_await receive(timing_.burst_gap);
    if (step) bytes += step->bytes;
  }
  // Codes received before the failure are not counted, but the cache keeps the values they set.
  if (!step) {
    ok = false;
    codes = 0;
  }
  stats_.advance_read(std::chrono::duration<double, std::milli>(Clock::now() - start).count(), ok);
  stats_.advance_event_poll(codes);
  co_return cache_.snapshot();
}

asio::awaitable<std::expected<void, IoError>> BarcodeSession::write_pending(std::vector<core::WriteItem> items) {
  if (loopback_) {
    // The scanner takes each write as one JSON line over the host's own link.
    std::string lines;
    // dump() escapes line breaks inside strings, so each item stays on one line, as the scanner's
    // split at LF requires.
    for (const auto& item : items) lines += JsonValue{{"name", item.name}, {"value", item.value}}.dump() + "\n";
    auto sent = co_await comm_->write(std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()));
    if (!sent) co_return std::unexpected(IoError(sent.error()));
    co_return std::expected<void, IoError>{};
  }
  std::string refused;
  core::WriteBatchParts parts;  // the same reason is each write's own
  for (const auto& item : items) {
    // A name is reported once per session. If A was refused before and A and B are written now,
    // the message names only B, while the parts still hold both.
    if (refused_.insert(item.name).second) refused += (refused.empty() ? "" : ", ") + item.name;
    parts.failed(item.name, fmt::format("Barcode does not accept writes ({})", item.name));
  }
  if (!refused.empty())
    co_return std::unexpected(
        IoError::other(fmt::format("Barcode does not accept writes ({})", refused)).with_write_parts(parts.take()));
  co_return std::expected<void, IoError>{};
}

}  // namespace korvidane::io::barcode
