/*
 * Answers Modbus TCP request frames from a sparse in-memory store of bits and registers.
 * serve_request_into checks the frame, starts the reply with its header and, under the memory's
 * lock, passes the rest to handle, which picks the work by function code. Handlers append their
 * data straight to the reply frame and return 0 or an exception code; on an exception the appended
 * data is cut off again. The memory methods further down take no lock themselves. Reading never
 * creates a table, so polling an unused unit costs no memory.
 */
#include "io/modbus/sim_memory.hpp"
#include "io/modbus/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <string>

namespace korvidane::io::modbus {

namespace {

constexpr const char* kVendor = "Korvidane";
constexpr const char* kProduct = "Korvidane Modbus Server";
// Two replies share these: device_id formats them as the text 1.0, and the server id reply sends
// them as raw bytes.
constexpr std::uint8_t kMajor = 1, kMinor = 0;

constexpr std::uint8_t kIllegalFunction = 1, kIllegalAddress = 2, kIllegalValue = 3;

// The unit moves up two bits and the area's number fills the two freed, so unit 3 uses the keys
// from 12 on. Keys stay distinct only while area numbers are below 4.
std::uint16_t key(std::uint8_t unit, ModbusArea area) {
  return static_cast<std::uint16_t>(unit << 2 | static_cast<std::uint8_t>(area));
}

// The request handlers read the request's data from `in` (placed after the
// function code), append the reply's data to `out` (the reply frame being
// built) and return 0, or return an exception code.
using Out = std::vector<std::uint8_t>;
constexpr std::uint8_t kOk = 0;

void append_bytes(Out& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }

// The end is exclusive: start 65535 with one address passes, with two it fails. The sum is 32 bits
// wide, so 16-bit request fields cannot wrap it.
bool range_ok(std::uint32_t start, std::uint32_t q) { return start + q <= ModbusSimMemory::kAddresses; }

// Appends a byte count and then the bits, least significant first. For q = 10 the count is 2, and
// address start + 9 lands in byte 1, bit 1. The resize fills with zeros, so the loop only sets
// bits that are on and the unused bits of the last byte stay 0.
std::uint8_t read_bits(const ModbusSimMemory& m, std::uint8_t unit, ModbusArea area, std::uint32_t start,
                       std::uint32_t q, Out& out) {
  // Quantity is checked before range, so a request wrong in both gets kIllegalValue. 2000 bits
  // make 250 bytes, which fits the one-byte count.
  if (q < 1 || q > 2000) return kIllegalValue;
  if (!range_ok(start, q)) return kIllegalAddress;
  std::uint32_t n = (q + 7) / 8;
  const std::size_t at = out.size();
  out.resize(at + 1 + n, 0);
  out[at] = static_cast<std::uint8_t>(n);
  for (std::uint32_t j = 0; j < q; ++j)
    if (m.get_bit(unit, area, start + j)) out[at + 1 + j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
  return kOk;
}

std::uint8_t read_regs(const ModbusSimMemory& m, std::uint8_t unit, ModbusArea area, std::uint32_t start,
                       std::uint32_t q, Out& out) {
  if (q < 1 || q > 125) return kIllegalValue;
  if (!range_ok(start, q)) return kIllegalAddress;
  // Sized once and filled in place: this is the busiest reply.
  const std::size_t at = out.size();
  // The patching below overwrites bytes that must already exist, so the resize comes first. At
  // most 125 registers give 250 bytes, within the one-byte count.
  out.resize(at + 1 + 2 * q);
  out[at] = static_cast<std::uint8_t>(2 * q);
  core::WireWriter w(out);
  for (std::uint32_t r = 0; r < q; ++r) w.patch_u16be(at + 1 + 2 * r, m.get_register(unit, area, start + r));
  return kOk;
}

// Diagnostics sub-functions the device answers.
constexpr std::uint16_t kDiagReturnQuery = 0;
constexpr std::uint16_t kDiagRestart = 1;
constexpr std::uint16_t kDiagRegister = 2;
constexpr std::uint16_t kDiagAsciiDelimiter = 3;
constexpr std::uint16_t kDiagListenOnly = 4;
constexpr std::uint16_t kDiagClearCounters = 10;
constexpr std::uint16_t kDiagFirstCounter = 11;
constexpr std::uint16_t kDiagLastCounter = 18;
constexpr std::uint16_t kDiagClearOverrun = 20;

// Needs two bytes in `in`, which handle checks. `echoed` is taken before the sub-function is read,
// so an echo carries the sub-function and its data. Where a case checks the data and it does not
// match, the answer is the same kIllegalFunction as for an unknown sub-function. Restart and the
// clear requests change no state here; they are only acknowledged.
std::uint8_t diagnostics(core::WireReader in, Out& out) {
  const core::ByteSpan echoed = in.rest();
  const std::uint16_t sub = in.u16be();
  const core::ByteSpan d = in.rest();
  core::WireWriter w(out);
  auto echo = [&] {
    w.bytes(echoed);
    return kOk;
  };
  auto zero = [&] {
    w.u16be(sub);
    w.u16be(0);
    return kOk;
  };
  switch (sub) {
    case kDiagReturnQuery: return echo();
    case kDiagRestart:
      if (d.size() == 2 && (d[0] == 0x00 || d[0] == 0xFF) && d[1] == 0x00) return echo();
      break;
    case kDiagRegister:
      if (d.size() == 2) return zero();
      break;
    case kDiagAsciiDelimiter:
      if (d.size() == 1) return echo();
      break;
    case kDiagListenOnly:
      if (d.size() == 2) {
        w.u16be(sub);
        return kOk;
      }
      break;
    case kDiagClearCounters:
    case kDiagClearOverrun:
      if (d.size() == 2) return echo();
      break;
    default:
      // Nothing is counted, so counters 11 to 18 share one reply with the value 0.
      if (sub >= kDiagFirstCounter && sub <= kDiagLastCounter && d.size() == 2) return zero();
      break;
  }
  return kIllegalFunction;
}

constexpr std::uint8_t kMeiDeviceId = 14;

// Answers with exactly one object, whatever the code from 1 to 4. An object id above 2 is not an
// exception: it gets a value of length 0.
std::uint8_t device_id(core::WireReader in, Out& out) {
  const std::uint8_t mei = in.u8();
  const std::uint8_t code = in.u8();
  const std::uint8_t object = in.u8();
  if (mei != kMeiDeviceId || code < 1 || code > 4) return kIllegalFunction;
  std::string value;
  if (object == 0)
    value = kVendor;
  else if (object == 1)
    value = kProduct;
  else if (object == 2)
    value = fmt::format("{}.{}", kMajor, kMinor);
  // The value's length goes into one byte, so a text used here must stay under 256 characters.
  append_bytes(out, {kMeiDeviceId, code, 0x01, 0x00, object, 0x01, object, static_cast<std::uint8_t>(value.size())});
  out.insert(out.end(), value.begin(), value.end());
  return kOk;
}

// `in` is placed at the request's data, after the function code; each case
// checks that what it reads is there before it reads it.
std::uint8_t handle(ModbusSimMemory& m, std::uint8_t unit, std::uint8_t fn, core::WireReader in, Out& out) {
  // Cases that find too little data break to kIllegalFunction at the end, while bad quantities and
  // ranges return their own codes. Every write comes after its checks, so an exception leaves the
  // memory unchanged.
  core::WireWriter w(out);
  switch (fn) {
    case kFcReadCoils:
    case kFcReadDiscreteInputs:
    case kFcReadHoldingRegisters:
    case kFcReadInputRegisters: {
      if (!in.has(4)) break;
      ModbusArea area = fn == kFcReadCoils               ? ModbusArea::Coil
                        : fn == kFcReadDiscreteInputs    ? ModbusArea::DiscreteInput
                        : fn == kFcReadHoldingRegisters  ? ModbusArea::HoldingRegister
                                                         : ModbusArea::InputRegister;
      const std::uint16_t start = in.u16be(), q = in.u16be();
      // Relies on the two bit reads having lower function codes than the two register reads.
      return fn <= kFcReadDiscreteInputs ? read_bits(m, unit, area, start, q, out)
                                         : read_regs(m, unit, area, start, q, out);
    }
    case kFcWriteSingleCoil: {
      if (!in.has(4)) break;
      const std::uint16_t address = in.u16be();
      // Any value but 0 switches the coil on, and the reply is built from the result: a request
      // with 0x0001 is answered with 0xFF00.
      const bool on = in.u16be() != 0;
      m.set_bit(unit, ModbusArea::Coil, address, on);
      w.u16be(address);
      w.u16be(on ? 0xFF00 : 0x0000);
      return kOk;
    }
    case kFcWriteSingleRegister: {
      if (!in.has(4)) break;
      // Taken before the fields are read, because reading moves `in` past them. first(4) keeps
      // extra request bytes out of the reply.
      const core::ByteSpan echoed = in.rest().first(4);
      const std::uint16_t address = in.u16be();
      m.set_register(unit, ModbusArea::HoldingRegister, address, in.u16be());
      w.bytes(echoed);
      return kOk;
    }
    case kFcReadExceptionStatus: w.u8(0x00); return kOk;
    case kFcDiagnostics:
      if (in.has(2)) return diagnostics(in, out);
      break;
    case kFcGetCommEventCounter: append_bytes(out, {0, 0, 0, 0}); return kOk;
    case kFcWriteMultipleCoils: {
      if (!in.has(5)) break;
      const std::uint32_t start = in.u16be(), q = in.u16be();
      const std::uint8_t count = in.u8();
      // The byte count must agree with the quantity: 10 coils need (10 + 7) / 8 = 2 bytes.
      // has(count) then makes sure they are present before they are taken.
      if (q < 1 || q > 1968 || count != (q + 7) / 8 || !in.has(count)) return kIllegalValue;
      if (!range_ok(start, q)) return kIllegalAddress;
      const core::ByteSpan bits = in.bytes(count);
      for (std::uint32_t j = 0; j < q; ++j) m.set_bit(unit, ModbusArea::Coil, start + j, (bits[j / 8] >> (j % 8)) & 1);
      w.u16be(static_cast<std::uint16_t>(start));
      w.u16be(static_cast<std::uint16_t>(q));
      return kOk;
    }
    case kFcWriteMultipleRegisters: {
      if (!in.has(5)) break;
      const std::uint32_t start = in.u16be(), q = in.u16be();
      const std::uint8_t count = in.u8();
      if (q < 1 || q > 123 || count != 2 * q || !in.has(count)) return kIllegalValue;
      if (!range_ok(start, q)) return kIllegalAddress;
      for (std::uint32_t i = 0; i < q; ++i) m.set_register(unit, ModbusArea::HoldingRegister, start + i, in.u16be());
      w.u16be(static_cast<std::uint16_t>(start));
      w.u16be(static_cast<std::uint16_t>(q));
      return kOk;
    }
    case kFcReportServerId: append_bytes(out, {3, kMajor, kMinor, 0xFF}); return kOk;
    case kFcMaskWriteRegister: {
      if (!in.has(6)) break;
      const core::ByteSpan echoed = in.rest().first(6);
      const std::uint16_t a = in.u16be(), and_mask = in.u16be(), or_mask = in.u16be();
      // Bits set in and_mask keep their current value, the others come from or_mask. With 0x1234
      // stored, and_mask 0xFF00 and or_mask 0x0056 give 0x1256. The lock held by the caller keeps
      // another client from writing between this read and the write.
      std::uint16_t cur = m.get_register(unit, ModbusArea::HoldingRegister, a);
      m.set_register(unit, ModbusArea::HoldingRegister, a,
                     static_cast<std::uint16_t>((cur & and_mask) | (or_mask & ~and_mask)));
      w.bytes(echoed);
      return kOk;
    }
    case kFcReadWriteMultipleRegisters: {
      if (!in.has(9)) break;
      const std::uint32_t rs = in.u16be(), rq = in.u16be(), ws = in.u16be(), wq = in.u16be();
      const std::uint8_t count = in.u8();
      if (rq < 1 || rq > 125 || wq < 1 || wq > 121 || count != 2 * wq || !in.has(count)) return kIllegalValue;
      if (!range_ok(rs, rq) || !range_ok(ws, wq)) return kIllegalAddress;
      // Written before the read, so a read range that overlaps the written one returns the new
      // values. Both ranges were checked above, so read_regs cannot fail once registers have
      // changed.
      for (std::uint32_t i = 0; i < wq; ++i) m.set_register(unit, ModbusArea::HoldingRegister, ws + i, in.u16be());
      return read_regs(m, unit, ModbusArea::HoldingRegister, rs, rq, out);
    }
    case kFcReadFifoQueue:
      if (in.has(2)) {
        append_bytes(out, {0, 2, 0, 0});
        return kOk;
      }
      break;
    case kFcEncapsulatedInterface:
      if (in.has(3)) return device_id(in, out);
      break;
    default: break;
  }
  return kIllegalFunction;
}

}  // namespace

// Null means nothing was written there yet; readers turn that into zeros.
const ModbusSimMemory::Table* ModbusSimMemory::find(std::uint8_t unit, ModbusArea area) const {
  auto it = tables_.find(key(unit, area));
  return it == tables_.end() ? nullptr : it->second.get();
}

// Makes the table even when only zeros are then stored; its pages come later, in Table::set. The
// map holds pointers, so the returned reference stays valid when the map grows.
ModbusSimMemory::Table& ModbusSimMemory::table(std::uint8_t unit, ModbusArea area) {
  auto& t = tables_[key(unit, area)];
  if (!t) t = std::make_unique<Table>();
  return *t;
}

// A page is kept when its values go back to 0, so writing zeros does not lower this count.
std::size_t ModbusSimMemory::Table::page_count() const {
  return static_cast<std::size_t>(
      std::count_if(pages_.begin(), pages_.end(), [](const auto& p) { return p != nullptr; }));
}

std::size_t ModbusSimMemory::page_count() const {
  std::size_t n = 0;
  for (const auto& [k, t] : tables_) n += t->page_count();
  return n;
}

bool ModbusSimMemory::get_bit(std::uint8_t unit, ModbusArea area, std::uint32_t address) const {
  const Table* t = find(unit, area);
  // The address check must come before get, which indexes its pages unchecked.
  return t && address < kAddresses && t->get(address) != 0;
}

void ModbusSimMemory::set_bit(std::uint8_t unit, ModbusArea area, std::uint32_t address, bool value) {
  // Leaves before table(), so an address out of range does not create an empty table.
  if (address >= kAddresses) return;
  table(unit, area).set(address, value ? 1 : 0);
}

std::uint16_t ModbusSimMemory::get_register(std::uint8_t unit, ModbusArea area, std::uint32_t address) const {
  const Table* t = find(unit, area);
  return t && address < kAddresses ? t->get(address) : 0;
}

void ModbusSimMemory::set_register(std::uint8_t unit, ModbusArea area, std::uint32_t address, std::uint16_t value) {
  if (address >= kAddresses) return;
  table(unit, area).set(address, value);
}

// Works byte by byte, so `start` and `len` may fall inside a register. Byte 3 of a register table
// is the high byte of register 1; byte 2 of a bit table holds addresses 16 to 23. The result has
// `len` bytes even when there is no table.
std::vector<std::uint8_t> ModbusSimMemory::read_image(std::uint8_t unit, ModbusArea area, std::uint64_t start,
                                                      std::uint64_t len) const {
  std::vector<std::uint8_t> out(len, 0);
  const Table* t = find(unit, area);
  if (!t) return out;
  for (std::uint64_t i = 0; i < len; ++i) {
    std::uint64_t pos = start + i;
    if (is_bit_area(area)) {
      std::uint8_t b = 0;
      for (unsigned k = 0; k < 8; ++k) {
        std::uint64_t a = pos * 8 + k;
        if (a < kAddresses && t->get(static_cast<std::uint32_t>(a))) b |= static_cast<std::uint8_t>(1u << k);
      }
      out[i] = b;
    } else if (pos / 2 < kAddresses) {
      std::uint16_t r = t->get(static_cast<std::uint32_t>(pos / 2));
      out[i] = static_cast<std::uint8_t>(pos % 2 ? r >> 8 : r);
    }
  }
  return out;
}

void ModbusSimMemory::write_image(std::uint8_t unit, ModbusArea area, std::uint64_t start,
                                  std::span<const std::uint8_t> bytes) {
  // A full register image is 131072 bytes; a start at or past that returns before a table is made.
  if (start >= kAddresses * 2ull) return;
  Table& t = table(unit, area);
  for (std::uint64_t i = 0; i < bytes.size(); ++i) {
    std::uint64_t pos = start + i;
    if (is_bit_area(area)) {
      for (unsigned k = 0; k < 8; ++k) {
        std::uint64_t a = pos * 8 + k;
        if (a < kAddresses) t.set(static_cast<std::uint32_t>(a), (bytes[i] >> k) & 1);
      }
    } else if (pos / 2 < kAddresses) {
      const auto a = static_cast<std::uint32_t>(pos / 2);
      // Only one half of the register changes: with 0x1234 stored, 0xAB at an even position gives
      // 0x12AB, at an odd one 0xAB34.
      const std::uint16_t r = t.get(a);
      t.set(a, pos % 2 ? static_cast<std::uint16_t>((r & 0x00FF) | (bytes[i] << 8))
                       : static_cast<std::uint16_t>((r & 0xFF00) | bytes[i]));
    }
  }
}

ServeOutcome modbus_serve_request(ModbusSimMemory& memory, std::span<const std::uint8_t> frame, bool ignore_slave_id) {
  ServeOutcome out;
  serve_request_into(memory, frame, ignore_slave_id, out);
  return out;
}

// `frame` must not view out.reply, which is cleared before the frame is read. The caller must not
// hold memory.lock(), because the mutex is taken here and is not recursive.
void serve_request_into(ModbusSimMemory& memory, std::span<const std::uint8_t> frame, bool ignore_slave_id,
                        ServeOutcome& out) {
  std::vector<std::uint8_t>& r = out.reply;
  r.clear();
  out.unit = out.function = out.exception = 0;
  if (frame.size() < kMbapPduAt) return;  // no unit id or no function code: nothing to answer
  core::WireReader in(frame, kMbapHeader);
  out.unit = in.u8();
  out.function = in.u8();
  // Selects the tables only; the reply still carries the unit id that was received.
  std::uint8_t unit = ignore_slave_id ? 0 : out.unit;
  // The reply is built in place: header first, data appended by the handler,
  // then the length and, for an exception, the function and code are set.
  core::WireWriter w(r);
  w.bytes(frame.first(4));  // transaction id and protocol id echoed
  w.u16be(0);               // length, set below
  w.u8(out.unit);
  w.u8(out.function);
  {
    auto guard = memory.lock();
    out.exception = handle(memory, unit, out.function, in, r);
  }
  if (out.exception) {
    // Keeps the header, unit and function code and drops the rest, so an exception reply is 9
    // bytes long with a length field of 3.
    r.resize(kMbapPduAt);
    r[kMbapPduAt - 1] = static_cast<std::uint8_t>(out.function | kExceptionFlag);
    w.u8(out.exception);
  }
  // The length counts from the unit id on: a reply with two registers has 13 bytes, so the field
  // holds 7.
  w.patch_u16be(kMbapLengthAt, static_cast<std::uint16_t>(r.size() - kMbapHeader));
}

// The default also takes codes not listed, 0 included, so the caller has to know that there was an
// exception.
const char* exception_log_name(std::uint8_t code) {
  switch (code) {
    case kIllegalAddress: return "IllegalDataAddress";
    case kIllegalValue: return "IllegalDataValue";
    default: return "IllegalFunction";
  }
}

}  // namespace korvidane::io::modbus
