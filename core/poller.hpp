#pragma once
// The memory-image poller under every polling driver and simulated server.
//
// A VarPoller holds the driver's variables, the block plan of the request
// splitter, one image per block and each block's last read outcome. A read
// cycle reads every block, keeps the bytes and decodes every variable; a write
// batch is split into blocks of its own, each composed read-modify-write from
// the best knowledge of the memory, with the values encoded into place.
//
// The core is synchronous (plan, decode, compose), so a simulated server can
// run it directly under its own lock: apply_raw for reads, poll_now /
// write_pending_now / write_memory_now with plain callables for its memory
// model. poll / write_pending / write_memory are the coroutine forms over a
// driver's VarTransport; they add nothing but the awaits.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/awaitable.hpp>

#include "core/decoder.hpp"
#include "core/errors.hpp"
#include "core/io.hpp"
#include "core/kpi.hpp"
#include "core/memory_view.hpp"
#include "core/split.hpp"
#include "core/write_batch.hpp"

namespace korvidane::core {

// Why a value could not be placed into a block image; displays as its text.
struct EncodeError {
  static constexpr std::size_t kNoVar = static_cast<std::size_t>(-1);
  std::string text;
  // The write plan's variable whose value it was, once the poller knows it.
  std::size_t var = kNoVar;
};

// One block's read: its bytes, or the text of the failure.
using BlockRead = std::expected<std::vector<std::uint8_t>, std::string>;

// How a poller reaches the memory: a driver's protocol link, or a simulated
// server's memory model.
template <class Key>
class VarTransport {
 public:
  virtual ~VarTransport() = default;
  // The block's bytes, normally its length read from its area at its start.
  virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_request(
      const VarRequest<Key>& block) = 0;
  // Writes `image` (exactly the block's length) at the block's start.
  virtual boost::asio::awaitable<std::expected<void, IoError>> write_request(const VarRequest<Key>& block,
                                                                             std::span<const std::uint8_t> image) = 0;
};

// ---- Decoding and composing single variables -------------------------------

// Decodes one variable from the bytes a block read returned. `decoder` is the
// variable's decoder (nullptr when its type names none); 1-bit variables need
// none.
PollValue decode_var(const SharedName& name, std::uint32_t size_in_bits, std::string_view type_name,
                     const MemDecoder* decoder, const VarKey& key, std::uint64_t block_start,
                     std::span<const std::uint8_t> data);
// The same into `out`, whose storage (name, value, error text) is reused.
void decode_var_into(PollValue& out, const SharedName& name, std::uint32_t size_in_bits, std::string_view type_name,
                     const MemDecoder* decoder, const VarKey& key, std::uint64_t block_start,
                     std::span<const std::uint8_t> data);

// decode_var with the decoder looked up by type name and byte order.
template <PollVarMeta V>
PollValue decode_var_named(const V& var, const VarKey& key, std::uint64_t block_start,
                           std::span<const std::uint8_t> data, Endian endian) {
  const std::uint32_t size = var.size_in_bits();
  const MemDecoder* decoder = size == 1 ? nullptr : decoder_by_id_cached_endian(var.type_name(), endian);
  return decode_var(std::make_shared<const std::string>(var.name()), size, var.type_name(), decoder, key, block_start,
                    data);
}

// Bits h .. h + bits - 1 of `in` into out[0 .. (bits + 7) / 8), bits counted
// from the least significant bit of the first byte; missing input bytes read 0.
void shift_right_into(std::span<std::uint8_t> out, std::span<const std::uint8_t> in, std::uint8_t shift,
                      std::uint32_t bits);
std::vector<std::uint8_t> shift_right_bits(std::span<const std::uint8_t> in, std::uint8_t shift, std::uint32_t bits);

// Copies `count` bits of `source` into `buffer` from bit `start_bit` on; bits
// beyond the buffer are skipped, source bits beyond the source are 0.
void insert_bits(std::span<std::uint8_t> buffer, std::uint64_t start_bit, std::uint64_t count,
                 std::span<const std::uint8_t> source);

// Places one value into a block image at the variable's offset and bit.
std::expected<void, EncodeError> set_var(std::uint32_t size_in_bits, std::string_view type_name, std::uint64_t offset,
                                         std::uint8_t bit, std::uint64_t block_start, const JsonValue& value,
                                         std::span<std::uint8_t> image, Endian endian);

template <PollVarMeta V>
std::expected<void, EncodeError> set_var(const V& var, std::uint64_t offset, std::uint8_t bit,
                                         std::uint64_t block_start, const JsonValue& value,
                                         std::span<std::uint8_t> image, Endian endian) {
  return set_var(var.size_in_bits(), var.type_name(), offset, bit, block_start, value, image, endian);
}

// The text of a variable that no block can hold.
std::string too_large_text(std::uint64_t bytes);

// ---- The poller ---------------------------------------------------------------

template <VarProtocol P>
class VarPoller {
 public:
  using Key = typename P::Key;
  using Var = typename P::Var;
  using Request = VarRequest<Key>;

  VarPoller(P protocol, std::vector<Var> vars) : vars_(std::move(vars)), protocol_(std::move(protocol)) {
    const Endian endian = protocol_.default_endian();
    // Every name shares one owner: copying a name into a cycle's values
    // then touches one reference count, not one scattered over the heap per
    // variable.
    auto texts = std::make_shared<std::vector<std::string>>();
    texts->reserve(vars_.size());
    for (const Var& v : vars_) texts->emplace_back(v.name());
    names_.reserve(vars_.size());
    decoders_.reserve(vars_.size());
    for (std::size_t i = 0; i < vars_.size(); ++i) {
      const Var& v = vars_[i];
      names_.emplace_back(texts, &(*texts)[i]);
      const std::uint32_t size = v.size_in_bits();
      decoders_.push_back(size == 1 ? nullptr : decoder_by_id_cached_endian(v.type_name(), endian));
    }
    requests_ = build_requests(protocol_, std::span<const Var>(vars_), false);
    // A driver that splits its areas itself could still hand out a block no
    // image may take; such a block is dropped and its variables reported.
    std::erase_if(requests_, [](const Request& r) { return r.len > kMaxBlockBytes; });
    for (std::size_t b = 0; b < requests_.size(); ++b) {
      images_.emplace_back(requests_[b].len, std::uint8_t{0});
      std::size_t k = key_slot(requests_[b].key);
      if (k == keys_.size()) {
        keys_.push_back(requests_[b].key);
        key_blocks_.emplace_back();
        written_.emplace_back();
      }
      key_blocks_[k].push_back(b);
    }
    slots_.assign(vars_.size(), VarSlot{});
    for (std::size_t b = 0; b < requests_.size(); ++b) {
      for (std::size_t j = 0; j < requests_[b].vars.size(); ++j) {
        const std::size_t i = requests_[b].vars[j].index;
        if (i < slots_.size() && slots_[i].block == kNoBlock) slots_[i] = VarSlot{b, j};
      }
    }
    reads_.reserve(vars_.size());
    for (std::size_t i = 0; i < vars_.size(); ++i) {
      const VarSlot& slot = slots_[i];
      reads_.push_back(VarRead{slot.block, slot.block == kNoBlock ? VarKey{} : requests_[slot.block].vars[slot.key],
                               vars_[i].size_in_bits(), decoders_[i]});
    }
    for (std::size_t i = names_.size(); i-- > 0;) by_name_[*names_[i]] = i;  // the first of a name wins
    status_.resize(requests_.size());
    valid_.assign(requests_.size(), false);
    read_seq_.assign(requests_.size(), 0);
    decoded_len_.assign(requests_.size(), kNotDecoded);
    unchanged_.assign(requests_.size(), false);
    last_.resize(vars_.size());
    build_view_lists();
  }

  const std::vector<Var>& vars() const { return vars_; }
  const std::vector<Request>& read_requests() const { return requests_; }
  const P& protocol() const { return protocol_; }
  const PollStats& poll_stats() const { return stats_; }
  PollStats& poll_stats() { return stats_; }
  void advance_lost_stats(std::uint64_t count) { stats_.lost.advance(count); }

  // The first variable of that name, or nullptr.
  const Var* find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &vars_[it->second];
  }

  // The variables in no block, in variable order, with the reason: the one
  // the driver gave when it could not address the variable, else that it is
  // too large for any block, else that it has no place in the driver's areas.
  std::vector<LeftOutVariable> left_out() const {
    std::vector<LeftOutVariable> out;
    for (std::size_t i = 0; i < vars_.size(); ++i) {
      if (slots_[i].block != kNoBlock) continue;
      std::string why(left_out_reason(vars_[i]));
      if (why.empty()) why = unpolled_text(i);
      if (why == "not polled") why = "no place in the driver's memory areas";
      out.push_back(LeftOutVariable{*names_[i], std::move(why)});
    }
    return out;
  }

  // The distinct area keys of the plan, in order of first occurrence. A raw
  // memory write addresses an area by its position here.
  const std::vector<Key>& ordered_keys() const { return keys_; }

  // ---- Reads ----

  // Takes one read result per block in plan order (surplus results are
  // dropped, blocks without one keep their state) and decodes every variable.
  //
  // A block whose bytes are those it returned last time is not decoded again:
  // its variables get their last values, marked `repeated`.
  std::vector<PollValue> apply_raw(std::span<const BlockRead> results) {
    const std::size_t n = std::min(results.size(), requests_.size());
    for (std::size_t b = 0; b < n; ++b) {
      unchanged_[b] = false;
      if (!results[b]) {
        status_[b] = {false, results[b].error()};
        decoded_len_[b] = kNotDecoded;
        continue;
      }
      const std::vector<std::uint8_t>& d = *results[b];
      status_[b] = {true, {}};
      std::vector<std::uint8_t>& image = images_[b];
      if (d.size() <= image.size()) {
        unchanged_[b] = decoded_len_[b] == d.size() && std::equal(d.begin(), d.end(), image.begin());
        decoded_len_[b] = d.size();
      } else {
        decoded_len_[b] = kNotDecoded;  // longer than the image: it could not be compared next time
      }
      std::copy_n(d.begin(), std::min(d.size(), image.size()), image.begin());
      valid_[b] = true;
      read_seq_[b] = ++seq_;
    }
    for (std::size_t b = n; b < requests_.size(); ++b) {
      unchanged_[b] = false;
      decoded_len_[b] = kNotDecoded;  // its variables read "not polled" this time
    }
    // Results are built in variable order straight from the bytes each block
    // returned (not from the images, which keep older bytes past a short read).
    // Every entry is assigned, so a vector given back by reuse_values is
    // filled again without allocating.
    std::vector<PollValue> out = std::move(spare_);
    spare_.clear();
    // The vector of the last cycle, given back as it was: a variable of a
    // repeated block holds its last value there already.
    const bool filled = spare_is_last_ && out.size() == vars_.size();
    spare_is_last_ = false;
    if (out.size() != vars_.size()) {
      out.clear();
      out.resize(vars_.size());
    }
    // Into last cycle's vector a changed block is decoded straight, and
    // last_ is left behind. Should a cycle come without that vector, last_
    // cannot stand in for it: every block is then decoded again.
    if (!filled && !last_current_) std::fill(unchanged_.begin(), unchanged_.end(), false);
    last_current_ = !filled;
    for (std::size_t i = 0; i < vars_.size(); ++i) {
      const VarRead& slot = reads_[i];
      PollValue& o = out[i];
      if (slot.block >= n) {
        o = PollValue::bad(names_[i], slot.block == kNoBlock ? unpolled_text(i) : "not polled");
        continue;
      }
      const BlockRead& r = results[slot.block];
      if (!r) {
        o = PollValue::bad(names_[i], r.error());
        continue;
      }
      if (unchanged_[slot.block]) {
        // A block repeats only after a read decoded into last_ and into the
        // last cycle's vector.
        if (!filled) o = last_[i];
        o.repeated = true;
        continue;
      }
      // The type's name is read only for the text of a type no decoder knows.
      const std::string_view type_name =
          slot.decoder != nullptr || slot.size_in_bits == 1 ? std::string_view() : vars_[i].type_name();
      if (filled) {
        decode_var_into(o, names_[i], slot.size_in_bits, type_name, slot.decoder, slot.key,
                        requests_[slot.block].start, *r);
        continue;
      }
      decode_var_into(last_[i], names_[i], slot.size_in_bits, type_name, slot.decoder, slot.key,
                      requests_[slot.block].start, *r);
      copy_poll_value(o, last_[i]);
    }
    handed_out_ = out.data();
    return out;
  }

  // Takes back a vector apply_raw returned, once its values are used, so the
  // next cycle fills it in place.
  void reuse_values(std::vector<PollValue>&& values) {
    spare_is_last_ = !values.empty() && values.data() == handed_out_;
    spare_ = std::move(values);
  }

  // Decodes the results of a read cycle begun at `t0` (one per read request,
  // in order) and counts the cycle in the read statistics, good when every
  // value is.
  std::vector<PollValue> finish_poll(std::chrono::steady_clock::time_point t0, std::span<const BlockRead> results) {
    std::vector<PollValue> values = apply_raw(results);
    bool ok = true;
    for (const PollValue& v : values) ok = ok && v.ok;
    stats_.advance_read(elapsed_ms(t0), ok);
    return values;
  }

  // One read cycle with a synchronous reader: read(const Request&) gives
  // std::expected<std::vector<std::uint8_t>, E> where E has display().
  template <class ReadFn>
  std::vector<PollValue> poll_now(ReadFn&& read) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<BlockRead> results;
    results.reserve(requests_.size());
    for (const Request& req : requests_) results.push_back(to_block_read(read(req)));
    return finish_poll(t0, results);
  }

  boost::asio::awaitable<std::vector<PollValue>> poll(VarTransport<Key>& transport) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<BlockRead> results;
    results.reserve(requests_.size());
    for (const Request& req : requests_) results.push_back(to_block_read(co_await transport.read_request(req)));
    co_return finish_poll(t0, results);
  }

  // ---- Views ----

  template <class Label>
  std::vector<PollRequestBlock> request_info(Label&& label) const {
    std::vector<PollRequestBlock> out;
    out.reserve(requests_.size());
    for (std::size_t b = 0; b < requests_.size(); ++b) {
      const Request& req = requests_[b];
      out.push_back(
          PollRequestBlock{label(req.key), req.start, req.len, status_[b].ok, status_[b].error, block_vars_[b]});
    }
    return out;
  }

  template <class Label>
  std::vector<MemoryArea> memory_snapshot(Label&& label) const {
    std::vector<MemoryArea> out;
    out.reserve(keys_.size());
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      MemoryArea area{label(keys_[k]), {}, area_vars_[k], std::nullopt};
      area.blocks.reserve(key_blocks_[k].size());
      for (std::size_t b : key_blocks_[k]) {
        if (valid_[b]) area.blocks.push_back({requests_[b].start, images_[b]});
        area.ok = combine_ok(area.ok, status_[b].ok);
      }
      const auto by_offset = [](const MemoryBlock& a, const MemoryBlock& b) { return a.offset < b.offset; };
      if (!std::is_sorted(area.blocks.begin(), area.blocks.end(), by_offset))
        std::stable_sort(area.blocks.begin(), area.blocks.end(), by_offset);
      out.push_back(std::move(area));
    }
    return out;
  }

  // ---- Writes ----

  // A batch matched against the variables and split into write blocks.
  struct WritePlan {
    std::vector<Var> vars;             // one per matched write, in batch order
    std::vector<JsonValue> values;     // the value of each
    std::vector<Request> blocks;       // indices refer to vars/values
    std::optional<EncodeError> error;  // a matched variable no block can hold
    std::vector<std::string> unknown;  // names of no variable, left out of the plan
  };

  // Matches each write with the first variable of its name (unknown names are
  // dropped) and splits the matched writes with the protocol's write limits.
  // A matched variable too large for any block makes the plan an error
  // rather than a write that silently goes nowhere.
  WritePlan plan_writes(std::vector<WriteItem> writes) const {
    WritePlan plan;
    for (WriteItem& w : writes) {
      auto it = by_name_.find(w.name);
      if (it == by_name_.end()) {
        plan.unknown.push_back(std::move(w.name));
        continue;
      }
      const std::size_t i = it->second;
      if (!plan.error && slots_[i].block == kNoBlock) {
        if (std::string_view own = left_out_reason(vars_[i]); !own.empty()) {
          plan.error = EncodeError{fmt::format("{} not polled: {}", *names_[i], own), plan.vars.size()};
        } else if (std::string why = unpolled_text(i); why != "not polled") {
          plan.error = EncodeError{std::move(why), plan.vars.size()};
        }
      }
      plan.vars.push_back(vars_[i]);
      plan.values.push_back(std::move(w.value));
    }
    if (!plan.vars.empty()) plan.blocks = build_requests(protocol_, std::span<const Var>(plan.vars), true);
    return plan;
  }

  // Composes the image of write block `b` and records it in the write shadow
  // (before it is sent: a block that then fails to go out is still what was
  // meant to be written). Bytes come from, in rising priority: zeros, the
  // shadow, the latest successful read of each covering block unless a
  // successful write of that byte came after it, `fresh` (bytes the caller
  // has just read from the block, from its byte `fresh_at` on), and the
  // values written.
  std::expected<std::vector<std::uint8_t>, EncodeError> compose(const WritePlan& plan, std::size_t b,
                                                                std::span<const std::uint8_t> fresh = {},
                                                                std::size_t fresh_at = 0) {
    const Request& blk = plan.blocks[b];
    std::vector<std::uint8_t> image(blk.len, 0);
    // Every variable that can be written is also in a read block, so its
    // area has a slot; a driver's own splitting might still leave one out,
    // and then the block is composed from the values alone.
    const std::size_t k = key_slot(blk.key);
    const bool known = k < keys_.size();
    const std::uint64_t end = blk.start + blk.len;
    std::vector<std::uint64_t> shadow_seq(blk.len, 0);
    std::vector<bool> read_won(blk.len, false);
    if (known) {
      const auto& shadow = written_[k];
      for (auto it = shadow.lower_bound(blk.start); it != shadow.end() && it->first < end; ++it) {
        image[it->first - blk.start] = it->second.byte;
        shadow_seq[it->first - blk.start] = it->second.seq;
      }
    }
    static const std::vector<std::size_t> no_blocks;
    for (std::size_t r : known ? key_blocks_[k] : no_blocks) {
      if (!valid_[r]) continue;
      const Request& rd = requests_[r];
      const std::uint64_t lo = std::max(rd.start, blk.start);
      const std::uint64_t hi = std::min(rd.start + rd.len, end);
      for (std::uint64_t a = lo; a < hi; ++a) {
        if (shadow_seq[a - blk.start] > read_seq_[r]) continue;
        image[a - blk.start] = images_[r][a - rd.start];
        read_won[a - blk.start] = true;
      }
    }
    if (fresh_at < image.size()) {
      const std::size_t n = std::min<std::size_t>(fresh.size(), image.size() - fresh_at);
      std::copy_n(fresh.begin(), n, image.begin() + static_cast<std::ptrdiff_t>(fresh_at));
      std::fill_n(read_won.begin() + static_cast<std::ptrdiff_t>(fresh_at), n, true);
    }
    const Endian endian = protocol_.default_endian();
    for (const VarKey& vk : blk.vars) {
      const Var& v = plan.vars[vk.index];
      auto placed = set_var(v, vk.offset, vk.bit, blk.start, plan.values[vk.index], image, endian);
      if (!placed) {
        placed.error().var = vk.index;
        return std::unexpected(std::move(placed.error()));
      }
    }
    if (known) {
      // A byte built on accepted-write knowledge newer than any read keeps
      // that standing until this block is confirmed: a refused send must not
      // let an older read undo bits the memory already took.
      auto& shadow = written_[k];
      for (std::uint64_t i = 0; i < blk.len; ++i) {
        shadow[blk.start + i] = ShadowByte{image[i], read_won[i] ? 0 : shadow_seq[i]};
      }
    }
    return image;
  }

  // Whether every bit of write block `b` is known before it is sent: written
  // by its values, or covered by a successful read or an earlier write. A
  // driver whose unit is wider than its variables can read the block first
  // when it is not, and hand the bytes to compose.
  bool fully_known(const WritePlan& plan, std::size_t b) const {
    const std::vector<std::uint8_t> bits = known_bits(plan, b);
    return std::all_of(bits.begin(), bits.end(), [](std::uint8_t x) { return x == 0xFF; });
  }

  // The bits of each byte of write block `b` known before it is sent (as
  // fully_known counts them), so a driver can read just the units it lacks.
  std::vector<std::uint8_t> known_bits(const WritePlan& plan, std::size_t b) const {
    const Request& blk = plan.blocks[b];
    std::vector<std::uint8_t> bits(blk.len, 0);
    const std::size_t k = key_slot(blk.key);
    const std::uint64_t end = blk.start + blk.len;
    if (k < keys_.size()) {
      const auto& shadow = written_[k];
      for (auto it = shadow.lower_bound(blk.start); it != shadow.end() && it->first < end; ++it) {
        bits[it->first - blk.start] = 0xFF;
      }
      for (std::size_t r : key_blocks_[k]) {
        if (!valid_[r]) continue;
        const Request& rd = requests_[r];
        for (std::uint64_t a = std::max(rd.start, blk.start); a < std::min(rd.start + rd.len, end); ++a) {
          bits[a - blk.start] = 0xFF;
        }
      }
    }
    std::vector<std::uint8_t> ones(1, 0xFF);
    for (const VarKey& vk : blk.vars) {
      const std::uint32_t size = plan.vars[vk.index].size_in_bits();
      ones.resize((static_cast<std::size_t>(size) + 7) / 8, 0xFF);
      insert_bits(bits, (vk.offset - blk.start) * 8 + vk.bit, size, ones);
    }
    return bits;
  }

  // Marks a composed block as accepted by the memory: from now on its bytes
  // win over read images older than this write.
  void confirm_written(const Key& key, std::uint64_t start, std::size_t len) {
    const std::size_t k = key_slot(key);
    if (k == keys_.size()) return;
    const std::uint64_t s = ++seq_;
    auto& shadow = written_[k];
    for (auto it = shadow.lower_bound(start); it != shadow.end() && it->first < start + len; ++it) {
      it->second.seq = s;
    }
  }

  // One write batch with a synchronous writer: write(const Request&, span
  // image) gives std::expected<void, IoError>.
  template <class WriteFn>
  std::expected<void, IoError> write_pending_now(WriteFn&& write, std::vector<WriteItem> writes) {
    if (writes.empty()) return {};
    const auto t0 = std::chrono::steady_clock::now();
    auto result = [&]() -> std::expected<void, IoError> {
      WritePlan plan = plan_writes(std::move(writes));
      if (plan.error) return std::unexpected(stopped_batch(plan, 0, kNoBlock, plan.error->var, encode_failure(*plan.error)));
      for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
        auto image = compose(plan, b);
        if (!image) return std::unexpected(stopped_batch(plan, b, b, image.error().var, encode_failure(image.error())));
        std::expected<void, IoError> sent = write(std::as_const(plan.blocks[b]), std::span<const std::uint8_t>(*image));
        if (!sent) return std::unexpected(stopped_batch(plan, b, b, EncodeError::kNoVar, std::move(sent.error())));
        confirm_written(plan.blocks[b].key, plan.blocks[b].start, image->size());
      }
      return {};
    }();
    stats_.advance_write(elapsed_ms(t0), result.has_value());
    return result;
  }

  // One write batch with a coroutine writer: write(const WritePlan&, block
  // index, span image, BlockProgress&) gives awaitable<std::expected<void,
  // IoError>>, and notes in the progress each request of a block it sends
  // as several. Stops at the first block that fails.
  template <class WriteBlock>
  boost::asio::awaitable<std::expected<void, IoError>> write_planned(std::vector<WriteItem> writes, WriteBlock write) {
    if (writes.empty()) co_return std::expected<void, IoError>{};
    const auto t0 = std::chrono::steady_clock::now();
    std::expected<void, IoError> result;
    BlockProgress progress;
    WritePlan plan = plan_writes(std::move(writes));
    if (plan.error) result = std::unexpected(stopped_batch(plan, 0, kNoBlock, plan.error->var, encode_failure(*plan.error)));
    for (std::size_t b = 0; result && b < plan.blocks.size(); ++b) {
      auto image = compose(plan, b);
      if (!image) {
        result = std::unexpected(stopped_batch(plan, b, b, image.error().var, encode_failure(image.error())));
        break;
      }
      progress.clear();
      result = co_await write(std::as_const(plan), b, std::span<const std::uint8_t>(*image), progress);
      if (!result) {
        result = std::unexpected(stopped_batch(plan, b, b, EncodeError::kNoVar, std::move(result.error()), &progress));
        break;
      }
      confirm_written(plan.blocks[b].key, plan.blocks[b].start, image->size());
    }
    stats_.advance_write(elapsed_ms(t0), result.has_value());
    co_return result;
  }

  boost::asio::awaitable<std::expected<void, IoError>> write_pending(VarTransport<Key>& transport,
                                                                     std::vector<WriteItem> writes) {
    return write_planned(std::move(writes),
                         [&transport](const WritePlan& plan, std::size_t b, std::span<const std::uint8_t> image,
                                      BlockProgress&) {
                           return transport.write_request(plan.blocks[b], image);
                         });
  }

  // Notes in `parts` what became of the plan's items when the batch stopped
  // after `done` blocks went out, at write block `failed` (kNoBlock when no
  // block was at fault), with `why`: the items of the blocks sent were
  // written; a value that could not be placed (`culprit`, a plan index)
  // failed alone and the rest of its block was not sent; otherwise the failed
  // block's items failed together, or, when `progress` tells the block's
  // requests apart, those of the failed request, the items of the requests
  // taken being written; later items and names of no variable were not
  // sent. A plan that went out whole passes done = its block count.
  void note_batch(const WritePlan& plan, std::size_t done, std::size_t failed, std::size_t culprit,
                  const std::string& why, WriteBatchParts& parts, const BlockProgress* progress = nullptr) const {
    enum class State : std::uint8_t { NotSent, Written, Failed };
    std::vector<State> state(plan.vars.size(), State::NotSent);
    for (std::size_t b = 0; b < done && b < plan.blocks.size(); ++b)
      for (const VarKey& vk : plan.blocks[b].vars) state[vk.index] = State::Written;
    std::string stopped_at;
    if (culprit < plan.vars.size()) {
      state[culprit] = State::Failed;
      parts.failed(std::string(plan.vars[culprit].name()), why);
      stopped_at = fmt::format("'{}'", plan.vars[culprit].name());
    } else if (failed < plan.blocks.size()) {
      const Request& block = plan.blocks[failed];
      std::vector<std::string> together;
      for (const VarKey& vk : block.vars) {
        if (state[vk.index] == State::Failed) continue;
        if (progress != nullptr && !progress->empty()) {
          const std::uint64_t first = (vk.offset - block.start) * 8 + vk.bit;
          const auto outcome = progress->of(first, first + plan.vars[vk.index].size_in_bits());
          if (outcome == BlockProgress::Outcome::Written) state[vk.index] = State::Written;
          if (outcome != BlockProgress::Outcome::Failed) continue;
        }
        state[vk.index] = State::Failed;
        together.emplace_back(plan.vars[vk.index].name());
        stopped_at += stopped_at.empty() ? "'" : ", '";
        stopped_at += together.back() + "'";
      }
      parts.failed_together(std::move(together), why);
    }
    const std::string not_sent = stopped_at.empty() ? std::string("the batch stopped at a failure")
                                                    : fmt::format("the batch stopped at {}", stopped_at);
    for (std::size_t i = 0; i < plan.vars.size(); ++i) {
      if (state[i] == State::Written) parts.written(std::string(plan.vars[i].name()));
      if (state[i] == State::NotSent) parts.not_sent(std::string(plan.vars[i].name()), not_sent);
    }
    for (const std::string& name : plan.unknown) parts.not_sent(name, "no variable of that name");
  }

  // A raw write of the memory view: `bytes` at `offset` in the area at
  // position `area_index` of ordered_keys().
  std::expected<Request, IoError> memory_write_block(std::uint64_t area_index, std::uint64_t offset,
                                                     std::size_t len) const {
    if (area_index >= keys_.size()) {
      return std::unexpected(IoError::other(fmt::format("memory write: no area at index {}", area_index)));
    }
    if (offset > UINT64_MAX - len) {
      return std::unexpected(IoError::other(fmt::format("memory write: offset {} out of range", offset)));
    }
    return Request{keys_[area_index], {}, offset, len};
  }

  template <class WriteFn>
  std::expected<void, IoError> write_memory_now(WriteFn&& write, std::uint64_t area_index, std::uint64_t offset,
                                                std::span<const std::uint8_t> bytes) {
    auto block = memory_write_block(area_index, offset, bytes.size());
    if (!block) return std::unexpected(block.error());
    const auto t0 = std::chrono::steady_clock::now();
    std::expected<void, IoError> result = write(std::as_const(*block), bytes);
    finish_memory_write(*block, bytes, result.has_value(), t0);
    return result;
  }

  boost::asio::awaitable<std::expected<void, IoError>> write_memory(VarTransport<Key>& transport,
                                                                    std::uint64_t area_index, std::uint64_t offset,
                                                                    std::vector<std::uint8_t> bytes) {
    auto block = memory_write_block(area_index, offset, bytes.size());
    if (!block) co_return std::unexpected(block.error());
    const auto t0 = std::chrono::steady_clock::now();
    std::expected<void, IoError> result = co_await transport.write_request(*block, bytes);
    finish_memory_write(*block, bytes, result.has_value(), t0);
    co_return result;
  }

  // The shadow byte at `offset` of the area at `area_index`, if one was composed.
  std::optional<std::uint8_t> written_byte(std::size_t area_index, std::uint64_t offset) const {
    if (area_index >= written_.size()) return std::nullopt;
    auto it = written_[area_index].find(offset);
    if (it == written_[area_index].end()) return std::nullopt;
    return it->second.byte;
  }

 private:
  struct BlockStatus {
    std::optional<bool> ok;
    std::string error;
  };
  static constexpr std::size_t kNoBlock = static_cast<std::size_t>(-1);
  static constexpr std::size_t kNotDecoded = static_cast<std::size_t>(-1);
  // Where a variable is read: its block and its position among the block's keys.
  struct VarSlot {
    std::size_t block = kNoBlock;
    std::size_t key = 0;
  };
  // What a read cycle needs of a variable, in one small record: its block
  // (kNoBlock when in none), its place in the block, its size and decoder.
  struct VarRead {
    std::size_t block = kNoBlock;
    VarKey key;
    std::uint32_t size_in_bits = 0;
    const MemDecoder* decoder = nullptr;
  };
  struct ShadowByte {
    std::uint8_t byte = 0;
    std::uint64_t seq = 0;  // sequence number of the write that the memory accepted, 0 if none
  };

  static double elapsed_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

  template <class R>
  static BlockRead to_block_read(R&& r) {
    if (r) return BlockRead(std::move(*r));
    return std::unexpected(r.error().display());
  }

  void finish_memory_write(const Request& block, std::span<const std::uint8_t> bytes, bool ok,
                           std::chrono::steady_clock::time_point t0) {
    if (ok) {
      const std::size_t k = key_slot(block.key);  // the key came from keys_
      const std::uint64_t s = ++seq_;
      for (std::size_t i = 0; i < bytes.size(); ++i) written_[k][block.start + i] = ShadowByte{bytes[i], s};
    }
    stats_.advance_write(elapsed_ms(t0), ok);
  }

  // The per-variable parts of the views never change: built once, shared by
  // every view handed out.
  void build_view_lists() {
    block_vars_.reserve(requests_.size());
    for (const Request& req : requests_) {
      std::vector<PollBlockVarMeta> metas;
      metas.reserve(req.vars.size());
      for (const VarKey& k : req.vars)
        metas.push_back({*names_[k.index], k.offset >= req.start ? k.offset - req.start : 0, k.bit});
      block_vars_.emplace_back(std::move(metas));
    }
    area_vars_.reserve(keys_.size());
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      std::vector<MemVarSpan> spans;
      for (std::size_t b : key_blocks_[k]) {
        for (const VarKey& vk : requests_[b].vars)
          spans.push_back({*names_[vk.index], vk.offset, vk.bit, vars_[vk.index].size_in_bits()});
      }
      std::stable_sort(spans.begin(), spans.end(), [](const MemVarSpan& a, const MemVarSpan& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.bit < b.bit;
      });
      area_vars_.emplace_back(std::move(spans));
    }
  }

  // The error of a batch that stopped, with what became of each item.
  IoError stopped_batch(const WritePlan& plan, std::size_t done, std::size_t failed, std::size_t culprit,
                        IoError error, const BlockProgress* progress = nullptr) const {
    WriteBatchParts parts;
    note_batch(plan, done, failed, culprit, error.display(), parts, progress);
    return error.with_write_parts(parts.take());
  }

  IoError encode_failure(const EncodeError& e) const {
    if constexpr (requires { protocol_.encode_error(e); }) {
      return protocol_.encode_error(e);
    } else {
      return IoError::other(e.text);
    }
  }

  std::size_t key_slot(const Key& key) const {
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      if (keys_[k] == key) return k;
    }
    return keys_.size();
  }

  // Why a variable has no value: too large for any block, or in no block.
  std::string unpolled_text(std::size_t i) const {
    const Var& v = vars_[i];
    if (!left_out_reason(v).empty()) return "not polled";
    if (auto place = protocol_.get_var(i, v)) {
      VarKey k = place->second;
      if (!var_fits_block(k, v.size_in_bits())) return too_large_text(var_span_bytes(k.bit, v.size_in_bits()));
    }
    return "not polled";
  }

  std::vector<Var> vars_;
  std::vector<SharedName> names_;
  std::vector<const MemDecoder*> decoders_;  // the registry never changes, so lookups are kept
  std::vector<VarSlot> slots_;
  std::vector<VarRead> reads_;  // per variable, what apply_raw reads
  std::unordered_map<std::string_view, std::size_t> by_name_;  // views into names_
  std::vector<Request> requests_;
  std::vector<BlockStatus> status_;
  std::vector<std::vector<std::uint8_t>> images_;
  std::vector<bool> valid_;
  std::vector<std::uint64_t> read_seq_;                   // sequence number of each block's last successful read
  std::vector<std::size_t> decoded_len_;                  // bytes of the block's last decoded read, kNotDecoded if none
  std::vector<bool> unchanged_;                           // the block's read of this cycle repeats its last decoded one
  std::vector<PollValue> last_;                           // each variable's last decoded value
  std::vector<PollValue> spare_;                          // a vector handed back by reuse_values
  const PollValue* handed_out_ = nullptr;                 // the storage of the vector apply_raw returned last
  bool spare_is_last_ = false;                            // spare_ is that vector, as apply_raw left it
  bool last_current_ = true;  // last_ holds what every block that may repeat decoded last
  std::vector<SharedList<PollBlockVarMeta>> block_vars_;  // per block
  std::vector<SharedList<MemVarSpan>> area_vars_;         // per area key, in address order
  std::vector<Key> keys_;                                 // distinct area keys in plan order
  std::vector<std::vector<std::size_t>> key_blocks_;
  std::vector<std::map<std::uint64_t, ShadowByte>> written_;  // per area key, parallel to keys_
  std::uint64_t seq_ = 0;
  PollStats stats_;
  P protocol_;
};

}  // namespace korvidane::core
