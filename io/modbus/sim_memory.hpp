#pragma once
// The simulated server's memory: one table per (unit, data table), created on
// the first write to it. A table never grows beyond the 65536 addresses a
// request can reach, so memory stays bounded whatever clients send.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "io/modbus/address.hpp"

namespace korvidane::io::modbus {

class ModbusSimMemory {
 public:
  static constexpr std::uint32_t kAddresses = 65536;

  // Callers hold lock() around every access.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  bool get_bit(std::uint8_t unit, ModbusArea area, std::uint32_t address) const;
  void set_bit(std::uint8_t unit, ModbusArea area, std::uint32_t address, bool value);
  std::uint16_t get_register(std::uint8_t unit, ModbusArea area, std::uint32_t address) const;
  void set_register(std::uint8_t unit, ModbusArea area, std::uint32_t address, std::uint16_t value);

  // The image of a session: bit tables one bit per address (least significant first),
  // register tables low byte first. Addresses beyond the table read 0 and are not written.
  std::vector<std::uint8_t> read_image(std::uint8_t unit, ModbusArea area, std::uint64_t start,
                                       std::uint64_t len) const;
  void write_image(std::uint8_t unit, ModbusArea area, std::uint64_t start, std::span<const std::uint8_t> bytes);

  std::size_t table_count() const { return tables_.size(); }
  std::size_t page_count() const;

 private:
  // Bits hold 0/1, registers the value. Addresses live in pages made by the first
  // non-zero write into them: writes scattered over many units and addresses (a
  // client sending garbage makes them) cost a page each, not a whole table.
  class Table {
   public:
    static constexpr std::uint32_t kPage = 1024;

    std::uint16_t get(std::uint32_t address) const {
      const auto& page = pages_[address / kPage];
      return page ? (*page)[address % kPage] : 0;
    }
    void set(std::uint32_t address, std::uint16_t value) {
      auto& page = pages_[address / kPage];
      if (!page) {
        if (value == 0) return;
        page = std::make_unique<Page>();
      }
      (*page)[address % kPage] = value;
    }
    std::size_t page_count() const;

   private:
    using Page = std::array<std::uint16_t, kPage>;
    std::array<std::unique_ptr<Page>, kAddresses / kPage> pages_;
  };
  const Table* find(std::uint8_t unit, ModbusArea area) const;
  Table& table(std::uint8_t unit, ModbusArea area);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint16_t, std::unique_ptr<Table>> tables_;
};

struct ServeOutcome {
  std::vector<std::uint8_t> reply;  // whole MBAP frame; empty when the request frame is unusable
  std::uint8_t unit = 0;
  std::uint8_t function = 0;
  std::uint8_t exception = 0;  // 0 when the reply is not an exception
};

// Answers one complete MBAP request frame from the memory (taking its lock).
ServeOutcome modbus_serve_request(ModbusSimMemory& memory, std::span<const std::uint8_t> frame, bool ignore_slave_id);
// The same into `out`, whose reply buffer keeps its capacity from one request to
// the next: a connection that reuses one outcome answers without allocating.
void serve_request_into(ModbusSimMemory& memory, std::span<const std::uint8_t> frame, bool ignore_slave_id,
                        ServeOutcome& out);

// Name of an exception for the request log ("IllegalFunction" …).
const char* exception_log_name(std::uint8_t code);

}  // namespace korvidane::io::modbus
