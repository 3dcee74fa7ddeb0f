/*
 * Checks how a log's file name selects one of several readings and how each reading turns text
 * into entries, then how whole files are loaded from disk. The first tests parse strings in
 * memory; those on the temporary directory write real files and compare a load with a parse of the
 * same text. They also cover what the file system can do during or after a load: files that grow,
 * shrink, are rewritten, exceed the size cap or cannot be mapped. Tests that act in the middle of
 * a load wait for inotify to report the open, so they need no sleeps.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "log/date_util.hpp"
#include "log/file_parser.hpp"
#include "log/mapped_text.hpp"
#include "log/tests/fixture.hpp"

namespace korvidane::log {
namespace {

namespace fs = std::filesystem;
using T = LogEntryType;
using test::s;

// Expected times are built from clock fields; without a date they fall on 1970-01-01, the default
// Date.
std::int64_t at(std::uint32_t h, std::uint32_t m, std::uint32_t s, std::uint32_t ms, Date d = {}) {
  return civil_to_epoch_ms(d.year, d.month, d.day, h, m, s, ms);
}

TEST(FileParser, ReadingChosenByName) {
  struct Case {
    const char* name;
    LogReading reading;
  };
  // The .xml ending is matched in any case but must come last, while the dotted module names are
  // case-sensitive. A name with ".BL.SH." falls to timestamp blocks even with two underscores
  // behind it, which elsewhere would mean driver traffic. The long hexadecimal name stops matching
  // once a 'g' stands in it.
  const Case cases[] = {
      {"plant_2024_03_15.log", LogReading::DriverTraffic},
      {"plant.log", LogReading::TimestampBlocks},
      {"Trend.XML", LogReading::TrendXml},
      {"Trend.xml.bak", LogReading::TimestampBlocks},
      {"svc.BL.SH.trend.xml", LogReading::TrendXml},
      {"Harth.Mirel.Venterix.BL.SH.log", LogReading::ModuleStateChanges},
      {"Harth.Mirel.Quillmark.BL.SH.log", LogReading::ModuleProperties},
      {"a.BL.SH.b_c_d.log", LogReading::TimestampBlocks},
      {"a.DA.SH.x", LogReading::TimestampBlocks},
      {"0f8fad5b-d9cb-469f-a165-70867728950E.txt", LogReading::DriverTraffic},
      {"0f8fad5b-d9cb-469f-a165-70867728950g.txt", LogReading::TimestampBlocks},
      {"MirelDrv_x.log", LogReading::DriverTraffic},
      {"K7Z_.txt", LogReading::DriverTraffic},
      {"a_b.c_d", LogReading::TimestampBlocks},  // one '_' in the stem
      {"a_b_c", LogReading::DriverTraffic},
      {"harth.mirel.venterix.bl.sh.log", LogReading::TimestampBlocks},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_for_name(c.name), c.reading) << c.name;
}

TEST(FileParser, ChangeText) {
  auto c = parse_change_text("Pump1: 0 -> 1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "Pump1");
  EXPECT_EQ(c->before, "0");
  EXPECT_EQ(c->after, "1");
  // Both parts are required: text without an arrow is no change, and neither is one whose name is
  // blank.
  EXPECT_FALSE(parse_change_text("Pump1: 1"));
  EXPECT_FALSE(parse_change_text(" : 0 -> 1"));
  auto empty = parse_change_text("V: -> ");
  EXPECT_FALSE(empty);  // " -> " needs its leading blank after ": "
  // After "V: " the rest is " -> x", so the arrow is found at its start and the value before it is
  // empty rather than absent.
  auto blank = parse_change_text("V:  -> x");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->before, "");
  EXPECT_EQ(blank->after, "x");
}

TEST(FileParser, DriverTrafficLines) {
  const Date d{2024, 3, 15};
  // The date in the file name is the base date for these undated lines. The blank line and the one
  // without a time give no entry but still count, so the V2 line is number 5.
  const std::string text =
      "10:00:00.000 IO-> V1: 5\n"
      "10:00:00.001 IO-> V1: 5 -> 6\n"
      "\n"
      "no time here\n"
      "10:00:00.002 IO<-  V2: a -> b\n"
      "10:00:00.003 IO<- JSON:  {\"k\": 1} \n"
      "10:00:00.004 Mode: Auto -> Manual\n"
      "10:00:00.005 started\n"
      "09:59:59.000 JSON: x\n";
  auto entries = parse_log_text("plant_2024_03_15.log", text, 9);
  struct Want {
    T type;
    std::optional<std::string> variable, before, after;
    std::uint32_t line;
    std::int64_t time;
  };
  // An IO line without an arrow becomes a System entry with no variable. JSON takes precedence
  // over the IO mark in front of it, gives an Event and has no value before. The last line is
  // about one second back, far below the 23 hours that would add a day.
  const Want want[] = {
      {T::System, {}, {}, {}, 1, at(10, 0, 0, 0, d)},
      {T::IoRead, s("V1"), s("5"), s("6"), 2, at(10, 0, 0, 1, d)},
      {T::IoWrite, s("V2"), s("a"), s("b"), 5, at(10, 0, 0, 2, d)},
      {T::Event, s("JSON"), {}, s("{\"k\": 1}"), 6, at(10, 0, 0, 3, d)},
      {T::StateChange, s("Mode"), s("Auto"), s("Manual"), 7, at(10, 0, 0, 4, d)},
      {T::Event, {}, {}, {}, 8, at(10, 0, 0, 5, d)},
      {T::Event, s("JSON"), {}, s("x"), 9, at(9, 59, 59, 0, d)},  // line order kept, not sorted
  };
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    EXPECT_EQ(e.entryType, want[i].type) << i;
    EXPECT_EQ(e.variable, want[i].variable) << i;
    EXPECT_EQ(e.beforeValue, want[i].before) << i;
    EXPECT_EQ(e.afterValue, want[i].after) << i;
    EXPECT_EQ(e.sourceLine, want[i].line) << i;
    EXPECT_EQ(e.timestampMs, want[i].time) << i;
    EXPECT_EQ(e.sourceId, 9u);
    EXPECT_EQ(e.mark, LogMark::None);
    if (i > 0) {
      EXPECT_GT(e.id, entries[i - 1].id);
    }
  }
  // The blank at the line's end is gone, while the double blank inside stays as it was written.
  EXPECT_EQ(entries[3].rawText, "10:00:00.003 IO<- JSON:  {\"k\": 1}");
}

TEST(FileParser, WindowsLineEndsAndByteOrderMark) {
  const std::string lf = "10:00:00.000 IO-> A: 1 -> 2\n\n10:00:01.000 IO-> A: 2 -> 3\n";
  std::string crlf;
  // Turns each line feed into a carriage return and line feed, so both texts hold the same lines
  // and must give equal texts, values and line numbers.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = parse_log_text("x_y_z.log", lf, 2);
  auto b = parse_log_text("x_y_z.log", crlf, 2);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a[i].rawText, b[i].rawText);
    EXPECT_EQ(a[i].sourceLine, b[i].sourceLine);
    EXPECT_EQ(a[i].afterValue, b[i].afterValue);
  }
  auto bom = parse_log_text("x_y_z.log", "\xEF\xBB\xBF" + lf, 2);
  ASSERT_EQ(bom.size(), 1u);  // the first line's time is hidden behind the mark
  EXPECT_EQ(bom[0].sourceLine, 3u);
}

TEST(FileParser, TimestampBlocks) {
  // A block runs from one Timestamp line to the next. A plain block takes its first Message; an
  // exception block needs a Type and takes its last Message.
  const std::string text =
      "preamble Message: ignored\n"
      "Timestamp: 2024-03-15 08:00:02\n"
      "Message: second\n"
      "Message: later one ignored\n"
      "Timestamp: 2024-03-15 08:00:01\n"
      "  Message:  first  \n"
      "Timestamp: 2024-03-15 08:00:03\n"
      "An exception of type X occurred\n"
      "Type : System.IO.IOException, mscorlib\n"
      "Message : disk gone\n"
      "Message : disk really gone\n"
      "Timestamp: 2024-03-15 08:00:04\n"
      "An exception of type Y\n"
      "Message : no type, no entry\n"
      "Timestamp: 2024-03-15 08:00:05\n"
      "Timestamp: garbage\n"
      "Message: last timestamp invalid\n"
      "Timestamp: 2024-03-15 08:00:02\n"
      "Message: same time as the first block\n"
      "Timestamp: 2024-03-15 08:00:06\n"
      "An exception of type Z\n"
      "Type : Only.Type\n";
  auto e = parse_log_text("plant.log", text, 3);
  // Five of the eight blocks give entries. The one at 08:00:04 has no Type, the one at 08:00:05
  // has no message, and the garbage time makes its block unusable without its message passing to
  // the block before.
  ASSERT_EQ(e.size(), 5u);
  const Date d{2024, 3, 15};
  EXPECT_EQ(e[0].rawText, "first");
  EXPECT_EQ(e[0].sourceLine, 5u);
  EXPECT_EQ(e[0].timestampMs, at(8, 0, 1, 0, d));
  EXPECT_EQ(e[1].rawText, "second");  // equal times keep file order
  EXPECT_EQ(e[1].sourceLine, 2u);
  EXPECT_EQ(e[2].rawText, "same time as the first block");
  EXPECT_EQ(e[3].entryType, T::StateChange);
  // The type is cut at the comma, which drops the assembly name.
  EXPECT_EQ(e[3].variable, s("System.IO.IOException"));
  EXPECT_EQ(e[3].afterValue, s("disk really gone"));
  EXPECT_EQ(e[3].rawText, "System.IO.IOException: disk really gone");
  EXPECT_EQ(e[4].variable, s("Only.Type"));
  // An exception without a message has an empty value, not an absent one, and its text keeps the
  // colon and blank.
  EXPECT_EQ(e[4].afterValue, s(""));
  EXPECT_EQ(e[4].rawText, "Only.Type: ");
  EXPECT_EQ(e[0].entryType, T::Event);
  EXPECT_FALSE(e[0].variable);
}

TEST(FileParser, TrendXml) {
  // Covers elements with and without a namespace prefix, groups nested at different depths, a
  // value split between CDATA and plain text, an entry without a time, one without a value, and a
  // series with an empty name.
  const std::string xml = R"(<?xml version="1.0"?>
<t:Export xmlns:t="urn:x">
  <t:TagData>
    <t:Designation> Temp </t:Designation>
    <valueEntries>
      <ValueEntry><Time>2024-03-15 08:00:02</Time><Value> 21.5 </Value></ValueEntry>
      <ValueEntry><Value>no time</Value></ValueEntry>
      <ValueEntry><Time>2024-03-15 08:00:01</Time><Value><![CDATA[20]]>.0</Value></ValueEntry>
      <ValueEntry><Time>2024-03-15 08:00:03</Time></ValueEntry>
    </valueEntries>
  </t:TagData>
  <TagData><Designation></Designation><valueEntries><ValueEntry><Time>2024-03-15 08:00:00</Time><Value>1</Value></ValueEntry></valueEntries></TagData>
  <Group><TagData><Designation>Flow</Designation><valueEntries>
    <ValueEntry><Time>2024-03-15 08:00:02</Time><Value>7</Value></ValueEntry>
  </valueEntries></TagData></Group>
</t:Export>)";
  auto e = parse_log_text("Trend.XML", xml, 4);
  // The entry without a time and the series with the empty name are dropped; the entry without a
  // value is kept.
  ASSERT_EQ(e.size(), 4u);
  const Date d{2024, 3, 15};
  EXPECT_EQ(e[0].rawText, "Temp: 20.0");
  EXPECT_EQ(e[0].timestampMs, at(8, 0, 1, 0, d));
  EXPECT_FALSE(e[0].beforeValue);
  EXPECT_EQ(e[1].rawText, "Temp: 21.5");  // equal times keep document order
  // The value before comes from the same series in time order: 21.5 is listed first in the
  // document but follows 20.0 by time. Flow at the same moment is not mixed in.
  EXPECT_EQ(e[1].beforeValue, s("20.0"));
  EXPECT_EQ(e[2].rawText, "Flow: 7");
  EXPECT_FALSE(e[2].beforeValue);
  EXPECT_EQ(e[3].afterValue, s(""));
  EXPECT_EQ(e[3].beforeValue, s("21.5"));
  for (const auto& x : e) {
    EXPECT_EQ(x.entryType, T::IoRead);
    EXPECT_FALSE(x.sourceLine);
  }
  EXPECT_LT(e[0].id, e[1].id);  // ids follow the sorted order

  // This call answers malformed or empty XML with no entries, whereas LogSource::parse and
  // load_log_file report an error for it.
  EXPECT_TRUE(parse_log_text("a.xml", "<a><b></a>", 4).empty());
  EXPECT_TRUE(parse_log_text("a.xml", "", 4).empty());
}

TEST(FileParser, TrendXmlWithEntitiesOrDeepNestingIsHarmless) {
  // Here b stands for ten times a, or 100 characters; deeper nesting of this kind multiplies
  // without bound. The document is refused whole, so not even entries free of references come
  // through.
  const std::string entities = R"(<?xml version="1.0"?>
<!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>
<r><TagData><Designation>&b;</Designation><valueEntries><ValueEntry><Time>2024-03-15 08:00:00</Time><Value>1</Value></ValueEntry></valueEntries></TagData></r>)";
  EXPECT_TRUE(parse_log_text("e.xml", entities, 5).empty());
  const std::string external =
      R"(<!DOCTYPE r SYSTEM "file:///etc/passwd"><r><TagData><Designation>x</Designation><valueEntries><ValueEntry><Time>2024-03-15 08:00:00</Time><Value>1</Value></ValueEntry></valueEntries></TagData></r>)";
  auto ext = parse_log_text("e.xml", external, 5);
  ASSERT_EQ(ext.size(), 1u);  // no DTD is loaded
  EXPECT_EQ(ext[0].rawText, "x: 1");

  // The entry lies beneath 200,000 open elements. A reader that recursed once per element could
  // exhaust the stack, so this pins a reading whose stack use does not grow with depth.
  std::string deep;
  const int depth = 200'000;
  for (int i = 0; i < depth; ++i) deep += "<a>";
  deep +=
      "<TagData><Designation>D</Designation><valueEntries><ValueEntry><Time>2024-03-15 08:00:00</Time>"
      "<Value>9</Value></ValueEntry></valueEntries></TagData>";
  for (int i = 0; i < depth; ++i) deep += "</a>";
  auto e = parse_log_text("deep.xml", deep, 5);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].rawText, "D: 9");
}

// Gives each test its own empty directory and removes it afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time apart. Clearing the
    // directory first matters when a killed run left files under the same name.
    dir_ = fs::temp_directory_path() / ("kv_log_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // file before the path is returned. Binary mode keeps the line ends as given, and an existing
    // file is replaced.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  fs::path dir_;
};

using LoadLogFile = TempDir;

TEST_F(LoadLogFile, ReadsAndNamesTheSource) {
  auto path = write("plant_2024_03_15.log", "10:00:00.000 IO-> A: 1 -> 2\n10:00:01.000 IO-> B: 1 -> 2\n");
  auto src = load_log_file(path, 7);
  ASSERT_TRUE(src) << src.error();
  EXPECT_EQ(src->name, "plant_2024_03_15.log");
  EXPECT_EQ(src->path, path);
  EXPECT_EQ(src->id, 7u);
  ASSERT_EQ(src->size(), 2u);
  EXPECT_EQ(src->entry(0).sourceId, 7u);
  // Each name is listed once, without its values.
  EXPECT_EQ(src->variable_names(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(LoadLogFile, Errors) {
  auto missing = (dir_ / "missing.log").string();
  // The full message is compared, since callers get the path and the reason in this one string.
  EXPECT_EQ(load_log_file(missing, 2).error(), "cannot read " + missing + ": No such file or directory");
  // The name selects timestamp blocks, so this covers the UTF-8 check outside the driver-traffic
  // reading.
  auto bad = write("bad.log", "10:00:00.000 \xFF\xFE\n");
  EXPECT_EQ(load_log_file(bad, 2).error(), "cannot read " + bad + ": stream did not contain valid UTF-8");
  EXPECT_EQ(load_log_file(dir_.string(), 2).error(), "cannot read " + dir_.string() + ": Is a directory");

  // A FIFO without a writer is refused at once instead of blocking the reader.
  auto fifo = (dir_ / "pipe.log").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open of a FIFO for reading blocks until a writer comes. Loading on another thread lets
  // the test notice that after five seconds.
  auto pending = std::async(std::launch::async, [&] { return load_log_file(fifo, 2); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), "cannot read " + fifo + ": not a regular file");
}

TEST_F(LoadLogFile, FilesAboveTheCapAreRefused) {
  auto path = write("big.log", std::string(100, 'x'));
  // The cap is inclusive: 100 bytes pass a cap of 100 and fail one of 99. The reason comes without
  // a path here; load_log_file puts that in front.
  EXPECT_TRUE(read_regular_file(path, 100));
  EXPECT_EQ(read_regular_file(path, 99).error(), "file is larger than 99 bytes");
  // A sparse file just above the real cap is refused without being read.
  auto sparse = (dir_ / "sparse.log").string();
  // The file is created empty and then extended by truncate, so its size is one byte over the cap
  // although no content was written.
  ASSERT_EQ(::truncate(write("sparse.log", "").c_str(), static_cast<off_t>(kMaxLogFileBytes + 1)), 0);
  auto r = load_log_file(sparse, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("cannot read {}: file is larger than {} bytes", sparse, kMaxLogFileBytes));
}

// A log that a writer goes on appending to while it loads is read up to the size it
// had when the load began: the writer starts the moment the file is opened and
// appends until the load is done, and none of its lines is read.
TEST_F(LoadLogFile, AGrowingLogIsReadUpToItsSizeWhenTheLoadBegan) {
  std::string text;
  // Each line is 32 bytes, 12.8 MB in all, which gives the writer time to append while the load is
  // still running.
  for (int i = 0; i < 400'000; ++i) text += "10:00:00.000 IO-> Early: 0 -> 1\n";
  auto path = write("plant_2024_03_15.log", text);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch must be set after write(), whose own open would trigger it, and before the load,
  // whose open it is meant to catch.
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    pollfd p{watch, POLLIN, 0};
    // The limit of 30 seconds ends the thread even if the load never opens the file; otherwise the
    // join below would wait forever.
    if (::poll(&p, 1, 30'000) != 1) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "10:00:01.000 IO-> Late: 0 -> 1\n";
    // Appends batches of 31,000 bytes until the load is done, and at most 3000 of them, so the
    // file cannot grow without end.
    for (int i = 0; i < 3000 && !done; ++i) ASSERT_EQ(::write(fd, lines.data(), lines.size()), ssize_t(lines.size()));
    ::close(fd);
  });
  auto src = load_log_file(path, 2);
  // The flag and the join come before the ASSERT below: a failing ASSERT returns from the test,
  // and destroying a thread that is still joinable ends the process.
  done = true;
  writer.join();
  ::close(watch);
  ASSERT_TRUE(src) << src.error();
  EXPECT_EQ(src->size(), 400'000u);
  EXPECT_EQ(src->variable_names(), std::vector<std::string>{"Early"});
}

// A stop asked for while a large log loads ends the load within the file, not after
// it: here the stop comes the moment the file is opened.
TEST_F(LoadLogFile, AStopEndsTheLoadWithinTheFile) {
  std::string text;
  // 38.4 MB of lines, so that much of the file is still unread when the stop arrives just after
  // the open.
  for (int i = 0; i < 1'200'000; ++i) text += "10:00:00.000 IO-> Early: 0 -> 1\n";
  auto path = write("plant_2024_03_15.log", text);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
  std::stop_source stop;
  std::thread on_open([&] {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 30'000) == 1) stop.request_stop();
  });
  auto src = load_log_file(path, 2, stop.get_token());
  // Joined before the checks, as one that fails returns from the test and would destroy a running
  // thread.
  on_open.join();
  ::close(watch);
  // The part already read is not handed out: a stopped load is an error with no source.
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error(), "cannot read " + path + ": the load was stopped");
}

// The entries as text, their ids left out.
std::vector<std::string> without_ids(std::vector<LogEntry> entries) {
  // Two loads of the same text can then be compared whatever ids their entries got. The entries
  // are taken by value, so the caller's stay unchanged, and a mismatch prints as readable JSON.
  std::vector<std::string> out;
  for (auto& e : entries) {
    e.id = 0;
    out.push_back(to_json(e).dump());
  }
  return out;
}

// A driver-traffic log is read in one pass, a stretch at a time, each parsed as soon
// as it is read: the same entries, names, time order and text class as from its text, with
// lines across stretches (one longer than a stretch), Windows line ends, blank lines,
// times out of order and a last line without a line feed.
TEST_F(LoadLogFile, DriverTrafficFromTheMappedFileReadsAsFromItsText) {
  // The second word holds a two-byte and a three-byte character, so the same layout is read once
  // as pure ASCII and once not.
  for (const char* word : {"plain", "caf\xC3\xA9 \xE2\x82\xAC"}) {
    SCOPED_TRACE(word);
    std::string text;
    // Grows to 9 MiB, so the file does not fit in one stretch. Every fifth line ends with a
    // carriage return as well, which mixes both kinds of line end in one file.
    for (int i = 0; text.size() < (9u << 20); ++i) {
      text += fmt::format("10:{:02}:{:02}.{:03} {} Motor{:03}.Speed: {} -> {}{}\n", i / 60000 % 60, i / 1000 % 60,
                          i % 1000, i % 9 == 0 ? "IO<-" : "IO->", i % 200, i % 3000, i % 7, i % 5 == 0 ? "\r" : "");
      // The leading line feed makes a blank line, and the time of 09:00 lies about an hour behind
      // its neighbours. That is out of order but too little to count as a new day.
      if (i % 1000 == 0) text += fmt::format("\n09:00:00.000 Poll {} took {} ms\n", word, i);
      // This one line has a value of 5 MiB. It comes when the text is about 4 MB long, so ordinary
      // lines stand on both sides of it.
      if (i == 90000) text += "10:00:00.000 IO-> Long: " + std::string(5u << 20, 'x') + " -> y\n";
    }
    text += "11:00:00.000 IO-> Last: 1 -> 2";
    auto path = write("MirelDrv_Press_20240315.log", text);
    auto mapped = load_log_file(path, 4);
    ASSERT_TRUE(mapped) << mapped.error();
    auto parsed = LogSource::parse(text, "MirelDrv_Press_20240315.log", 4);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(without_ids(mapped->entries()), without_ids(parsed->entries()));
    EXPECT_EQ(mapped->variable_names(), parsed->variable_names());
    EXPECT_EQ(mapped->time_index(), parsed->time_index());
    // Two empty indexes would compare equal too; this makes sure there was an order to compare.
    EXPECT_FALSE(mapped->time_index().empty());
    EXPECT_EQ(mapped->ascii(), parsed->ascii());
    EXPECT_EQ(mapped->ascii(), std::string_view(word) == "plain");
  }
}

// The text is checked as it is parsed: a byte that is no UTF-8 fails the load wherever
// it stands in its line, and valid characters anywhere make the source non-ASCII.
TEST_F(LoadLogFile, DriverTrafficIsCheckedForUtf8AsItIsRead) {
  const std::string ok = "10:00:00.000 IO-> A: 1 -> 2\n";
  struct Case {
    std::string text;
    bool valid, ascii;
  } cases[] = {
      {ok + ok, true, true},
      {ok + "10:00:00.001 IO-> \xC3\xA9: 1 -> 2\n", true, false},
      {ok + "10:00:00.001 IO-> A: 1 -> 2 and a long tail past sixteen bytes \xE2\x82\xAC\n" + ok, true, false},
      {ok + "10:\xFF\n" + ok, false, false},
      {ok + "10:00:00.001 IO-> A: 1 -> 2 and a long tail past sixteen bytes \xFF\n", false, false},
      {ok + "\xC3\n" + ok, false, false},
      {ok + "10:00:00.001 IO-> A: 1 -> \xC3", false, false},
      {ok + "\xED\xA0\x80\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto path = write("MirelDrv_Press_20240315.log", c.text);
    auto src = load_log_file(path, 2);
    if (!c.valid) {
      // One bad line fails the whole load, even when good lines stand on both sides of it.
      EXPECT_EQ(src.error(), "cannot read " + path + ": stream did not contain valid UTF-8");
      continue;
    }
    ASSERT_TRUE(src) << src.error();
    EXPECT_EQ(src->ascii(), c.ascii);
  }
}

// A loaded log keeps its text when its file is rewritten or cut short later: the
// source holds its own copy of the text, never the file's pages.
TEST_F(LoadLogFile, ALoadedDriverTrafficLogKeepsItsTextWhenTheFileChanges) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += fmt::format("10:00:00.{:03} IO-> Motor{}: 1 -> 2\n", i % 1000, i % 7);
  std::vector<LogSource> loaded;
  for (int i = 0; i < 2; ++i) {
    auto path = write(fmt::format("MirelDrv_Press{}_20240315.log", i), text);
    auto src = load_log_file(path, 2);
    ASSERT_TRUE(src) << src.error();
    loaded.push_back(std::move(*src));
    if (i % 2 == 0) {
      // Opening with both in and out overwrites the bytes in place; out alone would first cut the
      // file to nothing, which is the other round's case.
      std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << std::string(text.size(), 'Z');
    } else {
      // Pages of a mapped file that lie past its new end raise SIGBUS when touched, so a source
      // still reading from the file would fail below.
      ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    }
  }
  const auto first = without_ids(LogSource::parse(text, "MirelDrv_Press_20240315.log", 2)->entries());
  // Compared after both files have changed, so text still taken from either file would show up
  // here.
  for (const auto& src : loaded) ASSERT_EQ(without_ids(src.entries()), first);
}

// A trend XML file is parsed in its mapped pages: the same entries as from its text,
// whatever its size against the page size (the byte after the text must read as NUL),
// and a decoded reference changes only the mapping, never the file.
TEST_F(LoadLogFile, TrendXmlFromTheMappedFile) {
  // The name and the values hold character references. Decoding them in place shortens the text
  // and writes to the pages, which is what the check of the file below is about.
  const std::string head = "<r><TagData><Designation>A&amp;B</Designation><valueEntries>";
  const std::string entry = "<ValueEntry><Time>2024-03-15 08:00:01</Time><Value>1&#x32;</Value></ValueEntry>\r\n";
  const std::string tail = "</valueEntries></TagData></r>";
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // One byte short of a page leaves room for the closing NUL in that page. A text that fills its
  // pages exactly leaves none, so the NUL has to come from beyond them.
  for (std::size_t target : {page - 1, page, 2 * page, 2 * page + 1}) {
    std::string xml = head;
    while (xml.size() + entry.size() + tail.size() <= target) xml += entry;
    xml += tail;
    // Pads with blanks between elements to hit the size exactly; they add no entries.
    if (xml.size() < target) xml.insert(head.size(), target - xml.size(), ' ');
    ASSERT_EQ(xml.size(), target);
    auto path = write("trend.xml", xml);
    auto src = load_log_file(path, 3);
    ASSERT_TRUE(src) << src.error();
    EXPECT_EQ(src->path, path);
    EXPECT_EQ(without_ids(src->entries()), without_ids(LogSource::parse(xml, "trend.xml", 3)->entries())) << target;
    ASSERT_GT(src->size(), 0u);
    EXPECT_EQ(src->entry(0).rawText, "A&B: 12");
    // Reads the file again: the decoded "A&B" and "12" must not have been written back to it.
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), xml);
  }
  auto bad = write("bad.xml", "<r>\xFF</r>");
  EXPECT_EQ(load_log_file(bad, 2).error(), "cannot read " + bad + ": stream did not contain valid UTF-8");
  EXPECT_EQ(load_log_file((dir_ / "none.xml").string(), 2).error(),
            "cannot read " + (dir_ / "none.xml").string() + ": No such file or directory");
}

// A trend XML document that is not well-formed is an error that says where it broke,
// never a good source without entries; so is one that was cut to nothing.
TEST_F(LoadLogFile, MalformedTrendXmlSaysWhereItBroke) {
  const std::string good =
      "<r><TagData><Designation>T</Designation><valueEntries><ValueEntry><Time>2024-03-15 08:00:01</Time>"
      "<Value>5</Value></ValueEntry></valueEntries></TagData></r>";
  struct Case {
    std::string xml;
    std::string error;
  };
  // The byte is the offset of the markup at fault, or the length of the text when it ends too
  // soon. In the third case the end tag follows 3 + 9 bytes, hence 12; the fourth is cut 8
  // characters into the time, which starts at byte 72.
  const Case cases[] = {
      {"", "malformed XML at byte 0: the document has no root element"},
      {"  \n", "malformed XML at byte 3: the document has no root element"},
      {"<r><TagData></r>", "malformed XML at byte 12, inside <TagData>: the end tag </r> does not close <TagData>"},
      {good.substr(0, 80), "malformed XML at byte 80, inside <Time>: the document ends before this element is closed"},
      {"<r><a b=1/></r>", "malformed XML at byte 3, inside <a>: the markup is not well-formed"},
      {"<r/></r>", "malformed XML at byte 4: the end tag </r> closes no open element"},
      {R"(<!DOCTYPE r [<!ENTITY a "x">]><r/>)", "malformed XML at byte 0: a DOCTYPE that declares entities is refused"},
  };
  for (const auto& c : cases) {
    auto path = write("trend.xml", c.xml);
    auto loaded = load_log_file(path, 2);
    ASSERT_FALSE(loaded) << c.xml;
    EXPECT_EQ(loaded.error(), "cannot read " + path + ": " + c.error);
    // Pasted text takes the same reading.
    auto pasted = LogSource::parse(c.xml, "trend.xml", 2);
    ASSERT_FALSE(pasted) << c.xml;
    // Pasted text has no path, so the reason stands alone without the "cannot read" part.
    EXPECT_EQ(pasted.error(), c.error);
  }
  // The uncut document loads, which shows that the cut at byte 80 is what made it fail above.
  auto path = write("trend.xml", good);
  auto loaded = load_log_file(path, 2);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->size(), 1u);
}

// A trend XML file that cannot be mapped (here: every guarded mapping is taken) is read
// into memory instead, with the same entries.
TEST_F(LoadLogFile, TrendXmlThatCannotBeMappedIsRead) {
  const std::string xml =
      "<r><TagData><Designation>T</Designation><valueEntries><ValueEntry><Time>2024-03-15 08:00:01</Time>"
      "<Value>5</Value></ValueEntry></valueEntries></TagData></r>";
  auto path = write("t.xml", xml);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Keeps each mapping alive until the test ends. If they were released, their places would be
  // free again and the load below could map the file after all.
  std::vector<MappedText> held;
  for (;;) {
    auto m = MappedText::map(fd, xml.size());
    if (!m) break;
    held.push_back(std::move(*m));
    // Ends the test if mapping never fails, since the loop has no other limit.
    ASSERT_LT(held.size(), 1000u);
  }
  ::close(fd);
  auto src = load_log_file(path, 2);
  ASSERT_TRUE(src) << src.error();
  ASSERT_EQ(src->size(), 1u);
  EXPECT_EQ(src->entry(0).rawText, "T: 5");
}

// A mapped file cut short is no crash: its lost pages read as zeros and the mapping
// says so. A SIGBUS that is no such fault still ends the process.
TEST_F(LoadLogFile, MappedFileCutShortReadsZeros) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Four full pages, so the byte after the text lies outside the file's own pages.
  auto path = write("cut.xml", std::string(4 * page, 'x'));
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto mapped = MappedText::map(fd, 4 * page);
  ::close(fd);
  ASSERT_TRUE(mapped) << mapped.error();
  EXPECT_FALSE(mapped->damaged());
  // Cut after mapping: the first page is still backed by the file, the other three are not.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(page)), 0);
  const char* d = mapped->data();
  // Reads the last byte that survives, one inside a lost page and the one after the text. The
  // damage is asked for after these reads, because a lost page faults when it is touched and not
  // when the file is cut.
  EXPECT_EQ(d[page - 1], 'x');
  EXPECT_EQ(d[2 * page + 5], '\0');
  EXPECT_EQ(d[4 * page], '\0');
  EXPECT_TRUE(mapped->damaged());

  // In this style the child process runs the test again from its start, so it has made the same
  // mapping and taken the same faults before it raises the signal.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::raise(SIGBUS), ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace korvidane::log
