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
constexpr std::uint8_t kMajor = 1, kMinor = 0;

constexpr std::uint8_t kIllegalFunction = 1, kIllegalAddress = 2, kIllegalValue = 3;

std::uint16_t key(std::uint8_t unit, ModbusArea area) {
  return static_cast<std::uint16_t>(unit << 2 | static_cast<std::uint8_t>(area));
}

std::uint16_t u16(std::span<const std::uint8_t> f, std::size_t at) {
  return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
}

// The request handlers append the reply's data to `out` (the reply frame being
// built) and return 0, or return an exception code.
using Out = std::vector<std::uint8_t>;
constexpr std::uint8_t kOk = 0;

void append_bytes(Out& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }
void append_bytes(Out& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

bool range_ok(std::uint32_t start, std::uint32_t q) { return start + q <= ModbusSimMemory::kAddresses; }

std::uint8_t read_bits(const ModbusSimMemory& m, std::uint8_t unit, ModbusArea area, std::uint32_t start,
                       std::uint32_t q, Out& out) {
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
  out.push_back(static_cast<std::uint8_t>(2 * q));
  for (std::uint32_t r = 0; r < q; ++r) put16(out, m.get_register(unit, area, start + r));
  return kOk;
}

std::uint8_t diagnostics(std::span<const std::uint8_t> f, Out& out) {
  std::uint16_t sub = u16(f, 8);
  std::size_t d = f.size() - 10;
  auto echo = [&] {
    append_bytes(out, f.subspan(8));
    return kOk;
  };
  auto zero = [&] {
    put16(out, sub);
    put16(out, 0);
    return kOk;
  };
  switch (sub) {
    case 0: return echo();
    case 1:
      if (d == 2 && (f[10] == 0x00 || f[10] == 0xFF) && f[11] == 0x00) return echo();
      break;
    case 2:
      if (d == 2) return zero();
      break;
    case 3:
      if (d == 1) return echo();
      break;
    case 4:
      if (d == 2) {
        put16(out, sub);
        return kOk;
      }
      break;
    case 10:
    case 20:
      if (d == 2) return echo();
      break;
    default:
      if (sub >= 11 && sub <= 18 && d == 2) return zero();
      break;
  }
  return kIllegalFunction;
}

std::uint8_t device_id(std::span<const std::uint8_t> f, Out& out) {
  if (f[8] != 14 || f[9] < 1 || f[9] > 4) return kIllegalFunction;
  std::uint8_t object = f[10];
  std::string value;
  if (object == 0)
    value = kVendor;
  else if (object == 1)
    value = kProduct;
  else if (object == 2)
    value = fmt::format("{}.{}", kMajor, kMinor);
  append_bytes(out, {0x0E, f[9], 0x01, 0x00, object, 0x01, object, static_cast<std::uint8_t>(value.size())});
  out.insert(out.end(), value.begin(), value.end());
  return kOk;
}

std::uint8_t handle(ModbusSimMemory& m, std::uint8_t unit, std::uint8_t fn, std::span<const std::uint8_t> f, Out& out) {
  const std::size_t len = f.size();
  switch (fn) {
    case 1:
    case 2:
    case 3:
    case 4: {
      if (len < 12) break;
      ModbusArea area = fn == 1   ? ModbusArea::Coil
                        : fn == 2 ? ModbusArea::DiscreteInput
                        : fn == 3 ? ModbusArea::HoldingRegister
                                  : ModbusArea::InputRegister;
      return fn <= 2 ? read_bits(m, unit, area, u16(f, 8), u16(f, 10), out)
                     : read_regs(m, unit, area, u16(f, 8), u16(f, 10), out);
    }
    case 5: {
      if (len < 12) break;
      bool on = u16(f, 10) != 0;
      m.set_bit(unit, ModbusArea::Coil, u16(f, 8), on);
      put16(out, u16(f, 8));
      put16(out, on ? 0xFF00 : 0x0000);
      return kOk;
    }
    case 6: {
      if (len < 12) break;
      m.set_register(unit, ModbusArea::HoldingRegister, u16(f, 8), u16(f, 10));
      append_bytes(out, f.subspan(8, 4));
      return kOk;
    }
    case 7: append_bytes(out, {0x00}); return kOk;
    case 8:
      if (len >= 10) return diagnostics(f, out);
      break;
    case 11: append_bytes(out, {0, 0, 0, 0}); return kOk;
    case 15: {
      if (len < 13) break;
      std::uint32_t start = u16(f, 8), q = u16(f, 10);
      if (q < 1 || q > 1968 || f[12] != (q + 7) / 8 || len < std::size_t{13} + f[12]) return kIllegalValue;
      if (!range_ok(start, q)) return kIllegalAddress;
      for (std::uint32_t j = 0; j < q; ++j)
        m.set_bit(unit, ModbusArea::Coil, start + j, (f[13 + j / 8] >> (j % 8)) & 1);
      put16(out, static_cast<std::uint16_t>(start));
      put16(out, static_cast<std::uint16_t>(q));
      return kOk;
    }
    case 16: {
      if (len < 13) break;
      std::uint32_t start = u16(f, 8), q = u16(f, 10);
      if (q < 1 || q > 123 || f[12] != 2 * q || len < 13 + 2 * q) return kIllegalValue;
      if (!range_ok(start, q)) return kIllegalAddress;
      for (std::uint32_t i = 0; i < q; ++i)
        m.set_register(unit, ModbusArea::HoldingRegister, start + i, u16(f, 13 + 2 * i));
      put16(out, static_cast<std::uint16_t>(start));
      put16(out, static_cast<std::uint16_t>(q));
      return kOk;
    }
    case 17: append_bytes(out, {3, kMajor, kMinor, 0xFF}); return kOk;
    case 22: {
      if (len < 14) break;
      std::uint16_t a = u16(f, 8), and_mask = u16(f, 10), or_mask = u16(f, 12);
      std::uint16_t cur = m.get_register(unit, ModbusArea::HoldingRegister, a);
      m.set_register(unit, ModbusArea::HoldingRegister, a,
                     static_cast<std::uint16_t>((cur & and_mask) | (or_mask & ~and_mask)));
      append_bytes(out, f.subspan(8, 6));
      return kOk;
    }
    case 23: {
      if (len < 17) break;
      std::uint32_t rs = u16(f, 8), rq = u16(f, 10), ws = u16(f, 12), wq = u16(f, 14);
      if (rq < 1 || rq > 125 || wq < 1 || wq > 121 || f[16] != 2 * wq || len < 17 + 2 * wq) return kIllegalValue;
      if (!range_ok(rs, rq) || !range_ok(ws, wq)) return kIllegalAddress;
      for (std::uint32_t i = 0; i < wq; ++i)
        m.set_register(unit, ModbusArea::HoldingRegister, ws + i, u16(f, 17 + 2 * i));
      return read_regs(m, unit, ModbusArea::HoldingRegister, rs, rq, out);
    }
    case 24:
      if (len >= 10) {
        append_bytes(out, {0, 2, 0, 0});
        return kOk;
      }
      break;
    case 43:
      if (len >= 11) return device_id(f, out);
      break;
    default: break;
  }
  return kIllegalFunction;
}

}  // namespace

const ModbusSimMemory::Table* ModbusSimMemory::find(std::uint8_t unit, ModbusArea area) const {
  auto it = tables_.find(key(unit, area));
  return it == tables_.end() ? nullptr : it->second.get();
}

ModbusSimMemory::Table& ModbusSimMemory::table(std::uint8_t unit, ModbusArea area) {
  auto& t = tables_[key(unit, area)];
  if (!t) t = std::make_unique<Table>();
  return *t;
}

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
  return t && address < kAddresses && t->get(address) != 0;
}

void ModbusSimMemory::set_bit(std::uint8_t unit, ModbusArea area, std::uint32_t address, bool value) {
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

void serve_request_into(ModbusSimMemory& memory, std::span<const std::uint8_t> frame, bool ignore_slave_id,
                        ServeOutcome& out) {
  std::vector<std::uint8_t>& r = out.reply;
  r.clear();
  out.unit = out.function = out.exception = 0;
  if (frame.size() < 8) return;  // no unit id or no function code: nothing to answer
  out.unit = frame[6];
  out.function = frame[7];
  std::uint8_t unit = ignore_slave_id ? 0 : out.unit;
  // The reply is built in place: header first, data appended by the handler,
  // then the length and, for an exception, the function and code are set.
  r.insert(r.end(), frame.begin(), frame.begin() + 4);  // transaction id and protocol id echoed
  r.insert(r.end(), {0, 0, out.unit, out.function});
  {
    auto guard = memory.lock();
    out.exception = handle(memory, unit, out.function, frame, r);
  }
  if (out.exception) {
    r.resize(8);
    r[7] = static_cast<std::uint8_t>(out.function | 0x80);
    r.push_back(out.exception);
  }
  const std::size_t body = r.size() - 6;
  r[4] = static_cast<std::uint8_t>(body >> 8);
  r[5] = static_cast<std::uint8_t>(body);
}

const char* exception_log_name(std::uint8_t code) {
  switch (code) {
    case kIllegalAddress: return "IllegalDataAddress";
    case kIllegalValue: return "IllegalDataValue";
    default: return "IllegalFunction";
  }
}

}  // namespace korvidane::io::modbus
