#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "log/entry_table.hpp"
#include "log/log_source.hpp"

namespace korvidane::log {
namespace {

constexpr std::uint32_t kComposed = TextRef::kComposed;

TextRef at(std::uint32_t offset, std::uint32_t length, bool composed = false) {
  return TextRef{offset, length | (composed ? kComposed : 0)};
}

// A driver-traffic entry: a 40-byte line at `offset`, "Name: before -> after" inside it.
StoredEntry line_entry(std::uint64_t id, std::uint32_t offset, std::uint32_t line) {
  StoredEntry e;
  e.id = id;
  e.timestampMs = 1'000'000 + static_cast<std::int64_t>(line) * 7;
  e.rawText = at(offset, 40);
  e.variable = at(offset + 18, 11);
  e.beforeValue = at(offset + 31, 2);
  e.afterValue = at(offset + 37, 3);  // to the line's end
  e.sourceLine = line;
  e.entryType = LogEntryType::IoWrite;
  return e;
}

void expect_same(const EntryTable& table, const std::vector<StoredEntry>& pushed) {
  ASSERT_EQ(table.size(), pushed.size());
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    EXPECT_EQ(table[i], pushed[i]) << "entry " << i;
    EXPECT_EQ(table.time(i), pushed[i].timestampMs) << "entry " << i;
    EXPECT_EQ(table.id(i), pushed[i].id) << "entry " << i;
  }
}

// Entries that pack and entries that cannot, side by side across group boundaries:
// every one comes back as it was pushed, and marks set later stick to the right one.
TEST(EntryTable, EveryEntryComesBackAsPushed) {
  struct Odd {
    const char* why;
    void (*change)(StoredEntry&);
  };
  const Odd odd[] = {
      {"a line longer than 64 KB", [](StoredEntry& e) { e.rawText = at(e.rawText.offset, 70'000); }},
      {"a variable outside its line", [](StoredEntry& e) { e.variable = at(5, 4, true); }},
      {"a value longer than a byte",
       [](StoredEntry& e) {
         e.rawText = at(e.rawText.offset, 600);
         e.beforeValue = at(e.rawText.offset + 20, 300);
       }},
      {"a value past a byte's offset",
       [](StoredEntry& e) {
         e.rawText = at(e.rawText.offset, 600);
         e.beforeValue = at(e.rawText.offset + 400, 2);
       }},
      {"a value after that ends inside the line", [](StoredEntry& e) { e.afterValue = at(e.rawText.offset + 30, 2); }},
      {"an id far from its group's", [](StoredEntry& e) { e.id += 100'000; }},
      {"an id before its group's", [](StoredEntry& e) { e.id = 1; }},
      {"a time far from its group's", [](StoredEntry& e) { e.timestampMs += std::int64_t{1} << 40; }},
      {"a time before the group's by more than 24 days", [](StoredEntry& e) { e.timestampMs -= 3'000'000'000; }},
      {"the lowest time", [](StoredEntry& e) { e.timestampMs = INT64_MIN; }},
      {"a line number far on", [](StoredEntry& e) { e.sourceLine += 1000; }},
      {"no line number", [](StoredEntry& e) { e.sourceLine = 0; }},
      {"no text", [](StoredEntry& e) { e.rawText = TextRef{}; }},
      {"a composed text kept empty",
       [](StoredEntry& e) {
         e.rawText = at(0, 0, true);
         e.variable = e.beforeValue = e.afterValue = TextRef{};
       }},
  };
  EntryTable table;
  std::vector<StoredEntry> pushed;
  std::uint32_t offset = 0;
  std::uint64_t id = 500;
  for (std::uint32_t n = 1; n <= 200; ++n) {
    StoredEntry e = line_entry(id++, offset, n);
    if (n % 7 == 0) odd[(n / 7) % std::size(odd)].change(e);
    if (n % 11 == 0) e.variable = e.beforeValue = e.afterValue = TextRef{};  // a line of no change
    if (n % 13 == 0) {                                                       // a composed line, its texts inside it
      e.rawText = at(offset / 2, 40, true);
      e.variable = at(offset / 2 + 1, 3, true);
      e.beforeValue = TextRef{};
      e.afterValue = at(offset / 2 + 10, 30, true);
    }
    e.entryType = static_cast<LogEntryType>(n % 5);
    e.mark = static_cast<LogMark>(n % 4);
    table.push_back(e);
    pushed.push_back(e);
    offset += 41;
  }
  EXPECT_TRUE(table.packed());
  expect_same(table, pushed);
}

// When most entries cannot be packed the table keeps them whole, and they come back
// as they were pushed, before and after.
TEST(EntryTable, MostlyUnpackableEntriesAreKeptWhole) {
  EntryTable table;
  std::vector<StoredEntry> pushed;
  for (std::uint32_t n = 0; n < 5000; ++n) {
    StoredEntry e = line_entry(10 + n, n * 41, n + 1);
    if (n % 4 != 0) e.variable = at(n % 9, 4, true);  // a name kept once, outside the line
    table.push_back(e);
    pushed.push_back(e);
  }
  EXPECT_FALSE(table.packed());
  expect_same(table, pushed);
  EXPECT_LE(table.memory_bytes(), pushed.capacity() * sizeof(StoredEntry) * 5 / 4);

  // Appended at once to an empty table, such entries are taken whole as they come; entries
  // that pack are packed.
  EntryTable appended;
  appended.append(std::vector<StoredEntry>(pushed));
  EXPECT_FALSE(appended.packed());
  expect_same(appended, pushed);
  std::vector<StoredEntry> lines;
  for (std::uint32_t n = 0; n < 5000; ++n) lines.push_back(line_entry(10 + n, n * 41, n + 1));
  EntryTable packed;
  packed.append(std::vector<StoredEntry>(lines));
  EXPECT_TRUE(packed.packed());
  expect_same(packed, lines);
}

// A driver-traffic file loads into packed entries: 21 bytes an entry besides its text,
// where whole entries take 56.
TEST(EntryTable, DriverTrafficLoadsPacked) {
  std::string text;
  for (int i = 0; i < 20'000; ++i)
    text += fmt::format("{:02}:{:02}:{:02}.{:03} IO<- Motor.Speed{}: {} -> {}\n", i / 3'600'000, i / 60'000 % 60,
                        i / 1000 % 60, i % 1000, i % 4, i - 1, i);
  text += "00:00:20.000 IO-> Tank.Level: " + std::string(300, '7') + " -> 1\n";  // does not pack
  text.shrink_to_fit();
  const std::size_t size = text.capacity();
  auto source = LogSource::parse(std::move(text), "MirelDrv_Press_20240315.log", 9);
  ASSERT_TRUE(source);
  ASSERT_EQ(source->size(), 20'001u);
  EXPECT_TRUE(source->stored().packed());
  EXPECT_LT(source->memory_bytes(), size + 22 * source->size() + 4096);
  const LogEntryView last = source->view(20'000);
  EXPECT_EQ(last.variable, "Tank.Level");
  EXPECT_EQ(last.beforeValue, std::string(300, '7'));
  EXPECT_EQ(last.afterValue, "1");
  const LogEntryView one = source->view(12'345);
  EXPECT_EQ(one.rawText, "00:00:12.345 IO<- Motor.Speed1: 12344 -> 12345");
  EXPECT_EQ(one.variable, "Motor.Speed1");
  EXPECT_EQ(one.beforeValue, "12344");
  EXPECT_EQ(one.afterValue, "12345");
  EXPECT_EQ(one.sourceLine, 12'346u);
  EXPECT_EQ(one.timestampMs - source->view(0).timestampMs, 12'345);
  EXPECT_EQ(one.entryType, LogEntryType::IoWrite);
}

}  // namespace
}  // namespace korvidane::log
