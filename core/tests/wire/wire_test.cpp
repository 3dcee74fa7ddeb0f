/*
 * Checks the wire reader, writer and receive buffer on small fixed inputs. Reader tests compare
 * the values and, after a failure, the exact WireError, whose fields are offset, bytes needed,
 * bytes left and the cap flag. Writer output is read back or compared with the bytes a value was
 * read from, so both sides must agree on the forms.
 */
#include "core/wire.hpp"

#include <gtest/gtest.h>

namespace korvidane::core {
namespace {

TEST(WireReader, ReadsBothOrdersAndStopsAtTheEnd) {
  // Nine bytes, used up exactly by the reads below: 2 + 2 + 4 + 1.
  const Bytes data{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01};
  WireReader r(data);
  EXPECT_EQ(r.u16be(), 0x1234);
  EXPECT_EQ(r.u16le(), 0x7856);
  EXPECT_EQ(r.u32be(), 0x9ABCDEF0u);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.u8(), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error(), (WireError{9, 1, 0, false}));

  // A fresh reader is needed, since the first now holds an error and would give zero from here on.
  WireReader q(data);
  EXPECT_EQ(q.u64le(), 0xF0DEBC9A78563412ull);
  WireReader b(data);
  EXPECT_EQ(b.u64be(), 0x123456789ABCDEF0ull);
  // Absolute reads ignore the cursor: it stands at 8, yet the eight bytes from offset 1 are still
  // readable.
  EXPECT_EQ(b.u64le_at(1), 0x01F0DEBC9A785634ull);
  EXPECT_EQ(b.u64be_at(0), 0x123456789ABCDEF0ull);
}

// Every kind of read that finds too few bytes fails, gives nothing, and keeps
// the first failure however many reads follow.
TEST(WireReader, AShortReadGivesNothingAndTheFirstErrorStays) {
  // Read as a big-endian length, the first two bytes claim 16, but only two bytes follow.
  const Bytes data{0x00, 0x10, 0xAA, 0xBB};
  struct Case {
    const char* name;
    std::size_t (*read)(WireReader&);
    WireError expected;
  };
  // A seek needs no bytes, so its error has need 0, and beyond the end nothing is left.
  const Case cases[] = {
      {"u32 at 2", [](WireReader& r) { r.skip(2); return std::size_t(r.u32be()); }, {2, 4, 2, false}},
      {"counted u16 claims 16", [](WireReader& r) { return r.counted_u16be().size(); }, {2, 16, 2, false}},
      {"bytes 5", [](WireReader& r) { return r.bytes(5).size(); }, {0, 5, 4, false}},
      {"u64", [](WireReader& r) { return std::size_t(r.u64le()); }, {0, 8, 4, false}},
      {"sub 9", [](WireReader& r) { return r.sub(9).remaining(); }, {0, 9, 4, false}},
      {"u32 at 1", [](WireReader& r) { return std::size_t(r.u32be_at(1)); }, {1, 4, 3, false}},
      {"u64 at 0", [](WireReader& r) { return std::size_t(r.u64le_at(0)); }, {0, 8, 4, false}},
      {"seek 5", [](WireReader& r) { return std::size_t(r.seek(5)); }, {5, 0, 0, false}},
  };
  for (const auto& c : cases) {
    WireReader r(data);
    EXPECT_EQ(c.read(r), 0u) << c.name;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(*r.error(), c.expected) << c.name;
    // These would succeed or report other numbers if the reader did not stay failed.
    r.u8();
    r.bytes(100);
    EXPECT_EQ(*r.error(), c.expected) << c.name << ": a later read replaced the first error";
    EXPECT_EQ(r.u8(), 0) << c.name;
  }
}

TEST(WireReader, CountsAreCheckedAgainstTheirCap) {
  const Bytes data{0xFF, 0xFF, 0xFF, 0xF0};
  WireReader r(data);
  // Taken before the read, so the error names where the count began, 0, and not where it ended, 4.
  std::size_t at = r.position();
  EXPECT_EQ(r.checked_count(r.u32be(), 1 << 20, at), 0u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->text(), "count 4294967280 at offset 0 exceeds 1048576");
  WireReader s(data);
  EXPECT_EQ(s.bytes(6).size(), 0u);
  EXPECT_EQ(s.error()->text(), "need 6 bytes at offset 0, 4 left");
}

TEST(WireReader, VarintsUpToTheirWidth) {
  struct Case {
    Bytes in;
    std::uint64_t value;
    bool ok;
  };
  // Each byte carries seven bits, low group first: 0x80 0x01 is 0 + (1 << 7) = 128. Four bytes
  // hold 28 bits, so the largest value is 268435455.
  const Case cases[] = {
      {{0x00}, 0, true},
      {{0x7F}, 127, true},
      {{0x80, 0x01}, 128, true},
      {{0xFF, 0xFF, 0xFF, 0x7F}, 268435455, true},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0, false},  // a fifth byte
      {{0x80}, 0, false},                          // cut short
  };
  for (const auto& c : cases) {
    WireReader r(c.in);
    EXPECT_EQ(r.varint(4), c.value);
    EXPECT_EQ(r.ok(), c.ok);
    // The writer emits the shortest form, so the accepted inputs must be in it to compare equal.
    if (c.ok) {
      Bytes out;
      WireWriter(out).varint(c.value);
      EXPECT_EQ(out, c.in);
    }
  }
}

TEST(WireWriter, WritesWhatTheReaderReadsAndPatchesLengths) {
  Bytes out;
  WireWriter w(out);
  // Holds the place of the length, patched below to 16: 2 + 4 + 8 + 2, its own two bytes included.
  w.u16be(0);
  w.u32le(0xDEADBEEF);
  w.f64be(1.5);
  w.chars("ab");
  w.patch_u16be(0, static_cast<std::uint16_t>(out.size()));
  WireReader r(out);
  EXPECT_EQ(r.u16be(), out.size());
  EXPECT_EQ(r.u32le(), 0xDEADBEEFu);
  EXPECT_EQ(r.f64be(), 1.5);
  EXPECT_EQ(r.chars(2), "ab");
  EXPECT_TRUE(r.ok() && r.empty());

  std::string text;
  TextWireWriter t(text);
  t.u64le(0x0102030405060708ull);
  WireReader tr(text);
  EXPECT_EQ(tr.u64le(), 0x0102030405060708ull);
}

TEST(ReceiveBuffer, KeepsConsumedAndPendingApart) {
  ReceiveBuffer buf;
  const Bytes a{1, 2, 3, 4};
  buf.append(a);
  buf.consume(3);
  ASSERT_EQ(buf.size(), 1u);
  EXPECT_EQ(buf.pending()[0], 4);
  // The room begins after the one pending byte; commit(2) then drops the six bytes left unfilled.
  auto room = buf.prepare(8);
  room[0] = 5;
  room[1] = 6;
  buf.commit(2);
  ASSERT_EQ(buf.size(), 3u);
  EXPECT_EQ(Bytes(buf.pending().begin(), buf.pending().end()), (Bytes{4, 5, 6}));
  // More than the three pending bytes, so consume stops at the end.
  buf.consume(10);
  EXPECT_TRUE(buf.empty());
}

}  // namespace
}  // namespace korvidane::core
