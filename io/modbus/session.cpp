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
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
}

// Copies what the last successful reads showed of [start, start + len) into
// `image`; `known` marks the bytes found.
void fill_known(const std::vector<core::MemoryArea>& areas, const std::string& label, std::uint64_t start,
                std::span<std::uint8_t> image, std::vector<bool>& known) {
  for (const auto& a : areas) {
    if (a.key != label) continue;
    for (const auto& blk : a.blocks) {
      std::uint64_t lo = std::max(blk.offset, start);
      std::uint64_t hi = std::min<std::uint64_t>(blk.offset + blk.bytes.size(), start + image.size());
      for (std::uint64_t x = lo; x < hi; ++x) {
        image[x - start] = blk.bytes[x - blk.offset];
        known[x - start] = true;
      }
    }
  }
}

}  // namespace

ModbusSession::ModbusSession(ModbusClient client, std::vector<ModbusVariable> vars, bool optimize_gaps,
                             bool ignore_slave_id, std::size_t limit)
    : client_(std::move(client)),
      poller_(make_poller(std::move(vars), optimize_gaps, ignore_slave_id)),
      requests_(block_requests(poller_)),
      limit_(std::max<std::size_t>(limit, 1)),
      optimize_gaps_(optimize_gaps),
      ignore_slave_id_(ignore_slave_id) {}

asio::awaitable<std::vector<core::PollValue>> ModbusSession::poll() {
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t lost_before = client_.lost();
  auto results = co_await client_.read_blocks(requests_, limit_);
  std::vector<core::BlockRead> reads;
  reads.reserve(results.size());
  for (std::size_t b = 0; b < results.size(); ++b) {
    if (!results[b]) {
      reads.push_back(std::unexpected(results[b].error().display()));
      continue;
    }
    if (!is_bit_area(requests_[b].area)) swap_words(*results[b]);
    reads.push_back(std::move(*results[b]));
  }
  auto values = poller_.apply_raw(reads);
  bool ok = std::all_of(values.begin(), values.end(), [](const core::PollValue& v) { return v.ok; });
  poller_.poll_stats().advance_read(elapsed_ms(t0), ok);
  if (client_.lost() > lost_before) poller_.advance_lost_stats(client_.lost() - lost_before);
  co_return values;
}

asio::awaitable<std::expected<void, core::IoError>> ModbusSession::write_pending(std::vector<core::WriteItem> items) {
  if (items.empty()) co_return std::expected<void, core::IoError>{};
  const auto t0 = std::chrono::steady_clock::now();
  const auto& pvars = poller_.vars();
  std::vector<ModbusVariable> matched;
  std::vector<const core::JsonValue*> values;
  std::vector<std::string> refused;
  for (const auto& item : items) {
    auto it = std::find_if(pvars.begin(), pvars.end(), [&](const ModbusPollVar& p) { return p.v.name == item.name; });
    if (it == pvars.end()) continue;
    // FC15/FC16 to an input table's address would change the coil or holding
    // register at that address: another variable. Refuse instead.
    if (it->v.area == ModbusArea::InputRegister || it->v.area == ModbusArea::DiscreteInput) {
      refused.push_back(fmt::format("cannot write '{}': {} is a read-only table", it->v.name, area_name(it->v.area)));
      continue;
    }
    matched.push_back(it->v);
    values.push_back(&item.value);
  }
  std::expected<void, ModbusError> result;
  if (!matched.empty()) {
    auto blocks = modbus_split(matched, optimize_gaps_, ignore_slave_id_, SplitPurpose::Write);
    // A value that fits no write block (more registers than FC16 carries) would
    // otherwise be dropped without a word while the write reports success.
    std::vector<bool> placed(matched.size(), false);
    for (const auto& block : blocks)
      for (const auto& e : block.entries) placed[e.index] = true;
    for (std::size_t i = 0; i < matched.size(); ++i)
      if (!placed[i])
        refused.push_back(fmt::format("cannot write '{}': no single write request can carry it", matched[i].name));
    auto known = poller_.memory_snapshot(key_label);
    for (const auto& block : blocks) {
      std::vector<const ModbusVariable*> bv;
      std::vector<const core::JsonValue*> bval;
      for (const auto& e : block.entries) {
        bv.push_back(&matched[e.index]);
        bval.push_back(values[e.index]);
      }
      result = co_await write_block(block, bv, bval, known);
      if (!result) break;
    }
  }
  if (result && !refused.empty()) result = std::unexpected(ModbusError::other(refused.front()));
  poller_.poll_stats().advance_write(elapsed_ms(t0), result.has_value());
  if (!result) co_return std::unexpected(core::IoError::other(result.error().display()));
  co_return std::expected<void, core::IoError>{};
}

asio::awaitable<std::expected<void, ModbusError>> ModbusSession::write_block(
    const ModbusBlock& block, const std::vector<const ModbusVariable*>& vars,
    const std::vector<const core::JsonValue*>& values, const std::vector<core::MemoryArea>& known) {
  Bytes image(block.length, 0);
  std::vector<bool> mask(block.length * 8, false);  // bits the written variables cover
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const auto& e = block.entries[i];
    std::uint64_t first = (e.offset - block.start) * 8 + e.bit;
    for (std::uint64_t k = 0; k < vars[i]->size_in_bits && first + k < mask.size(); ++k) mask[first + k] = true;
  }
  auto encode = [&]() -> std::expected<void, ModbusError> {
    for (std::size_t i = 0; i < vars.size(); ++i) {
      const auto& e = block.entries[i];
      auto placed = core::set_var(vars[i]->size_in_bits, vars[i]->type_name, e.offset, e.bit, block.start, *values[i],
                                  image, core::Endian::Little);
      if (!placed) return std::unexpected(ModbusError::other(placed.error().text));
    }
    return {};
  };

  if (is_bit_area(block.area)) {
    // Coils are addressed one by one: send each run of written coils alone, so
    // no coil that was not asked for is rewritten.
    if (auto enc = encode(); !enc) co_return std::unexpected(enc.error());
    std::size_t i = 0;
    while (i < mask.size()) {
      if (!mask[i]) {
        ++i;
        continue;
      }
      std::size_t j = i;
      Bytes bits;
      while (j < mask.size() && mask[j]) {
        bits.push_back((image[j / 8] >> (j % 8)) & 1);
        ++j;
      }
      auto w = co_await client_.write_coils(block.slave, static_cast<std::uint16_t>(block.start * 8 + i), bits);
      if (!w) co_return w;
      i = j;
    }
    co_return std::expected<void, ModbusError>{};
  }

  // A register only partly written keeps its other bits: from the last read
  // that showed them, else read from the device first.
  std::vector<bool> have(block.length, false);
  fill_known(known, key_label(ModbusKey{block.slave, block.area}), block.start, image, have);
  std::optional<std::size_t> lo, hi;  // registers (relative) that must be read
  for (std::size_t r = 0; r < block.length / 2; ++r) {
    bool full = true;
    for (std::size_t k = 0; k < 16; ++k) full = full && mask[r * 16 + k];
    if (full || (have[2 * r] && have[2 * r + 1])) continue;
    if (!lo) lo = r;
    hi = r;
  }
  if (lo) {
    std::uint16_t start = static_cast<std::uint16_t>(block.start / 2 + *lo);
    std::uint16_t qty = static_cast<std::uint16_t>(*hi - *lo + 1);
    ModbusBlockRequest rq{start, block.area, block.slave, qty};
    auto req = read_request_record(rq, 0);
    auto reply = co_await client_.transact(std::move(req.data), req.unit_id, req.function);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto payload = read_payload(*reply);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    if (payload->size() < 2u * qty) co_return std::unexpected(ModbusError::protocol("short read payload"));
    for (std::size_t r = 0; r < qty; ++r) {
      std::size_t at = 2 * (*lo + r);
      image[at] = (*payload)[2 * r + 1];
      image[at + 1] = (*payload)[2 * r];
    }
  }
  if (auto enc = encode(); !enc) co_return std::unexpected(enc.error());
  std::vector<std::uint16_t> words(block.length / 2);
  for (std::size_t r = 0; r < words.size(); ++r)
    words[r] = static_cast<std::uint16_t>(image[2 * r] | image[2 * r + 1] << 8);
  co_return co_await client_.write_registers(block.slave, static_cast<std::uint16_t>(block.start / 2), words);
}

std::vector<core::PollRequestBlock> ModbusSession::poll_blocks() const { return poller_.request_info(key_label); }

std::vector<core::MemoryArea> ModbusSession::memory_blocks() const { return poller_.memory_snapshot(key_label); }

}  // namespace korvidane::io::modbus
