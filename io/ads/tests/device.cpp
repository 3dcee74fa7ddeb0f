#include "io/ads/tests/device.hpp"

#include <algorithm>

namespace korvidane::io::ads::testing {

Bytes reply_frame(const AmsNetId& from, std::uint16_t from_port, const AmsNetId& to, std::uint16_t to_port,
                  std::uint16_t command, std::uint32_t invoke, std::span<const std::uint8_t> data, std::uint16_t flags,
                  std::uint32_t ams_error) {
  Bytes out;
  put_u16(out, 0);
  put_u32(out, static_cast<std::uint32_t>(32 + data.size()));
  out.insert(out.end(), to.begin(), to.end());
  put_u16(out, to_port);
  out.insert(out.end(), from.begin(), from.end());
  put_u16(out, from_port);
  put_u16(out, command);
  put_u16(out, flags);
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  put_u32(out, ams_error);
  put_u32(out, invoke);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void Device::add_symbol(const std::string& name, std::uint32_t group, std::uint32_t offset, std::uint32_t size) {
  const auto handle = static_cast<std::uint32_t>(symbols_.size() + 1);
  symbols_[name] = Symbol{handle, group, offset, size};
}

Bytes Device::answer(const Request& r) {
  Bytes out;
  auto refuse = [&](std::uint32_t code) {
    out.clear();
    put_u32(out, code);
    if (r.command != kCmdWrite) put_u32(out, 0);
    return out;
  };
  if (auto it = refused_.find(r.group); it != refused_.end()) return refuse(it->second);
  if (r.command == kCmdRead && r.group == kGroupUploadInfo) {
    Bytes info;
    put_u32(info, symbol_count_);
    put_u32(info, announced_length_.value_or(static_cast<std::uint32_t>(symbol_table_.size())));
    info.resize(48, 0);
    info.resize(info_length_);
    put_u32(out, 0);
    put_u32(out, static_cast<std::uint32_t>(info.size()));
    out.insert(out.end(), info.begin(), info.end());
    return out;
  }
  if (r.command == kCmdRead && r.group == kGroupSymbolTable) {
    // Offset 0 reads the table from its start; 0x80000000 + i from symbol i on.
    std::size_t pos = 0;
    if (r.offset >= 0x80000000u) {
      for (std::uint32_t i = 0; i < r.offset - 0x80000000u && pos + 4 <= symbol_table_.size(); ++i)
        pos += get_u32(symbol_table_, pos);
    }
    pos = std::min(pos, symbol_table_.size());
    const std::size_t n = std::min<std::size_t>(r.length, symbol_table_.size() - pos);
    put_u32(out, 0);
    put_u32(out, static_cast<std::uint32_t>(n));
    out.insert(out.end(), symbol_table_.begin() + pos, symbol_table_.begin() + pos + n);
    return out;
  }
  // Where a request lands: plain memory, or the memory behind a handle.
  auto place = [&](std::uint32_t group,
                   std::uint32_t offset) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    if (group != kGroupValueByHandle) return std::pair{group, offset};
    for (const auto& [name, s] : symbols_)
      if (s.handle == offset) return std::pair{s.group, s.offset};
    return std::nullopt;
  };
  if (r.command == kCmdReadWrite && r.group == kGroupHandleByName) {
    std::string name(r.data.begin(), std::find(r.data.begin(), r.data.end(), std::uint8_t{0}));
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return refuse(0x710);
    put_u32(out, 0);
    put_u32(out, 4);
    put_u32(out, it->second.handle);
    return out;
  }
  if (r.command == kCmdWrite && r.group == kGroupReleaseHandle) {
    released.push_back(get_u32(r.data, 0));
    put_u32(out, 0);
    return out;
  }
  auto at = place(r.group, r.offset);
  if (!at) return refuse(0x710);
  auto& mem = memory(at->first);
  if (r.command == kCmdWrite) {
    if (at->second + r.data.size() > mem.size()) return refuse(0x705);
    std::copy(r.data.begin(), r.data.end(), mem.begin() + at->second);
    put_u32(out, 0);
    return out;
  }
  if (at->second + r.length > mem.size()) return refuse(0x705);
  put_u32(out, 0);
  put_u32(out, r.length);
  out.insert(out.end(), mem.begin() + at->second, mem.begin() + at->second + r.length);
  return out;
}

boost::asio::awaitable<void> Device::serve(core::Comm& comm) {
  for (;;) {
    std::uint8_t head[6];
    auto got = co_await core::read_full(comm, head);
    if (!got || !*got) co_return;
    Bytes packet(get_u32(head, 2));
    got = co_await core::read_full(comm, packet);
    if (!got || !*got) co_return;
    auto h = parse_ams_header(packet);
    Request r;
    r.command = h->command;
    r.invoke = h->invoke_id;
    std::span<const std::uint8_t> d(packet.data() + 32, packet.size() - 32);
    r.group = get_u32(d, 0);
    r.offset = get_u32(d, 4);
    if (r.command == kCmdRead) {
      r.length = get_u32(d, 8);
    } else if (r.command == kCmdWrite) {
      r.data.assign(d.begin() + 12, d.end());
    } else {
      r.length = get_u32(d, 8);
      r.data.assign(d.begin() + 16, d.end());
    }
    requests.push_back(r);
    if (silent_after_ && requests.size() > *silent_after_) continue;
    if (bounce_ && r.group == bounce_->group) {
      if (bounce_->skip > 0) {
        --bounce_->skip;
      } else {
        Bytes frame = reply_frame(net_id_, port_, h->source_net_id, h->source_port, r.command, r.invoke, {},
                                  kStateRequest | kStateResponse, bounce_->code);
        if (!co_await comm.write(frame)) co_return;
        continue;
      }
    }
    Bytes reply = answer(r);
    Bytes frame = reply_frame(net_id_, port_, h->source_net_id, h->source_port, r.command, r.invoke, reply);
    if (!co_await comm.write(frame)) co_return;
  }
}

}  // namespace korvidane::io::ads::testing
