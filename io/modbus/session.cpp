/*
 * Runs the client side of Modbus polling and writing, between the poller's byte image and the
 * device. A poll sends the requests prepared at construction, turns register bytes into image
 * order and lets the poller make values of them. A write is planned into blocks, sent one block
 * after another until one fails, and then reported item by item. Both paths share one poller,
 * whose knowledge of the registers decides whether a write must read from the device first.
 */
#include "io/modbus/session.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace korvidane::io::modbus {

namespace asio = boost::asio;

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Modbus sends registers high byte first; the image holds them low byte first.
void swap_words(Bytes& b) {
  // The swap is its own inverse; an odd last byte stays where it is.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
}

bool read_only_table(ModbusArea area) { return area == ModbusArea::InputRegister || area == ModbusArea::DiscreteInput; }

}  // namespace

// The read requests are built once from the poller's plan, so poller_ must be initialized before
// requests_. A limit of 0 is raised to 1.
ModbusSession::ModbusSession(ModbusClient client, std::vector<ModbusVariable> vars, bool optimize_gaps,
                             bool ignore_slave_id, std::size_t limit)
    : client_(std::move(client)),
      poller_(make_poller(std::move(vars), optimize_gaps, ignore_slave_id)),
      requests_(block_requests(poller_)),
      limit_(std::max<std::size_t>(limit, 1)) {}

asio::awaitable<std::vector<core::PollValue>> ModbusSession::poll() {
  const auto t0 = std::chrono::steady_clock::now();
  // The client's count runs on across polls, so only the growth during this poll is added to the
  // statistics.
  const std::uint64_t lost_before = client_.lost();
  auto results = co_await client_.read_blocks(requests_, limit_);
  std::vector<core::BlockRead> reads;
  reads.reserve(results.size());
  for (std::size_t b = 0; b < results.size(); ++b) {
    if (!results[b]) {
      // A failed block still takes its slot, which keeps reads[b] in step with requests_[b].
      reads.push_back(std::unexpected(results[b].error().display()));
      continue;
    }
    // Bit areas hold packed bits rather than 16-bit words, so their bytes stay in order.
    if (!is_bit_area(requests_[b].area)) swap_words(*results[b]);
    reads.push_back(std::move(*results[b]));
  }
  auto values = poller_.finish_poll(t0, reads);
  if (client_.lost() > lost_before) poller_.advance_lost_stats(client_.lost() - lost_before);
  co_return values;
}

// Valid items are still written when others are refused, but one refusal is enough to make the
// whole call return an error. An empty list succeeds without touching the statistics.
asio::awaitable<std::expected<void, core::IoError>> ModbusSession::write_pending(std::vector<core::WriteItem> items) {
  if (items.empty()) co_return std::expected<void, core::IoError>{};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::string>> refused;  // name, why
  // FC15/FC16 to an input table's address would change the coil or holding
  // register at that address: another variable. Refuse instead.
  std::erase_if(items, [&](const core::WriteItem& item) {
    const ModbusPollVar* var = poller_.find(item.name);
    if (var == nullptr || !read_only_table(var->v.area)) return false;
    refused.emplace_back(item.name, fmt::format("cannot write '{}': {} is a read-only table", var->v.name,
                                                area_name(var->v.area)));
    return true;
  });
  const auto plan = poller_.plan_writes(std::move(items));
  // A value that fits no write block (more registers than FC16 carries) would
  // otherwise be dropped without a word while the write reports success.
  std::vector<bool> placed(plan.vars.size(), false);
  // key.index counts within plan.vars, not within the items passed in.
  for (const auto& block : plan.blocks)
    for (const auto& key : block.vars) placed[key.index] = true;
  for (std::size_t i = 0; i < plan.vars.size(); ++i) {
    if (placed[i]) continue;
    const ModbusVariable& v = plan.vars[i].v;
    refused.emplace_back(v.name, v.left_out.empty()
                                     ? fmt::format("cannot write '{}': no single write request can carry it", v.name)
                                     : fmt::format("cannot write '{}': {}", v.name, v.left_out));
  }
  std::expected<void, ModbusError> result;
  std::size_t done = 0;  // blocks written
  // Stays kNoVar unless composing a block fails on a particular variable; a failed transfer names
  // none.
  std::size_t culprit = core::EncodeError::kNoVar;
  core::BlockProgress progress;  // of the block that failed
  while (result && done < plan.blocks.size()) {
    // Cleared for each block, so that after the loop it describes only the last one tried.
    progress.clear();
    result = co_await write_block(plan, done, culprit, progress);
    if (result) ++done;
  }
  // Taken before a refusal can turn result into an error, since note_batch must be told whether a
  // block failed or items were merely refused.
  const bool blocks_failed = !result;
  if (result && !refused.empty()) result = std::unexpected(ModbusError::other(refused.front().second));
  poller_.poll_stats().advance_write(elapsed_ms(t0), result.has_value());
  if (!result) {
    // Every item is told apart: refused here, written, failed in its block, or
    // not sent after a block failed.
    core::IoError error = result.error().to_io_error();
    core::WriteBatchParts parts;
    for (auto& [name, why] : refused) parts.failed(std::move(name), std::move(why));
    // With three blocks and a failure in the second, done is 1: block 0 was written, block 1
    // failed and block 2 was not sent. With refusals alone, the block count is passed to show that
    // none failed.
    poller_.note_batch(plan, done, blocks_failed ? done : plan.blocks.size(), culprit, error.display(), parts,
                       &progress);
    co_return std::unexpected(error.with_write_parts(parts.take()));
  }
  co_return std::expected<void, core::IoError>{};
}

// Sends one block of the plan. Coils go out as separate runs, so a failure can leave earlier runs
// written; registers go out in a single request. culprit is set only when the image cannot be
// composed.
asio::awaitable<std::expected<void, ModbusError>> ModbusSession::write_block(const ModbusPoller::WritePlan& plan,
                                                                             std::size_t b, std::size_t& culprit,
                                                                             core::BlockProgress& progress) {
  const auto& block = plan.blocks[b];
  const ModbusKey& key = block.key;
  if (is_bit_area(key.area)) {
    auto image = poller_.compose(plan, b);
    if (!image) {
      culprit = image.error().var;
      co_return std::unexpected(ModbusError::other(image.error().text));
    }
    // Coils are addressed one by one: send each run of written coils alone, so
    // no coil that was not asked for is rewritten.
    std::vector<bool> mask(block.len * 8, false);
    for (const auto& vk : block.vars) {
      // Bit position within the block: with block.start 2, offset 3 and bit 5 it is 1 * 8 + 5 =
      // 13, which is coil 2 * 8 + 13 = 29 on the device.
      const std::uint64_t first = (vk.offset - block.start) * 8 + vk.bit;
      for (std::uint64_t k = 0; k < plan.vars[vk.index].size_in_bits() && first + k < mask.size(); ++k)
        mask[first + k] = true;
    }
    std::size_t i = 0;
    while (i < mask.size()) {
      if (!mask[i]) {
        ++i;
        continue;
      }
      std::size_t j = i;
      Bytes bits;
      while (j < mask.size() && mask[j]) {
        // The image packs eight coils to a byte, lowest bit first; bits takes one byte of 0 or 1
        // per coil.
        bits.push_back(((*image)[j / 8] >> (j % 8)) & 1);
        ++j;
      }
      auto w = co_await client_.write_coils(key.slave, static_cast<std::uint16_t>(block.start * 8 + i), bits);
      // Noted before the error return, so the failed run i to j (j excluded) is recorded as well.
      progress.note(w.has_value(), i, j);
      if (!w) co_return w;
      i = j;
    }
    co_return std::expected<void, ModbusError>{};
  }

  // A register only partly written keeps its other bits: from what the poller
  // knows of it, else read from the device first.
  const auto known = poller_.known_bits(plan, b);
  // One read spans the first to the last incomplete register, including complete ones between
  // them: if registers 0 and 3 are incomplete, four are read.
  std::optional<std::size_t> lo, hi;  // registers (relative) that must be read
  for (std::size_t r = 0; r < block.len / 2; ++r) {
    if (known[2 * r] == 0xFF && known[2 * r + 1] == 0xFF) continue;
    if (!lo) lo = r;
    hi = r;
  }
  Bytes fresh;
  if (lo) {
    // Block offsets count bytes and Modbus addresses count registers: byte 10 with lo 1 gives
    // register 6.
    std::uint16_t start = static_cast<std::uint16_t>(block.start / 2 + *lo);
    std::uint16_t qty = static_cast<std::uint16_t>(*hi - *lo + 1);
    ModbusBlockRequest rq{start, key.area, key.slave, qty};
    auto req = read_request_record(rq, 0);
    auto reply = co_await client_.transact(std::move(req.data), req.unit_id, req.function);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto payload = read_payload(*reply);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    // Checked before the copy, which would otherwise run past the payload's end; surplus bytes are
    // ignored.
    if (payload->size() < 2u * qty) co_return std::unexpected(ModbusError::protocol("short read payload"));
    fresh.assign(payload->begin(), payload->begin() + 2 * qty);
    swap_words(fresh);
  }
  // The last argument is where fresh begins within the block, in bytes, because the read may start
  // after the block's first register.
  auto image = poller_.compose(plan, b, fresh, lo ? 2 * *lo : 0);
  if (!image) {
    culprit = image.error().var;
    co_return std::unexpected(ModbusError::other(image.error().text));
  }
  std::vector<std::uint16_t> words(block.len / 2);
  // The image holds the low byte first: bytes 0x34, 0x12 make the word 0x1234.
  for (std::size_t r = 0; r < words.size(); ++r)
    words[r] = static_cast<std::uint16_t>((*image)[2 * r] | (*image)[2 * r + 1] << 8);
  auto w = co_await client_.write_registers(key.slave, static_cast<std::uint16_t>(block.start / 2), words);
  // Confirmed only after the write succeeded, so the poller does not take refused values for the
  // device's state.
  if (w) poller_.confirm_written(key, block.start, image->size());
  co_return w;
}

// Labels are made on first use and kept, so this const method can still grow labels_. Its callers'
// lambdas return copies, so they hold no reference into that list.
const std::string& ModbusSession::label(const ModbusKey& key) const {
  for (const auto& [known, text] : labels_)
    if (known == key) return text;
  return labels_.emplace_back(key, key_label(key)).second;
}

std::vector<core::PollRequestBlock> ModbusSession::poll_blocks() const {
  return poller_.request_info([this](const ModbusKey& key) { return label(key); });
}

std::vector<core::MemoryArea> ModbusSession::memory_blocks() const {
  return poller_.memory_snapshot([this](const ModbusKey& key) { return label(key); });
}

}  // namespace korvidane::io::modbus
