/*
 * Keeps one ADS connection's variables polled and written by driving the generic poller over an
 * ADS client. The poller plans its blocks through AdsProtocol and calls back into read_request and
 * write_request, which turn a block into one ADS call. Variables without an address get no key, so
 * the session itself overlays their reason on poll results and refuses their writes. For the
 * memory view the poller's areas are folded into one per index group, and write_memory maps such
 * an area back to a poller key. end() comes last, as it still needs the open link.
 */
#include "io/ads/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/write_batch.hpp"

namespace korvidane::io::ads {

namespace asio = boost::asio;

// An unresolved variable gives no key and so takes no place in a block. Two variables in group
// 0x4020 share the area {0x4020, 0} and can be read together, while handles 7 and 9 give two areas
// that stay apart.
std::optional<std::pair<AdsArea, core::VarKey>> AdsProtocol::get_var(std::size_t, const Var& v) const {
  if (v.e.unresolved) return std::nullopt;
  AdsArea area{v.e.group, v.e.group == kGroupValueByHandle ? v.e.offset : 0};
  return std::pair{area, core::VarKey{0, v.e.offset, 0}};
}

// Returning false leaves a plain group's variables to the span and gap limits of get_req_param;
// true means `out` already holds the requests for this key.
bool AdsProtocol::strict_split(const Key& key, std::span<const core::VarKey> keys, std::span<const Var> vars, bool,
                               std::vector<core::VarRequest<Key>>& out) const {
  if (key.group != kGroupValueByHandle) return false;
  // A value by handle is read and written whole, one request per symbol.
  for (const core::VarKey& k : keys) {
    // Bits round up to bytes with at least one: 1 bit gives 1, 12 bits give 2, size 0 still gives
    // 1. The 64-bit 7 keeps a size near the 32-bit maximum from wrapping.
    const std::uint64_t len = std::max<std::uint64_t>(1, (vars[k.index].size_in_bits() + 7ull) / 8);
    out.push_back(core::VarRequest<Key>{key, {k}, k.offset, len});
  }
  return true;
}

std::string group_label(std::uint32_t group) { return fmt::format("0x{:04X}", group); }

namespace {

std::vector<AdsPollVar> poll_vars(std::vector<AdsVarEntry> entries) {
  std::vector<AdsPollVar> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(AdsPollVar{std::move(e)});
  return out;
}

std::string area_label(const AdsArea& a) { return group_label(a.group); }

}  // namespace

AdsSession::AdsSession(AdsClient client, std::vector<AdsVarEntry> entries, std::vector<std::uint32_t> handles)
    : client_(std::move(client)), poller_(AdsProtocol{}, poll_vars(std::move(entries))), handles_(std::move(handles)) {
  for (const AdsPollVar& v : poller_.vars()) unresolved_.push_back(v.e.unresolved);
}

// For a value by handle the block's start is the handle itself, which goes out as the index
// offset.
asio::awaitable<std::expected<std::vector<std::uint8_t>, core::IoError>> AdsSession::read_request(
    const core::VarRequest<AdsArea>& block) {
  auto r = co_await client_.read(block.key.group, static_cast<std::uint32_t>(block.start),
                                 static_cast<std::uint32_t>(block.len));
  if (!r) co_return std::unexpected(r.error().to_io_error());
  co_return std::move(*r);
}

asio::awaitable<std::expected<void, core::IoError>> AdsSession::write_request(const core::VarRequest<AdsArea>& block,
                                                                              std::span<const std::uint8_t> image) {
  auto r = co_await client_.write(block.key.group, static_cast<std::uint32_t>(block.start), image);
  if (!r) co_return std::unexpected(r.error().to_io_error());
  co_return std::expected<void, core::IoError>{};
}

asio::awaitable<std::vector<core::PollValue>> AdsSession::poll() {
  std::vector<core::PollValue> values = co_await poller_.poll(*this);
  for (std::size_t i = 0; i < values.size() && i < unresolved_.size(); ++i) {
    if (unresolved_[i]) values[i] = core::PollValue::bad(values[i].name, *unresolved_[i]);
  }
  co_return values;
}

// Splits off the refused items, lets the poller write the rest and reports both in one list of
// parts. One refused name is enough to make the call fail: with A addressable and B not, A is
// written and the error's parts list A as written and B as failed.
asio::awaitable<std::expected<void, core::IoError>> AdsSession::write_pending(std::vector<core::WriteItem> items) {
  // A variable without an address cannot be written; the others still are.
  std::vector<std::pair<std::string, std::string>> refused;  // name, why
  const auto& vars = poller_.vars();
  std::erase_if(items, [&](const core::WriteItem& item) {
    auto it = std::find_if(vars.begin(), vars.end(), [&](const AdsPollVar& v) { return v.e.name == item.name; });
    if (it == vars.end() || !it->e.unresolved) return false;
    refused.emplace_back(item.name, fmt::format("cannot write '{}': {}", item.name, *it->e.unresolved));
    return true;
  });
  if (refused.empty()) co_return co_await poller_.write_pending(*this, std::move(items));
  std::vector<std::string> sent;
  for (const auto& item : items) sent.push_back(item.name);
  auto written = co_await poller_.write_pending(*this, std::move(items));
  // The refused writes are told apart from what the poller made of the rest.
  std::vector<core::WriteBatchPart> parts;
  if (!written && written.error().write_parts() != nullptr) parts = *written.error().write_parts();
  core::WriteBatchParts more;
  // Success carries no parts, so each sent name is added as written here; after a failure the
  // poller's own parts, if it gave any, are used instead.
  if (written)
    for (auto& name : sent) more.written(std::move(name));
  for (auto& [name, why] : refused) more.failed(std::move(name), std::move(why));
  for (auto& part : more.take()) parts.push_back(std::move(part));
  core::IoError error = written ? core::IoError::other(refused.front().second) : written.error();
  co_return std::unexpected(error.with_write_parts(std::move(parts)));
}

std::vector<core::PollRequestBlock> AdsSession::poll_blocks() const { return poller_.request_info(area_label); }

std::vector<std::uint32_t> AdsSession::area_groups() const {
  std::vector<std::uint32_t> groups;
  for (const auto& req : poller_.read_requests()) {
    if (std::find(groups.begin(), groups.end(), req.key.group) == groups.end()) groups.push_back(req.key.group);
  }
  return groups;
}

std::vector<core::MemoryArea> AdsSession::memory_blocks() const {
  // The poller keeps one area per symbol handle; the memory view shows one
  // per index group.
  std::vector<core::MemoryArea> per_key = poller_.memory_snapshot(area_label);
  std::vector<core::MemoryArea> out;
  for (auto& a : per_key) {
    // Labels are compared, not keys: the first area with a label is moved out and later ones
    // append their blocks and variables to it, so two handles end as one area with two blocks.
    auto it = std::find_if(out.begin(), out.end(), [&](const core::MemoryArea& o) { return o.key == a.key; });
    if (it == out.end()) {
      out.push_back(std::move(a));
      continue;
    }
    it->blocks.insert(it->blocks.end(), a.blocks.begin(), a.blocks.end());
    auto& vars = it->vars.edit();
    vars.insert(vars.end(), a.vars.begin(), a.vars.end());
    it->ok = core::combine_ok(it->ok, a.ok);
  }
  for (auto& a : out) {
    std::stable_sort(a.blocks.begin(), a.blocks.end(),
                     [](const core::MemoryBlock& x, const core::MemoryBlock& y) { return x.offset < y.offset; });
    const auto by_place = [](const core::MemVarSpan& x, const core::MemVarSpan& y) {
      return x.offset != y.offset ? x.offset < y.offset : x.bit < y.bit;
    };
    // An area of one handle keeps the poller's list, shared and in order already.
    if (!std::is_sorted(a.vars.begin(), a.vars.end(), by_place)) {
      auto& vars = a.vars.edit();
      std::stable_sort(vars.begin(), vars.end(), by_place);
    }
  }
  return out;
}

asio::awaitable<std::expected<void, core::IoError>> AdsSession::write_memory(std::uint64_t area_index,
                                                                             std::uint64_t offset,
                                                                             std::vector<std::uint8_t> bytes) {
  const std::vector<std::uint32_t> groups = area_groups();
  if (area_index >= groups.size())
    co_return std::unexpected(core::IoError::other(fmt::format("memory write: no area at index {}", area_index)));
  const std::uint32_t group = groups[area_index];
  // The poller counts each handle as an area of its own, so a group index must be turned into a
  // key index. With keys {0x4020, 0}, {handle group, 7} and {handle group, 9}, area 1 is the
  // handle group, but symbol 9 is key 2.
  const auto& keys = poller_.ordered_keys();
  if (group != kGroupValueByHandle) {
    if (offset > UINT32_MAX)
      co_return std::unexpected(core::IoError::other(fmt::format("memory write: offset {} out of range", offset)));
    const auto k = static_cast<std::uint64_t>(std::find(keys.begin(), keys.end(), AdsArea{group, 0}) - keys.begin());
    co_return co_await poller_.write_memory(*this, k, offset, std::move(bytes));
  }
  // In the handle area an offset names a symbol, not a byte: a value by handle
  // is written from its start, so an edit inside one symbol's bytes sends the
  // whole value with the edit in place.
  const auto& reqs = poller_.read_requests();
  const core::VarRequest<AdsArea>* target = nullptr;
  for (const auto& r : reqs) {
    // Four-byte symbols with handles 100 and 102 cover 100 to 103 and 102 to 105; offset 103 lies
    // in both and goes to 102, one byte into its value.
    if (r.key.group != group || offset < r.start || offset >= r.start + r.len) continue;
    // Handle numbers are close together, so symbols overlap here; the one
    // that starts nearest before the offset is the one shown there.
    if (target == nullptr || r.start > target->start) target = &r;
  }
  if (target == nullptr)
    co_return std::unexpected(
        core::IoError::other(fmt::format("memory write: no symbol at offset {} of {}", offset, group_label(group))));
  std::vector<std::uint8_t> image;
  const std::uint64_t rel = offset - target->start;
  if (rel != 0) {
    for (const auto& area : poller_.memory_snapshot(area_label)) {
      for (const auto& b : area.blocks) {
        // A block's start is its handle number, so label and start pick the one symbol; the length
        // check refuses an image that does not cover the whole value.
        if (area.key == group_label(group) && b.offset == target->start && b.bytes.size() == target->len)
          image = b.bytes;
      }
    }
    if (image.empty())
      co_return std::unexpected(core::IoError::other(
          fmt::format("memory write: the symbol at offset {} has not been read yet", target->start)));
  }
  // This also keeps the copy below inside the image: 2 bytes put at byte 3 of a 4-byte symbol
  // would need 5.
  if (rel + bytes.size() > target->len)
    co_return std::unexpected(core::IoError::other(fmt::format(
        "memory write: {} bytes at offset {} run past the symbol's {} bytes", bytes.size(), offset, target->len)));
  if (rel == 0 && image.empty()) {
    image = std::move(bytes);
  } else {
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(rel));
  }
  const auto k = static_cast<std::uint64_t>(std::find(keys.begin(), keys.end(), target->key) - keys.begin());
  co_return co_await poller_.write_memory(*this, k, target->start, std::move(image));
}

asio::awaitable<void> release_handles(AdsClient& client, const std::vector<std::uint32_t>& handles,
                                      std::chrono::milliseconds budget) {
  // One deadline covers the whole list: each write gets only what the earlier ones left, so with
  // 1000 ms and a first release of 300 ms the second may take 700.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (std::uint32_t h : handles) {
    // Checked before each handle because a write that times out closes the link.
    if (!client.is_ok()) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    core::Bytes data;
    core::WireWriter(data).u32le(h);
    // A refused release leaves that handle alone; the others still go.
    (void)co_await client.write(kGroupReleaseHandle, 0, data, left);
  }
}

// The release has to come before close(), since it is itself a write over the link. Clearing the
// list makes a second call release nothing.
asio::awaitable<void> AdsSession::end() {
  if (!handles_.empty() && client_.is_ok()) co_await release_handles(client_, handles_);
  handles_.clear();
  client_.close();
}

}  // namespace korvidane::io::ads
