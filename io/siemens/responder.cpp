/*
 * Answers S7 requests for the simulated controller, one packet at a time. s7_respond chooses by
 * packet type and function code; setup stores the agreed PDU length in the caller's S7ClientState,
 * and later read replies are measured against it. Reads and writes turn each item into a byte
 * range and go to S7ServerMemory, whose methods take no lock themselves, so the reply builders
 * lock around each item. A failing item gets a return code of its own, while a request that is not
 * served gets no reply.
 */
#include "io/siemens/responder.hpp"

#include <algorithm>

namespace korvidane::io::siemens {

namespace {

// The block number counts for every area, so an input area addressed with db 1 is stored apart
// from the same area with db 0.
std::pair<std::uint16_t, std::uint8_t> key_of(const S7Key& k) { return {k.db, k.area}; }

// Bytes per element of a request transport size; 0 for one bit; none when the
// size is not one a controller serves.
std::optional<std::uint64_t> element_size(std::uint8_t ts) {
  switch (ts) {
    case kTsBit: return 0;
    case kTsByte:
    case kTsChar: return 1;
    case kTsWord:
    case kTsInt:
    case kTsCounter:
    case kTsTimer: return 2;
    case kTsDWord:
    case kTsDInt:
    case kTsReal: return 4;
    default: return std::nullopt;
  }
}

// The data transport size a controller answers for a request transport size.
std::uint8_t data_size_for(std::uint8_t ts) {
  switch (ts) {
    case kTsBit: return kDataBit;
    case kTsInt:
    case kTsDInt: return kDataInt;
    case kTsReal: return kDataReal;
    case kTsCounter:
    case kTsTimer: return kDataOctet;
    default: return kDataByte;
  }
}

// Tells the unit of an item's length field: bits for these sizes, bytes for the rest. Four bytes
// are announced as 32 under kDataByte but as 4 under kDataReal.
bool counts_bits(std::uint8_t data_ts) { return data_ts == kDataBit || data_ts == kDataByte || data_ts == kDataInt; }

// Where an item's data starts in its area: counters and timers (by area or by
// transport size) are numbered elements of 2 bytes; other areas take a bit
// address.
std::uint64_t byte_offset(const S7VariableItem& item, std::uint8_t raw_ts) {
  // Counter 5 starts at byte 10, while bit address 24 in another area is byte 3.
  if (is_element_area(item.area) || raw_ts == kTsCounter || raw_ts == kTsTimer)
    return static_cast<std::uint64_t>(item.address) * 2;
  return item.address / 8;
}

struct ItemRange {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;  // 0 for a bit item
  bool bit = false;
};

// A bit item has bytes 0, so callers test bit before using the size. Ten words at bit address 32
// give offset 4 and 20 bytes.
std::optional<ItemRange> range_of(const S7VariableItem& item, std::uint8_t raw_ts) {
  auto size = element_size(raw_ts);
  if (!size) return std::nullopt;
  if (*size == 0) return ItemRange{item.address / 8, 0, true};
  return ItemRange{byte_offset(item, raw_ts), static_cast<std::uint64_t>(item.length) * *size, false};
}

// Writes a 4-byte head and the bytes. The fill byte keeps the next item at an even offset, so the
// last item gets none.
void append_item(Bytes& data, std::uint8_t rc, std::uint8_t ts, std::uint16_t length,
                 std::span<const std::uint8_t> bytes, bool last) {
  core::WireWriter w(data);
  w.u8(rc);
  w.u8(ts);
  w.u16be(length);
  w.bytes(bytes);
  if (bytes.size() % 2 == 1 && !last) w.u8(0);  // fill byte
}

S7Packet ack_data(const S7Packet& req) {
  S7Packet r;
  r.type = S7Rosctr::AckData;
  // The reference is echoed so that the client can match the reply to its request.
  r.pdu_ref = req.pdu_ref;
  return r;
}

// items and raw are walked with one index, so both parses must yield an entry per item. Each item
// adds exactly one entry to the data, success or not, in request order.
S7Packet read_reply(const S7Packet& req, S7ServerMemory& memory, const S7ClientState& client) {
  S7Packet r = ack_data(req);
  auto items = S7VariableItem::parse(req.parameter);
  auto raw = S7VariableItem::raw_transport_sizes(req.parameter);
  r.parameter = {kFuncRead, static_cast<std::uint8_t>(items.size())};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const bool last = i + 1 == items.size();
    auto range = range_of(item, raw[i]);
    if (!range) {
      append_item(r.data, kRcTypeNotSupported, kDataNull, 0, {}, last);
      continue;
    }
    const S7Key key{item.db, item.area};
    if (range->bit) {
      std::optional<Bytes> b;
      {
        // The lock covers only the copy out of memory, so a write may fall between two items of
        // the same read.
        auto lock = memory.lock();
        b = memory.read(key, range->offset, 1);
      }
      if (!b) {
        append_item(r.data, kRcAddressOutOfRange, kDataNull, 0, {}, last);
        continue;
      }
      // Bit address 21 is bit 5 of byte 2. One bit is returned whatever length the item asked for.
      const std::uint8_t v = ((*b)[0] >> (item.address % 8)) & 1;
      append_item(r.data, kRcSuccess, kDataBit, 1, std::span<const std::uint8_t>(&v, 1), last);
      continue;
    }
    std::optional<Bytes> b;
    {
      auto lock = memory.lock();
      b = memory.read(key, range->offset, range->bytes);
    }
    if (!b) {
      append_item(r.data, kRcAddressOutOfRange, kDataNull, 0, {}, last);
      continue;
    }
    const std::uint8_t ts = data_size_for(raw[i]);
    const std::uint64_t len = counts_bits(ts) ? range->bytes * 8 : range->bytes;
    append_item(r.data, kRcSuccess, ts, static_cast<std::uint16_t>(len), *b, last);
  }
  // A reply that does not fit the agreed PDU is refused as a whole.
  if (12 + r.parameter.size() + r.data.size() > client.pdu_length) {
    // Items already read are discarded and the count becomes 0, leaving the header error as the
    // answer. At a length of 240 a single item of 222 bytes just fits: 12 + 2 + 4 + 222.
    r.parameter = {kFuncRead, 0};
    r.data.clear();
    r.error_class = 0x85;
    r.error_code = 0x00;
  }
  return r;
}

// Walks the items in the parameter and their values in the data side by side. Every path adds
// exactly one return code, because the client matches codes to items by position.
S7Packet write_reply(const S7Packet& req, S7ServerMemory& memory) {
  S7Packet r = ack_data(req);
  auto items = S7VariableItem::parse(req.parameter);
  auto raw = S7VariableItem::raw_transport_sizes(req.parameter);
  r.parameter = {kFuncWrite, static_cast<std::uint8_t>(items.size())};
  core::WireReader in(req.data);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    // The data item of this variable: rc, transport size, length, bytes.
    if (!in.has(4)) {
      r.data.push_back(kRcTypeInconsistent);
      continue;
    }
    in.skip(1);  // return code
    const std::uint8_t ts = in.u8();
    const std::uint16_t len = in.u16be();
    // The length field may count bits, so it is converted before the bounds check.
    const std::size_t count = S7ResponseItem::byte_count(ts, len);
    if (!in.has(count)) {
      // The items after one that runs past the data find none either.
      r.data.push_back(kRcTypeInconsistent);
      in.skip(in.remaining());
      continue;
    }
    // The bytes and their fill are consumed before the item is judged, so a refused item still
    // leaves the reader at the next one.
    const core::ByteSpan bytes = in.bytes(count);
    // A fill byte follows odd data; the last item's may be missing.
    if (count % 2 == 1 && i + 1 < items.size() && in.has(1)) in.skip(1);
    auto range = range_of(item, raw[i]);
    if (!range) {
      r.data.push_back(kRcTypeNotSupported);
      continue;
    }
    const S7Key key{item.db, item.area};
    // Ten bits need (10 + 7) / 8 = 2 bytes of data.
    if (range->bit) {
      // Bit i of the data goes to bit address address + i.
      if (ts != kDataBit || len != item.length || bytes.size() < (item.length + 7u) / 8) {
        r.data.push_back(kRcTypeInconsistent);
        continue;
      }
      bool ok = true;
      {
        auto lock = memory.lock();
        // One lock spans the item, but a failure midway leaves the bits before it written.
        for (std::uint32_t b = 0; b < item.length && ok; ++b)
          ok = memory.write_bit(key, item.address + b, (bytes[b / 8] >> (b % 8)) & 1);
      }
      r.data.push_back(ok ? kRcSuccess : kRcAddressOutOfRange);
      continue;
    }
    // The data must match the request exactly: ten words need 20 bytes, neither more nor fewer.
    if (count != range->bytes) {
      r.data.push_back(kRcTypeInconsistent);
      continue;
    }
    bool ok = false;
    {
      auto lock = memory.lock();
      ok = memory.write(key, range->offset, bytes);
    }
    r.data.push_back(ok ? kRcSuccess : kRcAddressOutOfRange);
  }
  return r;
}

constexpr std::uint8_t kSzlRead = 1;
constexpr std::uint16_t kSzlCpuState = 0x0424;

// Copied unchanged as the whole data part of the reply.
const std::uint8_t kSzl0424[32] = {0xFF, 0x09, 0x00, 0x1C, 0x04, 0x24, 0x00, 0x00, 0x00, 0x14, 0x00,
                                   0x01, 0x51, 0x44, 0xFF, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x94, 0x02, 0x05, 0x02, 0x01, 0x55, 0x90, 0x67};

// Answers an SZL read with a built reply; other userdata gets its own parameter back with no data.
std::optional<S7Packet> userdata_reply(const S7Packet& req, CpuType cpu) {
  const auto& p = req.parameter;
  S7Packet r;
  r.pdu_ref = req.pdu_ref;
  // Parameter: head (3 bytes), length, method, type and group, subfunction, sequence.
  core::WireReader param(p);
  // These offsets are read before the parameter's size is known. param.ok() in the condition below
  // guards their use and the 8-byte copy.
  const std::uint8_t type_group = param.u8_at(5);
  const std::uint8_t subfunction = param.u8_at(6);
  const std::uint8_t sequence = param.u8_at(7);
  // The mask ignores bits 4 and 5, so 0x44, 0x54, 0x64 and 0x74 all match.
  if (param.ok() && (type_group & 0xCF) == 0x44 && subfunction == kSzlRead) {
    const bool userdata = cpu == CpuType::S7400 || cpu == CpuType::S71500;
    r.type = userdata ? S7Rosctr::Userdata : S7Rosctr::AckData;
    r.parameter.assign(userdata ? 12 : 8, 0);
    std::copy_n(p.begin(), 8, r.parameter.begin());
    // Keeps the group and replaces the type: 0x44 becomes 0x84.
    r.parameter[5] = static_cast<std::uint8_t>(0x80 | (type_group & 0x0F));
    r.parameter[7] = static_cast<std::uint8_t>(sequence + 1);
    // Data: return code, transport size, length, SZL id, SZL index.
    core::WireReader data(req.data);
    const std::uint16_t szl_id = data.u16be_at(4);
    if (req.data.size() >= 8 && data.ok() && szl_id == kSzlCpuState)
      r.data.assign(std::begin(kSzl0424), std::end(kSzl0424));
    else
      r.data = {0xFF, 0x09, 0x00, 0x00};
    return r;
  }
  r.type = S7Rosctr::Userdata;
  r.parameter = p;
  return r;
}

}  // namespace

// Bytes never written read as zero; only a range beyond kAreaCap gives none. Testing offset first
// keeps the subtraction from wrapping.
std::optional<Bytes> S7ServerMemory::read(const S7Key& key, std::uint64_t offset, std::uint64_t len) const {
  if (offset > kAreaCap || len > kAreaCap - offset) return std::nullopt;
  Bytes out(len, 0);
  auto it = areas_.find(key_of(key));
  if (it == areas_.end() || offset >= it->second.size()) return out;
  // Reading 4 bytes at offset 8 of a 10-byte area copies 2 and leaves 2 zeros.
  const std::uint64_t n = std::min<std::uint64_t>(len, it->second.size() - offset);
  std::copy_n(it->second.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
  return out;
}

// Grows the area to the end of the write, zeroing any gap: 4 bytes at offset 20 of a 10-byte area
// add 14 to total_. Both caps are checked first, so a refused write changes nothing and creates no
// area.
bool S7ServerMemory::write(const S7Key& key, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (offset > kAreaCap || bytes.size() > kAreaCap - offset) return false;
  const std::uint64_t end = offset + bytes.size();
  auto it = areas_.find(key_of(key));
  const std::uint64_t have = it == areas_.end() ? 0 : it->second.size();
  if (end > have) {
    if (total_ + (end - have) > kTotalCap) return false;
    if (it == areas_.end()) it = areas_.emplace(key_of(key), Bytes{}).first;
    it->second.resize(end, 0);
    total_ += end - have;
  }
  std::copy(bytes.begin(), bytes.end(), it->second.begin() + static_cast<std::ptrdiff_t>(offset));
  return true;
}

// Reads the byte, changes one bit and writes it back, so the caller's lock must span the whole
// call. Bit address 21 uses byte 2 and mask 0x20.
bool S7ServerMemory::write_bit(const S7Key& key, std::uint64_t bit_address, bool value) {
  auto cur = read(key, bit_address / 8, 1);
  if (!cur) return false;
  std::uint8_t b = (*cur)[0];
  const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit_address % 8));
  b = value ? (b | mask) : (b & ~mask);
  return write(key, bit_address / 8, std::span<const std::uint8_t>(&b, 1));
}

// An empty result means send nothing, as for unknown functions and jobs without a parameter.
std::optional<S7Packet> s7_respond(const S7Packet& req, S7ServerMemory& memory, CpuType cpu, S7ClientState& client) {
  if (req.type == S7Rosctr::Userdata) return userdata_reply(req, cpu);
  if (req.type != S7Rosctr::Job || req.parameter.empty()) return std::nullopt;
  switch (req.parameter[0]) {
    case kFuncSetup: {
      S7Packet r = ack_data(req);
      r.parameter = req.parameter;
      if (auto asked = setup_pdu_length(req.parameter)) {
        const std::uint16_t agreed = std::min<std::uint16_t>(*asked, S7ClientState::kMaxPdu);
        // The floor applies after the cap, so a client asking for 30 gets 64. The agreed value
        // then replaces the asked one in the echoed parameter.
        client.pdu_length = std::max<std::uint16_t>(agreed, 64);
        core::WireWriter(r.parameter).patch_u16be(6, client.pdu_length);
      }
      return r;
    }
    case kFuncRead: return read_reply(req, memory, client);
    case kFuncWrite: return write_reply(req, memory);
    case 0x00: {
      S7Packet r = ack_data(req);
      r.parameter = {0x00, 0x00, 0x10, 0x10, 0x00, 0x00, 0x02, 0x00};
      return r;
    }
    default: return std::nullopt;
  }
}

}  // namespace korvidane::io::siemens
