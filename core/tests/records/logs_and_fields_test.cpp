/*
 * Exercises the shared message log, the server's request log with its switch and counters, and the
 * JSON form of field descriptors. Both logs are bounded and drop their oldest rows when full, but
 * they read back in opposite directions: messages() runs oldest first, request_log() newest first.
 * The numbered rows pushed by the ring tests let the first and last entries show exactly which
 * ones were dropped.
 */
#include "core/field_descriptor.hpp"
#include "core/json.hpp"
#include "core/message_log.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace korvidane::core {
namespace {

TEST(MessageLog, SharedHandleAndLevels) {
  MessageLog log;
  // Copying the log copies a handle, not the messages. Writes through either handle land in one
  // sequence, which is why the four calls below appear in call order.
  MessageLog copy = log;
  copy.add_info("TCP Server listening on :502");
  log.add_exception("exception 2");
  copy.add_error(CommError::io("reset"));
  // Each wrapper adds its own prefix to the text: io() gives "i/o error: ", and wrapping a
  // CommError in an IoError puts "comm error: " in front.
  log.add_error(IoError(CommError::other("x")));
  auto msgs = log.messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], (Message{"TCP Server listening on :502", ConnectionLogLevel::Info}));
  EXPECT_EQ(msgs[1].level, ConnectionLogLevel::Warning);
  EXPECT_EQ(msgs[2], (Message{"i/o error: reset", ConnectionLogLevel::Error}));
  EXPECT_EQ(msgs[3].text, "comm error: x");
  EXPECT_TRUE(copy.same_log(log));
  // A newly made log is separate from the others; only copies share.
  EXPECT_FALSE(MessageLog().same_log(log));
  EXPECT_EQ(static_cast<int>(ConnectionLogLevel::Error), 3);
}

// A link that fails every cycle keeps adding errors; the log stays bounded and keeps
// the newest messages.
TEST(MessageLog, BoundedRingDropsOldest) {
  MessageLog log;
  // Five messages too many push out "0" to "4", so the front is "5" and the back is kCapacity + 4.
  for (std::size_t i = 0; i < MessageLog::kCapacity + 5; ++i) log.add_error(std::to_string(i));
  auto msgs = log.messages();
  ASSERT_EQ(msgs.size(), MessageLog::kCapacity);
  EXPECT_EQ(msgs.front().text, "5");
  EXPECT_EQ(msgs.back().text, std::to_string(MessageLog::kCapacity + 4));
}

TEST(MessageLog, ConcurrentAppendsAllLand) {
  MessageLog log;
  std::vector<std::thread> threads;
  // Each thread captures its own handle by value, and all four handles refer to the same log. The
  // lambda is mutable because a captured copy would otherwise be const inside it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([log, t]() mutable {
      for (int i = 0; i < 500; ++i) log.add_info(std::to_string(t));
    });
  for (auto& th : threads) th.join();
  // 4 threads times 500 messages gives 2000. The count relies on the log's capacity being at least
  // that, as a smaller ring would drop rows.
  EXPECT_EQ(log.size(), 2000u);
}

TEST(ServerState, RequestLogRingNewestFirst) {
  ServerState s;
  EXPECT_TRUE(s.replies_enabled());
  EXPECT_EQ(s.connected_clients(), 0u);
  // The <= pushes one row more than the ring holds, so exactly row 0 is dropped.
  for (std::size_t i = 0; i <= ServerState::kLogCapacity; ++i)
    s.push_log_entry(RequestLogEntry{{{"n", std::to_string(i)}}, i});
  ASSERT_EQ(s.request_log_size(), ServerState::kLogCapacity);
  // A limit of 0 asks for all rows; a limit above the number stored returns just what is there, as
  // the request for five below shows.
  auto all = s.request_log(0);
  ASSERT_EQ(all.size(), ServerState::kLogCapacity);
  EXPECT_EQ(all.front().data[0].second, std::to_string(ServerState::kLogCapacity));
  EXPECT_EQ(all.back().data[0].second, "1");  // row 0 is gone

  ServerState small;
  for (int i = 0; i < 3; ++i) small.push_log({{"Function", std::to_string(i)}, {"SlaveId", "1"}});
  auto five = small.request_log(5);
  ASSERT_EQ(five.size(), 3u);
  EXPECT_EQ(five[0].data[0].second, "2");
  EXPECT_EQ(five[2].data[0].second, "0");
  // push_log stamps the row with the current time, whereas push_log_entry takes an entry that
  // already carries its timestamp.
  EXPECT_GT(five[0].timestamp, 1'600'000'000'000ULL);
  EXPECT_EQ(small.request_log(2).size(), 2u);
  // The data is written as an array of pairs rather than an object, which keeps the fields in the
  // order they were given.
  EXPECT_EQ(write_compact(to_ordered_json(RequestLogEntry{{{"SlaveId", "1"}, {"Error", ""}}, 12})),
            R"({"timestampMs":12,"data":[["SlaveId","1"],["Error",""]]})");
}

// Compact rows and full entries share one ring and read back alike, newest
// first, also once the ring has wrapped.
TEST(ServerState, CompactRowsReadBackAsEntries) {
  ServerState s;
  // Even rows go in compact and odd ones as full entries, up to row kLogCapacity + 1. The literals
  // 10001 and 10000 below assume a capacity of 10000 and need changing with it. Two rows too many
  // drop 0 and 1, which leaves "2" as the oldest.
  for (std::size_t i = 0; i < ServerState::kLogCapacity + 2; ++i) {
    if (i % 2 == 0) {
      CompactLogRow row;
      const std::string n = std::to_string(i);
      EXPECT_TRUE(row.add("n", n));
      EXPECT_TRUE(row.add("Function", "0x03"));
      s.push_log(row);
    } else {
      s.push_log({{"n", std::to_string(i)}});
    }
  }
  ASSERT_EQ(s.request_log_size(), ServerState::kLogCapacity);
  auto three = s.request_log(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].data, (std::vector<std::pair<std::string, std::string>>{{"n", "10001"}}));
  EXPECT_EQ(three[1].data, (std::vector<std::pair<std::string, std::string>>{{"n", "10000"}, {"Function", "0x03"}}));
  EXPECT_GT(three[1].timestamp, 1'600'000'000'000ULL);
  EXPECT_EQ(s.request_log(0).back().data[0].second, "2");

  CompactLogRow row;
  // A value one character over kValueSize is refused rather than cut short. The refused call uses
  // up no field, since kFields further adds still succeed before the row is full.
  EXPECT_FALSE(row.add("Error", std::string(CompactLogRow::kValueSize + 1, 'x')));
  for (std::size_t i = 0; i < CompactLogRow::kFields; ++i) EXPECT_TRUE(row.add("k", "v"));
  EXPECT_FALSE(row.add("k", "v"));
  EXPECT_EQ(row.expand(5).data.size(), CompactLogRow::kFields);
}

TEST(ServerState, SwitchAndCounters) {
  ServerState s;
  s.set_replies_enabled(false);
  EXPECT_FALSE(s.replies_enabled());
  s.client_connected();
  s.client_connected();
  s.client_disconnected();
  s.client_disconnected();
  s.client_disconnected();  // never below zero
  EXPECT_EQ(s.connected_clients(), 0u);
  s.count_ext_read();
  EXPECT_EQ(s.ext_reads(), 1u);
}

TEST(FieldDescriptor, WrittenForms) {
  // The bounds of an integer field are part of its written type, while a bool field has nothing
  // but its kind.
  std::vector<FieldDescriptor> modbus{
      {"optimizeGaps", "Optimize gaps", FieldType::make_bool()},
      {"ignoreSlaveId", "Ignore slave id", FieldType::make_bool()},
      {"concurrentRequests", "Concurrent requests", FieldType::make_integer(1, 256)},
  };
  EXPECT_EQ(
      write_compact(to_ordered_json(modbus)),
      R"([{"name":"optimizeGaps","label":"Optimize gaps","fieldType":{"kind":"bool"}},)"
      R"({"name":"ignoreSlaveId","label":"Ignore slave id","fieldType":{"kind":"bool"}},)"
      R"({"name":"concurrentRequests","label":"Concurrent requests","fieldType":{"kind":"integer","min":1,"max":256}}])");
  struct Case {
    FieldDescriptor field;
    const char* json;
  };
  // A dropdown without options still writes an empty options array, so a reader can rely on the
  // key being there.
  const Case cases[] = {
      {{"ModbusArea", "Area", FieldType::make_dropdown({"Coil", "DiscreteInput", "HoldingRegister", "InputRegister"})},
       R"({"name":"ModbusArea","label":"Area","fieldType":{"kind":"dropdown","options":["Coil","DiscreteInput","HoldingRegister","InputRegister"]}})"},
      {{"n", "l", FieldType::make_integer(-1, 1)},
       R"({"name":"n","label":"l","fieldType":{"kind":"integer","min":-1,"max":1}})"},
      {{"n", "l", FieldType::make_dropdown({})},
       R"({"name":"n","label":"l","fieldType":{"kind":"dropdown","options":[]}})"},
      {{"Key", "Say \"hi\"", FieldType::make_string()},
       R"({"name":"Key","label":"Say \"hi\"","fieldType":{"kind":"string"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_compact(to_ordered_json(c.field)), c.json);
  EXPECT_EQ(write_compact(to_ordered_json(std::vector<FieldDescriptor>{})), "[]");
}

}  // namespace
}  // namespace korvidane::core
