/*
 * Sends Modbus TCP requests as raw bytes to an in-memory server and compares the replies byte for
 * byte. A helper builds the request frame, serve_request_into or modbus_serve_request answers it
 * against a ModbusSimMemory, and pdu() cuts the reply down to function code and data. Each test
 * starts with an empty memory, but the steps inside a test share it, so their order matters: later
 * rows read what earlier rows wrote. The last tests also reach the memory directly, holding its
 * lock, to check that the byte image and the protocol show the same values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/wire.hpp"
#include "io/modbus/sim_memory.hpp"

using namespace korvidane::io::modbus;
using korvidane::core::Bytes;

namespace {

// The length field counts the unit and function bytes as well as the data, hence size + 2: four
// data bytes give a length of 6 and a frame of 12 bytes. It is always computed from the real data,
// so a test can only lie in the fields inside data.
Bytes frame(std::uint8_t unit, std::uint8_t fn, Bytes data, std::uint16_t tid = 1) {
  Bytes f{static_cast<std::uint8_t>(tid >> 8),
          static_cast<std::uint8_t>(tid),
          0,
          0,
          static_cast<std::uint8_t>((data.size() + 2) >> 8),
          static_cast<std::uint8_t>(data.size() + 2),
          unit,
          fn};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The reply's function code and data.
Bytes pdu(const ServeOutcome& o) { return Bytes(o.reply.begin() + 7, o.reply.end()); }

}  // namespace

TEST(ModbusSimServer, AnswersTheFunctionCodes) {
  ModbusSimMemory m;
  // want starts with the function code; when its high bit is set, the second byte is the exception
  // code.
  struct Step {
    const char* name;
    std::uint8_t unit;
    std::uint8_t fn;
    Bytes data;
    Bytes want;
  };
  // Rows build on each other. The coil read returns coil 3 (0x08) and coils 8 to 17 (0xFF, 0x03)
  // set by the two rows before it. The mask write turns register 10 from 0xABCD into (0xABCD &
  // 0xFF00) | 0x12 = 0xAB12, which the next row reads back.
  const Step steps[] = {
      {"fresh registers read zero", 1, 3, {0, 0, 0, 2}, {3, 4, 0, 0, 0, 0}},
      {"write single register", 1, 6, {0, 5, 0x12, 0x34}, {6, 0, 5, 0x12, 0x34}},
      {"read it back", 1, 3, {0, 5, 0, 1}, {3, 2, 0x12, 0x34}},
      {"write single coil any non-zero", 1, 5, {0, 3, 0, 1}, {5, 0, 3, 0xFF, 0x00}},
      {"write coils", 1, 15, {0, 8, 0, 10, 2, 0xFF, 0x03}, {15, 0, 8, 0, 10}},
      {"read coils", 1, 1, {0, 0, 0, 20}, {1, 3, 0x08, 0xFF, 0x03}},
      {"write registers", 1, 16, {0, 10, 0, 2, 4, 0xAB, 0xCD, 0x00, 0x01}, {16, 0, 10, 0, 2}},
      {"mask write", 1, 22, {0, 10, 0xFF, 0x00, 0x00, 0x12}, {22, 0, 10, 0xFF, 0x00, 0x00, 0x12}},
      {"after mask", 1, 3, {0, 10, 0, 1}, {3, 2, 0xAB, 0x12}},
      {"read/write registers", 1, 23, {0, 20, 0, 1, 0, 20, 0, 1, 2, 0x55, 0x66}, {23, 2, 0x55, 0x66}},
      {"other unit stays apart", 2, 3, {0, 5, 0, 1}, {3, 2, 0, 0}},
      {"exception status", 1, 7, {}, {7, 0}},
      {"diag echo", 1, 8, {0, 0, 0xDE, 0xAD, 0xBE}, {8, 0, 0, 0xDE, 0xAD, 0xBE}},
      {"diag restart ok", 1, 8, {0, 1, 0xFF, 0}, {8, 0, 1, 0xFF, 0}},
      {"diag restart bad", 1, 8, {0, 1, 0x01, 0}, {0x88, 1}},
      {"diag counter", 1, 8, {0, 12, 0, 0}, {8, 0, 12, 0, 0}},
      {"comm event counter", 1, 11, {}, {11, 0, 0, 0, 0}},
      {"report server id", 1, 17, {}, {17, 3, 1, 0, 0xFF}},
      {"fifo", 1, 24, {0, 0}, {24, 0, 2, 0, 0}},
      {"device id product", 1, 43, {14, 1, 1}, {43,  14,  1,   1,   0,   1,   1,   1,   23,  'K', 'o',
                                                'r', 'v', 'i', 'd', 'a', 'n', 'e', ' ', 'M', 'o', 'd',
                                                'b', 'u', 's', ' ', 'S', 'e', 'r', 'v', 'e', 'r'}},
      {"device id revision", 1, 43, {14, 1, 2}, {43, 14, 1, 1, 0, 2, 1, 2, 3, '1', '.', '0'}},
      {"device id mei 13", 1, 43, {13, 1, 1}, {0xAB, 1}},
      {"unknown function", 1, 0x41, {}, {0xC1, 1}},
      {"short read", 1, 3, {0, 0}, {0x83, 1}},
      // Quantities a request may not carry get an exception, never a malformed reply.
      {"read 126 registers", 1, 3, {0, 0, 0, 126}, {0x83, 3}},
      {"read 0 registers", 1, 4, {0, 0, 0, 0}, {0x84, 3}},
      {"read 2001 coils", 1, 1, {0, 0, 0x07, 0xD1}, {0x81, 3}},
      {"read past the last address", 1, 3, {0xFF, 0xFF, 0, 2}, {0x83, 2}},
      {"write registers count mismatch", 1, 16, {0, 0, 0, 2, 2, 0, 1}, {0x90, 3}},
      {"write registers truncated", 1, 16, {0, 0, 0, 2, 4, 0, 1}, {0x90, 3}},
      {"write coils count mismatch", 1, 15, {0, 0, 0, 9, 1, 0xFF}, {0x8F, 3}},
      {"write 124 registers", 1, 16, {0, 0, 0, 124, 248}, {0x90, 3}},
  };
  // One outcome serves every step, as a connection reuses it: a short reply
  // after a long one keeps nothing of the long one.
  ServeOutcome out;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The two bytes of transaction id 0x0A0B differ, so a swapped echo would show.
    serve_request_into(m, frame(s.unit, s.fn, s.data, 0x0A0B), false, out);
    EXPECT_EQ(pdu(out), s.want);
    // The fixed indexes below need the 7 header bytes and a function code.
    ASSERT_GE(out.reply.size(), 8u);
    EXPECT_EQ(out.reply[0], 0x0A);  // transaction id echoed
    EXPECT_EQ(out.reply[6], s.unit);
    // The length field counts what follows its own end, and 6 bytes come before that: a reply of
    // 12 bytes carries 6.
    EXPECT_EQ((out.reply[4] << 8 | out.reply[5]) + 6u, out.reply.size());
    // Because out is reused, this also shows that an exception code from one step does not linger
    // in the next successful one.
    EXPECT_EQ(out.exception, (s.want[0] & 0x80) ? s.want[1] : 0);
  }
  // Reads never create tables; writes create only the ones they touch.
  EXPECT_EQ(m.table_count(), 2u);
}

// Requests one byte shorter than their fields claim, each in a buffer of
// exactly its size (a sanitizer build sees any read past it): answered with
// the exception a malformed request gets.
TEST(ModbusSimServer, LyingRequestsAreReadOnlyAsFarAsTheyGo) {
  ModbusSimMemory m;
  struct Step {
    const char* name;
    std::uint8_t fn;
    Bytes data;
    Bytes want;
  };
  // Two kinds of shortage: a missing fixed field gives exception 1, while a byte count larger than
  // the data that follows gives exception 3.
  const Step steps[] = {
      {"read quantity cut", 3, {0, 0, 0}, {0x83, 1}},
      {"write coil value cut", 5, {0, 3, 0}, {0x85, 1}},
      {"write register value cut", 6, {0, 3, 0}, {0x86, 1}},
      {"diagnostics sub-function cut", 8, {0}, {0x88, 1}},
      {"diagnostics data cut", 8, {0, 1, 0xFF}, {0x88, 1}},
      {"write coils count over", 15, {0, 0, 0, 9, 2, 0xFF}, {0x8F, 3}},
      {"write registers count over", 16, {0, 0, 0, 1, 2, 0}, {0x90, 3}},
      {"mask write cut", 22, {0, 10, 0xFF, 0x00, 0x00}, {0x96, 1}},
      {"read/write count over", 23, {0, 20, 0, 1, 0, 20, 0, 1, 2, 0x55}, {0x97, 3}},
      {"fifo pointer cut", 24, {0}, {0x98, 1}},
      {"device id object cut", 43, {14, 1}, {0xAB, 1}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const Bytes request = frame(1, s.fn, s.data);
    // A Bytes may own spare capacity behind its last element, which could hide a read past the
    // end; this array has none.
    auto exact = std::make_unique<std::uint8_t[]>(request.size());
    std::copy(request.begin(), request.end(), exact.get());
    const auto out = modbus_serve_request(m, std::span<const std::uint8_t>(exact.get(), request.size()), false);
    EXPECT_EQ(pdu(out), s.want);
  }
  // The write requests above were all refused, and a refused write must not create a table either.
  EXPECT_EQ(m.table_count(), 0u);
}

// With the last argument true, a write through unit 1 is visible to unit 7, yet the reply still
// carries the unit that was asked.
TEST(ModbusSimServer, IgnoreSlaveIdSharesTablesAndEchoesTheUnit) {
  ModbusSimMemory m;
  modbus_serve_request(m, frame(1, 6, {0, 1, 0, 42}), true);
  auto out = modbus_serve_request(m, frame(7, 3, {0, 1, 0, 1}), true);
  EXPECT_EQ(pdu(out), (Bytes{3, 2, 0, 42}));
  EXPECT_EQ(out.reply[6], 7);
}

TEST(ModbusSimServer, FramesWithoutFunctionAreNotAnswered) {
  ModbusSimMemory m;
  // Six bytes end right after the length field; the seven-byte frame below adds a unit but still
  // no function code.
  EXPECT_TRUE(modbus_serve_request(m, Bytes{0, 1, 0, 0, 0, 0}, false).reply.empty());
  EXPECT_TRUE(modbus_serve_request(m, Bytes{0, 1, 0, 0, 0, 1, 1}, false).reply.empty());
  // A reused outcome must be emptied as well, or the previous reply would be sent again for a
  // frame that deserves none.
  ServeOutcome reused;
  serve_request_into(m, frame(1, 3, {0, 0, 0, 1}), false, reused);
  serve_request_into(m, Bytes{0, 1, 0, 0, 0, 1, 1}, false, reused);
  EXPECT_TRUE(reused.reply.empty());
}

TEST(ModbusSimServer, ImageAgreesWithWhatClientsRead) {
  ModbusSimMemory m;
  {
    // The inner scope releases the lock before the requests below are served.
    auto g = m.lock();
    m.write_image(1, ModbusArea::HoldingRegister, 10, Bytes{0x34, 0x12});  // register 5, low byte first
    m.write_image(1, ModbusArea::Coil, 1, Bytes{0x20});                    // coil 13
  }
  EXPECT_EQ(pdu(modbus_serve_request(m, frame(1, 3, {0, 5, 0, 1}), false)), (Bytes{3, 2, 0x12, 0x34}));
  // Coil 13 is the first coil asked for, so it arrives in bit 0 of the data byte although it sits
  // in bit 5 of its image byte.
  EXPECT_EQ(pdu(modbus_serve_request(m, frame(1, 1, {0, 13, 0, 1}), false)), (Bytes{1, 1, 1}));
  auto g = m.lock();
  EXPECT_EQ(m.read_image(1, ModbusArea::HoldingRegister, 10, 2), (Bytes{0x34, 0x12}));
  EXPECT_EQ(m.read_image(1, ModbusArea::Coil, 1, 1), (Bytes{0x20}));
  // Byte 131070 is where register 65535 starts, so two bytes lie inside the table and two behind
  // it; the result still has the full length asked for.
  EXPECT_EQ(m.read_image(1, ModbusArea::HoldingRegister, 131070, 4), (Bytes{0, 0, 0, 0}));  // beyond the table
}

TEST(ModbusSimServer, ScatteredWritesCostAPageEach) {
  // A client writing one register in every unit, and coils and registers far apart,
  // must not make a whole 65536-address table for each.
  ModbusSimMemory m;
  for (int unit = 0; unit < 256; ++unit) {
    auto u = static_cast<std::uint8_t>(unit);
    // The address's high byte is the unit number, so unit 200 writes register 200 * 256 = 51200.
    modbus_serve_request(m, frame(u, 6, {static_cast<std::uint8_t>(unit), 0, 0x12, 0x34}), false);
  }
  modbus_serve_request(m, frame(1, 5, {0xFF, 0xFF, 0xFF, 0x00}), false);  // coil 65535 on
  modbus_serve_request(m, frame(1, 6, {0x80, 0x00, 0x00, 0x00}), false);  // a zero into an empty page
  // 256 register pages, one for each unit, plus one coil page; the zero written to register 0x8000
  // adds none.
  EXPECT_EQ(m.page_count(), 257u);
  EXPECT_EQ(pdu(modbus_serve_request(m, frame(200, 3, {200, 0, 0, 1}), false)), (Bytes{3, 2, 0x12, 0x34}));
  // Coils 65528 to 65535 fill one byte, and the last of them is bit 7.
  EXPECT_EQ(pdu(modbus_serve_request(m, frame(1, 1, {0xFF, 0xF8, 0, 8}), false)), (Bytes{1, 1, 0x80}));
  auto lock = m.lock();
  EXPECT_EQ(m.read_image(200, ModbusArea::HoldingRegister, 200 * 512, 2), (Bytes{0x34, 0x12}));
  // An odd image offset is a register's high byte, so only that half changes: 0x1234 becomes
  // 0xAB34.
  m.write_image(200, ModbusArea::HoldingRegister, 200 * 512 + 1, Bytes{0xAB});
  EXPECT_EQ(m.get_register(200, ModbusArea::HoldingRegister, 200 * 256), 0xAB34);
}
