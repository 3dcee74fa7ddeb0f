/*
 * Plays the server end of an ADS link for tests. The serve loop reads a frame, decodes it into a
 * Request, logs it, and hands it to answer, whose payload reply_frame wraps in both headers.
 * Direct addresses and symbol handles end in the same byte memories, so a test can set bytes one
 * way and see them read the other. Switches set on the device bend this path at fixed points:
 * refusals inside answer, silence and bounces before it, tampering after it.
 */
#include "io/ads/tests/device.hpp"

#include <algorithm>

namespace korvidane::io::ads::testing {

// The sender comes first in the parameters, but the wire wants the target first. A nonzero
// ams_error goes with empty data when a router bounces a request.
core::Bytes reply_frame(const AmsNetId& from, std::uint16_t from_port, const AmsNetId& to, std::uint16_t to_port,
                  std::uint16_t command, std::uint32_t invoke, std::span<const std::uint8_t> data, std::uint16_t flags,
                  std::uint32_t ams_error) {
  core::Bytes out;
  core::WireWriter w(out);
  w.u16le(0);
  // Counts what follows this six-byte prefix: eight data bytes give kAmsHeaderLen + 8.
  w.u32le(static_cast<std::uint32_t>(kAmsHeaderLen + data.size()));
  w.bytes(to);
  w.u16le(to_port);
  w.bytes(from);
  w.u16le(from_port);
  w.u16le(command);
  w.u16le(flags);
  w.u32le(static_cast<std::uint32_t>(data.size()));
  w.u32le(ams_error);
  w.u32le(invoke);
  w.bytes(data);
  return out;
}

void Device::add_symbol(const std::string& name, std::uint32_t group, std::uint32_t offset, std::uint32_t size) {
  // Handles run 1, 2, 3 in the order of adding, and tests rely on these numbers.
  const auto handle = static_cast<std::uint32_t>(symbols_.size() + 1);
  symbols_[name] = Symbol{handle, group, offset, size};
}

core::Bytes Device::answer(const Request& r) {
  core::Bytes out;
  // A Write reply is the result code alone; the others also carry a zero read length, so their
  // refusal is eight bytes long.
  auto refuse = [&](std::uint32_t code) {
    out.clear();
    core::WireWriter(out).u32le(code);
    if (r.command != kCmdWrite) core::WireWriter(out).u32le(0);
    return out;
  };
  // Checked before anything else, by the group in the request: a value read by handle is matched
  // on the handle group, not on the symbol's own.
  if (auto it = refused_.find(r.group); it != refused_.end()) return refuse(it->second);
  if (r.command == kCmdRead && r.group == kGroupUploadInfo) {
    core::Bytes info;
    core::WireWriter(info).u32le(symbol_count_);
    core::WireWriter(info).u32le(announced_length_.value_or(static_cast<std::uint32_t>(symbol_table_.size())));
    // Builds the full 48 bytes first, then cuts or zero-extends them to the length the test asked
    // for.
    info.resize(48, 0);
    info.resize(info_length_);
    core::WireWriter(out).u32le(0);
    core::WireWriter(out).u32le(static_cast<std::uint32_t>(info.size()));
    out.insert(out.end(), info.begin(), info.end());
    return out;
  }
  if (r.command == kCmdRead && r.group == kGroupSymbolTable) {
    // Offset 0 reads the table from its start; 0x80000000 + i from symbol i on.
    std::size_t pos = 0;
    // Each entry begins with its own length, so 0x80000002 hops over two entries; the hops stop at
    // the table's end.
    if (r.offset >= 0x80000000u) {
      for (std::uint32_t i = 0; i < r.offset - 0x80000000u && pos + 4 <= symbol_table_.size(); ++i)
        pos += core::WireReader(symbol_table_).u32le_at(pos);
    }
    // An entry length may point past the table; without the clamp the subtraction below would
    // wrap.
    pos = std::min(pos, symbol_table_.size());
    const std::size_t n = std::min<std::size_t>(r.length, symbol_table_.size() - pos);
    core::WireWriter(out).u32le(0);
    core::WireWriter(out).u32le(static_cast<std::uint32_t>(n));
    out.insert(out.end(), symbol_table_.begin() + pos, symbol_table_.begin() + pos + n);
    return out;
  }
  // Where a request lands: plain memory, or the memory behind a handle.
  auto place = [&](std::uint32_t group,
                   std::uint32_t offset) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    // Any group other than the handle group is already an address; an unknown handle gives
    // nullopt, refused below as 0x710.
    if (group != kGroupValueByHandle) return std::pair{group, offset};
    for (const auto& [name, s] : symbols_)
      if (s.handle == offset) return std::pair{s.group, s.offset};
    return std::nullopt;
  };
  if (r.command == kCmdReadWrite && r.group == kGroupHandleByName) {
    std::string name(r.data.begin(), std::find(r.data.begin(), r.data.end(), std::uint8_t{0}));
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return refuse(0x710);
    core::WireWriter(out).u32le(0);
    core::WireWriter(out).u32le(4);
    core::WireWriter(out).u32le(it->second.handle);
    return out;
  }
  if (r.command == kCmdWrite && r.group == kGroupReleaseHandle) {
    released.push_back(core::WireReader(r.data).u32le_at(0));
    core::WireWriter(out).u32le(0);
    return out;
  }
  auto at = place(r.group, r.offset);
  if (!at) return refuse(0x710);
  // An area springs up zero-filled on first use, so reading an untouched group succeeds with
  // zeros.
  auto& mem = memory(at->first);
  if (r.command == kCmdWrite) {
    // A write may end exactly at the end: in 4096 bytes, four bytes fit at 4092 but not at 4093.
    if (at->second + r.data.size() > mem.size()) return refuse(0x705);
    std::copy(r.data.begin(), r.data.end(), mem.begin() + at->second);
    core::WireWriter(out).u32le(0);
    return out;
  }
  if (at->second + r.length > mem.size()) return refuse(0x705);
  core::WireWriter(out).u32le(0);
  core::WireWriter(out).u32le(r.length);
  out.insert(out.end(), mem.begin() + at->second, mem.begin() + at->second + r.length);
  return out;
}

// Ends on a closed link, an unparsable header or a truncated request, without closing the link
// itself.
boost::asio::awaitable<void> Device::serve(core::Comm& comm) {
  for (;;) {
    std::uint8_t head[6];
    auto got = co_await core::read_full(comm, head);
    if (!got || !*got) co_return;
    core::Bytes packet(core::WireReader(head).u32le_at(2));
    got = co_await core::read_full(comm, packet);
    if (!got || !*got) co_return;
    auto h = parse_ams_header(packet);
    if (!h) co_return;
    Request r;
    r.command = h->command;
    r.invoke = h->invoke_id;
    core::WireReader d(std::span<const std::uint8_t>(packet).subspan(kAmsHeaderLen));
    r.group = d.u32le();
    r.offset = d.u32le();
    // After group and offset the layouts differ: Read has a read length, Write a write length and
    // data, ReadWrite both lengths and then data.
    if (r.command == kCmdRead) {
      r.length = d.u32le();
    } else if (r.command == kCmdWrite) {
      d.skip(4);  // the write length: the rest of the packet is written
      r.data.assign(d.rest().begin(), d.rest().end());
    } else {
      r.length = d.u32le();
      d.skip(4);
      r.data.assign(d.rest().begin(), d.rest().end());
    }
    if (!d.ok()) co_return;
    // Logged before silence and bounces are decided, so unanswered requests are in the log too.
    requests.push_back(r);
    // Compares with the log's size: with three logged, go_silent_after(2) still answers the fourth
    // and fifth. Clearing the log restarts the count.
    if (silent_after_ && requests.size() > *silent_after_) continue;
    if (bounce_ && r.group == bounce_->group) {
      // The count drops only for requests of this group; with a skip of 1 the first is answered
      // and each later one bounced.
      if (bounce_->skip > 0) {
        --bounce_->skip;
      } else {
        core::Bytes frame = reply_frame(net_id_, port_, h->source_net_id, h->source_port, r.command, r.invoke, {},
                                  kStateRequest | kStateResponse, bounce_->code);
        if (!co_await comm.write(frame)) co_return;
        continue;
      }
    }
    core::Bytes reply = answer(r);
    core::Bytes frame = reply_frame(net_id_, port_, h->source_net_id, h->source_port, r.command, r.invoke, reply);
    // The edit sees the whole frame and nothing is recomputed after it, so it must patch the
    // length fields itself if they are to agree.
    if (tamper_) tamper_(frame);
    if (!co_await comm.write(frame)) co_return;
  }
}

}  // namespace korvidane::io::ads::testing
