/*
 * Polls and writes the variables of an S7 controller through a link, awaiting the reply to each
 * job before the next one is sent. poll reads the planned blocks one by one with read_bytes and
 * lets the poller turn them into values. write_pending splits a batch: single bits go through
 * write_bit, the rest is composed into blocks for write_bytes, and both end in write_item. The PDU
 * length of the link limits each job, so longer blocks are cut into several. The first write that
 * fails stops the rest of its batch, and what was sent before it stays written.
 */
#include "io/siemens/session.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/coroutine_frames.hpp"

namespace korvidane::io::siemens {

namespace asio = boost::asio;

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Read reply: 12-byte header, 2 parameter bytes, 4 bytes of item header.
constexpr std::uint64_t kReadOverhead = 18;
// Write request: 10-byte header, 14 parameter bytes, 4 bytes of data item header.
constexpr std::uint64_t kWriteOverhead = 28;
// A PDU length below this is taken as this, so that every job carries data.
constexpr std::uint64_t kMinPdu = 64;

// Builds the address of one job from a byte range. Counters and timers are addressed by element of
// 2 bytes, so bytes 6 to 9 become element 3 with length 2. Other areas take a length in bytes and
// an address in bits, so byte 10 becomes address 80. The length field has 16 bits, so callers pass
// a range already cut to the PDU.
S7VariableItem item_for(const S7Key& key, std::uint64_t start, std::uint64_t len) {
  S7VariableItem item;
  item.db = key.db;
  item.area = key.area;
  if (is_element_area(key.area)) {
    item.transport_size = key.area == 0x1C ? kTsCounter : kTsTimer;
    item.length = static_cast<std::uint16_t>(len / 2);
    item.address = static_cast<std::uint32_t>(start / 2);
  } else {
    item.transport_size = kTsByte;
    item.length = static_cast<std::uint16_t>(len);
    item.address = static_cast<std::uint32_t>(start * 8);
  }
  return item;
}

// A header error of a reply, if it has one.
std::optional<SiemensError> header_error(const S7Packet& reply) {
  if (reply.error_class == 0 && reply.error_code == 0) return std::nullopt;
  return SiemensError::protocol(header_error_name(reply.error_class, reply.error_code));
}

}  // namespace

SiemensSession::SiemensSession(std::unique_ptr<S7Link> link, std::vector<S7Address> addresses)
    : link_(std::move(link)), poller_(build_s7_plan(std::move(addresses))) {}

std::uint64_t SiemensSession::max_read_bytes() const {
  // The minimum is applied before the subtraction, because an unsigned difference would wrap for a
  // PDU shorter than the overhead. A PDU of 240 leaves 222 bytes, and one of 64 or less leaves 46.
  std::uint64_t n = std::max<std::uint64_t>(link_->pdu_length(), kMinPdu) - kReadOverhead;
  return n & ~std::uint64_t{1};  // whole counter and timer elements
}

std::uint64_t SiemensSession::max_write_bytes() const {
  std::uint64_t n = std::max<std::uint64_t>(link_->pdu_length(), kMinPdu) - kWriteOverhead;
  // An odd rest is rounded down so that no counter or timer is split between two jobs: a PDU of
  // 241 leaves 213, which becomes 212.
  return n & ~std::uint64_t{1};
}

asio::awaitable<std::expected<Bytes, SiemensError>> SiemensSession::read_bytes(const S7Key& key, std::uint64_t start,
                                                                               std::uint64_t len) {
  Bytes out;
  out.reserve(len);
  const std::uint64_t step = max_read_bytes();
  // With a PDU of 240, 500 bytes are read as 222, 222 and 56. A length of 0 sends no job and gives
  // an empty result.
  for (std::uint64_t at = start; at < start + len; at += step) {
    const std::uint64_t n = std::min(step, start + len - at);
    auto reply = co_await link_->job(encode_read_var_param(item_for(key, at, n)), {});
    // An error in any job discards the parts already read: the caller gets the whole range or none
    // of it.
    if (!reply) co_return std::unexpected(reply.error());
    // The second parameter byte is the item count. When there is no item to parse, an error in the
    // reply header is preferred as the reason, since it says more than the general message.
    if (reply->parameter.size() < 2 || reply->parameter[1] == 0 || reply->data.empty()) {
      if (auto e = header_error(*reply)) co_return std::unexpected(*e);
      co_return std::unexpected(SiemensError::protocol("read reply carries no item"));
    }
    auto item = S7ResponseItem::parse(reply->data);
    if (!item) co_return std::unexpected(item.error());
    // Checked before the lengths, because a refused item can come without data and would otherwise
    // be reported as a short read.
    if (item->return_code != kRcSuccess)
      co_return std::unexpected(SiemensError::protocol("read refused: " + return_code_name(item->return_code)));
    // An item that announces more data than it carries was cut short: what
    // did arrive is not taken for the block.
    const std::size_t declared = S7ResponseItem::byte_count(item->transport_size, item->length);
    if (item->data.size() < declared)
      co_return std::unexpected(SiemensError::protocol(
          fmt::format("read reply for {} bytes {}-{}: the item announces {} bytes and carries {}", s7_key_label(key),
                      at, at + n - 1, declared, item->data.size())));
    // Here the item is complete in itself but holds less than was asked for.
    if (item->data.size() < n)
      co_return std::unexpected(
          SiemensError::protocol(fmt::format("short read: {} of {} bytes", item->data.size(), n)));
    // Bytes beyond the requested count are left out, so that the next part lands at its right
    // offset.
    out.insert(out.end(), item->data.begin(), item->data.begin() + static_cast<std::ptrdiff_t>(n));
  }
  co_return out;
}

asio::awaitable<std::expected<void, SiemensError>> SiemensSession::write_item(const S7VariableItem& item,
                                                                              std::uint8_t data_ts,
                                                                              std::uint16_t data_len,
                                                                              std::span<const std::uint8_t> bytes) {
  // Header of the data item: a zero byte, the transport size and the length with its high byte
  // first. The length is in the unit that the transport size calls for, so the caller has to pass
  // a matching pair.
  Bytes data{0x00, data_ts, static_cast<std::uint8_t>(data_len >> 8), static_cast<std::uint8_t>(data_len)};
  data.insert(data.end(), bytes.begin(), bytes.end());
  auto reply = co_await link_->job(encode_write_var_param(item), std::move(data));
  if (!reply) co_return std::unexpected(reply.error());
  // A write reply brings only a return code for the item, so one byte of data is enough. Without
  // it the header error, if set, is the reason given.
  if (reply->data.empty()) {
    if (auto e = header_error(*reply)) co_return std::unexpected(*e);
    co_return std::unexpected(SiemensError::protocol("write reply carries no return code"));
  }
  if (reply->data[0] != kRcSuccess)
    co_return std::unexpected(SiemensError::protocol("write refused: " + return_code_name(reply->data[0])));
  co_return std::expected<void, SiemensError>{};
}

asio::awaitable<std::expected<void, SiemensError>> SiemensSession::write_bytes(const S7Key& key, std::uint64_t start,
                                                                               std::span<const std::uint8_t> bytes,
                                                                               core::BlockProgress* progress) {
  const std::uint64_t step = max_write_bytes();
  // The step is even, so element areas are cut between elements. With a PDU of 240, 300 bytes go
  // out as 212 and 88.
  for (std::uint64_t off = 0; off < bytes.size(); off += step) {
    const std::uint64_t n = std::min<std::uint64_t>(step, bytes.size() - off);
    S7VariableItem item = item_for(key, start + off, n);
    const bool elements = is_element_area(key.area);
    // Element areas send octets with the length in bytes, other areas send byte data with the
    // length in bits: 212 bytes are announced as 212 or as 1696.
    auto w = co_await write_item(item, elements ? kDataOctet : kDataByte,
                                 static_cast<std::uint16_t>(elements ? n : n * 8), bytes.subspan(off, n));
    // Noted before the error check, so that the failed part is recorded too. The range is in bits
    // from the start of the block: the second part of 300 bytes is 1696 to 2400.
    if (progress != nullptr) progress->note(w.has_value(), off * 8, (off + n) * 8);
    if (!w) co_return w;
  }
  co_return std::expected<void, SiemensError>{};
}

asio::awaitable<std::expected<void, SiemensError>> SiemensSession::write_bit(const S7Key& key, std::uint64_t byte,
                                                                             std::uint8_t bit, bool value) {
  S7VariableItem item;
  item.db = key.db;
  item.area = key.area;
  item.transport_size = kTsBit;
  item.length = 1;
  // Bit 4 of byte 11 becomes address 92.
  item.address = static_cast<std::uint32_t>(byte * 8 + bit);
  // Stays in the coroutine frame until the awaited write is done, which keeps the span over it
  // valid.
  const std::uint8_t b = value ? 1 : 0;
  co_return co_await write_item(item, kDataBit, 1, std::span<const std::uint8_t>(&b, 1));
}

asio::awaitable<std::vector<core::PollValue>> SiemensSession::poll() {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<core::BlockRead> reads;
  // The results are passed on without their keys, so they must match these requests in number and
  // order. A failed read therefore takes its place as an error, and the blocks after it are still
  // read.
  const auto& requests = poller_.read_requests();
  reads.reserve(requests.size());
  for (const auto& r : requests) {
    auto bytes = co_await read_bytes(r.key, r.start, r.len);
    if (bytes)
      reads.emplace_back(std::move(*bytes));
    else
      reads.emplace_back(std::unexpected(bytes.error().to_string()));
  }
  co_return poller_.finish_poll(t0, reads);
}

// g++ 12 warns -Wmismatched-new-delete at the end of this coroutine, though its
// frame is freed by the allocator that made it: a false positive, silenced
// for this function alone (core/coroutine_frames.hpp says more).
KV_COROUTINE_FRAMES_BEGIN
asio::awaitable<std::expected<void, core::IoError>> SiemensSession::write_pending(std::vector<core::WriteItem> items) {
  if (items.empty()) co_return std::expected<void, core::IoError>{};
  const auto t0 = std::chrono::steady_clock::now();
  // What became of each write, for a batch that fails.
  core::WriteBatchParts parts;
  // Single bits go out as bit items; everything else in byte blocks.
  std::vector<core::WriteItem> byte_items;
  std::vector<std::pair<const S7PollVar*, core::JsonValue>> bits;
  // Keeps the reason of the first left-out variable. It does not stop the batch and becomes the
  // result only if everything else succeeds.
  std::optional<std::string> refused;
  for (auto& w : items) {
    const S7PollVar* var = poller_.find(w.name);
    if (var == nullptr) {
      // An unknown name is noted but does not make the batch fail by itself.
      parts.not_sent(w.name, "no variable of that name");
      continue;
    }
    if (!var->a.left_out.empty()) {
      std::string why = fmt::format("cannot write '{}': {}", var->a.name, var->a.left_out);
      if (!refused) refused = why;
      parts.failed(w.name, std::move(why));
      continue;
    }
    if (var->a.size_in_bits == 1)
      bits.emplace_back(var, std::move(w.value));
    else
      byte_items.push_back(std::move(w));
  }
  std::expected<void, core::IoError> result;
  std::string stopped_at;  // the bit write the batch stopped at
  for (std::size_t i = 0; i < bits.size(); ++i) {
    const auto& [var, value] = bits[i];
    // The value is converted as a one-bit variable at bit 0 of this scratch byte, and the bit is
    // then read back from it. The variable's real position matters only for the job.
    std::uint8_t image = 0;
    auto placed =
        core::set_var(1, var->a.type_name, 0, 0, 0, value, std::span<std::uint8_t>(&image, 1), core::Endian::Big);
    if (placed) {
      auto place = S7Protocol{}.get_var(0, *var);
      auto w = co_await write_bit(place->first, place->second.offset, place->second.bit, (image & 1) != 0);
      if (w) {
        parts.written(var->a.name);
        continue;
      }
      result = std::unexpected(core::IoError::other(w.error().to_string()));
    } else {
      result = std::unexpected(core::IoError::other(placed.error().text));
    }
    parts.failed(var->a.name, result.error().display());
    stopped_at = core::batch_stopped_at(var->a.name);
    // Bits go out one at a time, so those before the failed one are already in the controller. The
    // later ones are marked as not sent.
    for (std::size_t j = i + 1; j < bits.size(); ++j) parts.not_sent(bits[j].first->a.name, stopped_at);
    break;
  }
  if (!result) {
    for (const auto& w : byte_items) parts.not_sent(w.name, stopped_at);
  } else if (!byte_items.empty()) {
    auto plan = poller_.plan_writes(std::move(byte_items));
    std::size_t done = 0;
    // One past the last block index, which stands for no failed block.
    std::size_t failed = plan.blocks.size();
    std::size_t culprit = core::EncodeError::kNoVar;
    core::BlockProgress progress;  // of the block that failed
    // A planning error sets the result, so the loop below does not run and no block is sent.
    if (plan.error) {
      result = std::unexpected(core::IoError::other(plan.error->text));
      culprit = plan.error->var;
    }
    // Counts the blocks written whole. A break skips the increment, so if the second of three
    // blocks fails, both done and failed are 1.
    for (; result && done < plan.blocks.size(); ++done) {
      auto image = poller_.compose(plan, done);
      if (!image) {
        result = std::unexpected(core::IoError::other(image.error().text));
        failed = done;
        culprit = image.error().var;
        break;
      }
      const auto& blk = plan.blocks[done];
      // Cleared for each block, so that at the end it describes only the last block attempted.
      progress.clear();
      auto w = co_await write_bytes(blk.key, blk.start, *image, &progress);
      if (!w) {
        result = std::unexpected(core::IoError::other(w.error().to_string()));
        failed = done;
        break;
      }
      // Reached only when the controller took the whole block. One written in part is described by
      // the progress record instead.
      poller_.confirm_written(blk.key, blk.start, image->size());
    }
    poller_.note_batch(plan, done, failed, culprit, result ? std::string() : result.error().display(), parts,
                       &progress);
  }
  // The other writes of the batch went out; the one that could not is reported.
  if (result && refused) result = std::unexpected(core::IoError::other(*refused));
  poller_.poll_stats().advance_write(elapsed_ms(t0), result.has_value());
  // The fate of each variable is attached only to a failure. A batch that succeeds returns no
  // details, even if it held unknown names.
  if (!result) co_return std::unexpected(result.error().with_write_parts(parts.take()));
  co_return result;
}
KV_COROUTINE_FRAMES_END

std::vector<core::PollRequestBlock> SiemensSession::poll_blocks() const { return poller_.request_info(s7_key_label); }

}  // namespace korvidane::io::siemens
