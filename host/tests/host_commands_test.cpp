// The dispatcher's table and argument texts, the memory decode rows, network
// information grouping and the choice of the data folder.

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "host/command_table.hpp"
#include "host/data_dir.hpp"
#include "host/network_info.hpp"
#include "host/shell/shell.hpp"
#include "plugin/command_args.hpp"

namespace korvidane::host {

// Both functions are defined elsewhere, so they are declared in korvidane::host, outside the
// unnamed namespace below. Inside it they would name different functions with internal linkage,
// and the link would fail.
std::string decode_rows_text(const std::vector<std::uint8_t>& bytes);
std::string connection_file_name(std::string_view name);

namespace {

TEST(CommandTableTest, EightyFourNamesAllDefined) {
  CommandTable table = build_command_table();
  // Adding or removing a command has to change this total, and the 36 below as well if the command
  // is Inline; the other 48 are Task.
  EXPECT_EQ(table.entries().size(), 84u);
  auto inline_count = std::count_if(table.entries().begin(), table.entries().end(),
                                    [](const CommandEntry& e) { return e.mode == CommandMode::Inline; });
  EXPECT_EQ(inline_count, 36);
  EXPECT_TRUE(table.problems().empty());
  EXPECT_EQ(table.find("write")->mode, CommandMode::Task);
  // Lookup is exact: a different case or a trailing space finds nothing and gives a null pointer.
  EXPECT_EQ(table.find("Write"), nullptr);
  EXPECT_EQ(table.find("write "), nullptr);

  CommandTable wrong;
  wrong.define_task("get_registry", {});
  wrong.define_inline("no_such_command", {});
  // The lower bound is 86: two for the bad definitions above plus 84, the size of the full table,
  // so a table that lacks its commands can't pass as complete.
  EXPECT_GE(wrong.problems().size(), 2u + 84u);
}

TEST(CommandArgsTest, DecoderTexts) {
  // Each key carries one kind of mismatch; `bytes` starts with a good element so that the error
  // has to come from the second.
  auto args = nlohmann::json::parse(R"({"s": "x", "n": -1, "f": 1.5, "b": 1, "bytes": [1, "2"], "nul": null})");
  CommandArgs a("cmd", args);
  EXPECT_EQ(a.text("missing").error(),
            "invalid args `missing` for command `cmd`: command cmd missing required key missing");
  EXPECT_EQ(a.text("nul").error(), "invalid args `nul` for command `cmd`: invalid type: null, expected a string");
  // A negative integer is the right kind of number but out of range, hence "invalid value"; the
  // fraction below is the wrong kind, hence "invalid type".
  EXPECT_EQ(a.unsigned_int("n").error(),
            "invalid args `n` for command `cmd`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(a.unsigned_int("f").error(),
            "invalid args `f` for command `cmd`: invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(a.boolean("b").error(),
            "invalid args `b` for command `cmd`: invalid type: integer `1`, expected a boolean");
  // The error speaks of the element that failed and its u8 type, not of the list.
  EXPECT_EQ(a.byte_list("bytes").error(),
            "invalid args `bytes` for command `cmd`: invalid type: string \"2\", expected u8");
  // Null and a missing key both read as no value here, while text() above fails on each with a
  // different message.
  EXPECT_EQ(a.optional_text("nul").value(), std::nullopt);
  EXPECT_EQ(a.optional_text("missing").value(), std::nullopt);
  EXPECT_EQ(a.any("nul").value(), nullptr);
}

// A declaration decodes its arguments in their declared order: the first that
// fails is reported with its decoder's or record reader's text, whatever fails
// after it; missing and null optional arguments leave their members as they are.
TEST(CommandArgsTest, DeclaredArgumentsDecodeInOrder) {
  struct Args {
    std::string conn;
    std::optional<std::string> id;
    std::uint32_t source = 0;
    nlohmann::json settings;
    std::optional<std::uint64_t> limit;
  };
  // Wraps the number in the optional type that `limit` has and hands read_u64's error on
  // unchanged, so the u64 wording reaches the final message.
  const auto read_limit = [](const nlohmann::json& v) -> core::JsonResult<std::optional<std::uint64_t>> {
    auto n = core::read_u64(v);
    if (!n) return std::unexpected(n.error());
    return std::optional<std::uint64_t>(*n);
  };
  // The order of this list is the order of decoding, and the cases below depend on it: moving an
  // entry changes which error is reported first.
  const ArgFields<Args> fields = {arg::text("connId", &Args::conn), arg::optional_text("id", &Args::id),
                                  arg::record("sourceId", "source id", &Args::source, core::read_u32),
                                  arg::map("settings", "object", &Args::settings),
                                  arg::optional_record("limit", "unsigned", &Args::limit, read_limit)};
  const std::string prefix = "invalid args `";
  // Several rows hold more than one bad argument to pin the order. In the fifth, 4294967296 is
  // 2^32, one more than a u32 can hold, and it is reported although `settings` is wrong too.
  const struct {
    const char* args;
    const char* error;  // after "invalid args `"; empty: decodes
  } cases[] = {
      {R"({"connId":"c","id":null,"sourceId":7,"settings":{}})", ""},
      {R"({"connId":"c","sourceId":7,"settings":{"a":1},"limit":null})", ""},
      {R"({"sourceId":-1})", "connId` for command `cmd`: command cmd missing required key connId"},
      {R"({"connId":"c","id":5,"sourceId":-1})", "id` for command `cmd`: invalid type: integer `5`, expected a string"},
      {R"({"connId":"c","sourceId":4294967296,"settings":1})",
       "sourceId` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
      {R"({"connId":"c","sourceId":1,"settings":[],"limit":"x"})",
       "settings` for command `cmd`: expected a map, got sequence"},
      {R"({"connId":"c","sourceId":1,"settings":{},"limit":-2})",
       "limit` for command `cmd`: invalid value: integer `-2`, expected u64"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_args("cmd", fields, nlohmann::json::parse(c.args));
    if (*c.error == '\0') {
      ASSERT_TRUE(decoded.has_value()) << c.args << ": " << decoded.error();
      EXPECT_EQ(decoded->conn, "c");
      EXPECT_EQ(decoded->id, std::nullopt);
      EXPECT_EQ(decoded->limit, std::nullopt);
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.args;
      EXPECT_EQ(decoded.error(), prefix + c.error) << c.args;
    }
  }
  // The rows above leave both optional members empty, so this one gives all five arguments and
  // checks that each value reaches its member.
  auto full = decode_args(
      "cmd", fields, nlohmann::json::parse(R"({"connId":"c","id":"i","sourceId":7,"settings":{"a":1},"limit":3})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->id, "i");
  EXPECT_EQ(full->source, 7u);
  EXPECT_EQ(full->settings, nlohmann::json::parse(R"({"a":1})"));
  EXPECT_EQ(full->limit, 3u);

  // The table keeps what the declaration says of each argument.
  CommandTable table = build_command_table();
  std::vector<std::string> listed;
  for (const auto& a : table.find("replay_play")->args)
    listed.push_back(std::string(a.name) + (a.required() ? "" : "?"));
  EXPECT_EQ(listed, (std::vector<std::string>{"connId", "id", "speed", "cycle", "startIndex"}));
  EXPECT_FALSE(table.find("snapshot_export_json")->args[1].required());
}

nlohmann::json decode(std::vector<std::uint8_t> bytes) { return nlohmann::json::parse(decode_rows_text(bytes)); }

// Gives the value of the first row with this name, or a marker text, so a test can also expect
// that a row is missing.
std::string row(const nlohmann::json& rows, std::string_view name) {
  for (const auto& r : rows) {
    if (r["name"] == name) return r["value"];
  }
  return "<absent>";
}

TEST(MemoryDecodeTest, RowsFollowTheSelection) {
  auto empty = decode({});
  for (const auto& r : empty) EXPECT_NE(r["name"], "Bool");
  // 0x3F800000 is the IEEE 754 single for 1, and it prints without a decimal point.
  EXPECT_EQ(row(decode({0x3F, 0x80, 0x00, 0x00}), "Single BigEndian"), "1");
  // Read from the last byte to the first this is 0x3FE0000000000000, the double for 0.5.
  EXPECT_EQ(row(decode({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F}), "Double LittleEndian"), "0.5");
  EXPECT_EQ(row(decode({10, 255}), "HEX"), "0A FF");
  // Extra bytes are ignored by fixed-size decoders.
  EXPECT_EQ(row(decode({0x12, 0x34, 0x56}), "UInt16 BigEndian"), "4660");
  // The value is 2^64 - 1, compared as text; a double could not hold it exactly.
  EXPECT_EQ(row(decode({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "UInt64 LittleEndian"),
            "18446744073709551615");
  // One byte is too few for a 16-bit value, so the row is left out rather than padded.
  EXPECT_EQ(row(decode({0x12}), "UInt16 BigEndian"), "<absent>");
}

TEST(ConnectionFileNameTest, UnsafeCharactersBecomeUnderscores) {
  EXPECT_EQ(connection_file_name("Line 3: Press/Oven?"), "Line 3_ Press_Oven_.korvidane.json");
  // Six forbidden characters give six underscores, one for each, while the space and the two-byte
  // é stay as they are.
  EXPECT_EQ(connection_file_name("a\"*<>\\|b é"), "a______b é.korvidane.json");
  EXPECT_EQ(connection_file_name(""), ".korvidane.json");
}

// Fills only the first four bytes of the address and netmask, and leaves `ipv6` at its default.
AdapterAddress v4(std::string name, std::array<unsigned char, 4> a, std::array<unsigned char, 4> m, bool up = true) {
  AdapterAddress x;
  x.adapter = std::move(name);
  x.up = up;
  std::copy(a.begin(), a.end(), x.address);
  std::copy(m.begin(), m.end(), x.netmask);
  return x;
}

TEST(NetworkInfoTest, GroupsByAdapterLoopbackFirst) {
  AdapterAddress six;
  six.adapter = "aa";
  six.ipv6 = true;
  six.address[15] = 1;  // ::1
  for (int i = 0; i < 16; ++i) six.netmask[i] = 0xFF;
  // The loopback adapter comes after the others in the input, so its first place in the result
  // must come from sorting. Its second address is an ordinary one and must not undo the loopback
  // mark.
  auto grouped = group_adapter_addresses({
      v4("eth0", {192, 168, 10, 7}, {255, 255, 255, 0}),
      v4("eth0", {10, 0, 0, 1}, {255, 255, 255, 255}, false),
      v4("zz", {0, 0, 0, 0}, {0, 0, 0, 0}),
      six,
      v4("aa", {192, 168, 1, 1}, {255, 255, 0, 0}),
  });
  ASSERT_EQ(grouped.size(), 3u);
  EXPECT_EQ(grouped[0].name, "aa");  // loopback through its first (IPv6) address
  EXPECT_TRUE(grouped[0].isLoopback);
  EXPECT_EQ(grouped[0].entries[0].cidr, "::1/128");
  EXPECT_FALSE(grouped[0].entries[0].netmask);
  EXPECT_EQ(grouped[1].name, "eth0");
  // The adapter counts as up although its second address was given as down.
  EXPECT_TRUE(grouped[1].isUp);
  EXPECT_EQ(grouped[1].entries[0].cidr, "192.168.10.7/24");
  EXPECT_EQ(grouped[1].entries[0].network, "192.168.10.0");
  EXPECT_EQ(grouped[1].entries[1].cidr, "10.0.0.1/32");
  EXPECT_EQ(grouped[2].entries[0].cidr, "0.0.0.0/0");
}

// Unsets the named variables for one test and puts them back at the end, since the environment is
// shared by the whole process. It keeps the name pointers, so the names must outlive it, as string
// literals do.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      // The value is copied because the pointer from getenv may not survive later changes to the
      // environment.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  ~EnvGuard() {
    // A variable that was not set before is removed again, which differs from setting it to an
    // empty text.
    for (auto& [n, v] : saved_) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(EnvironmentTest, HostNameSources) {
  EnvGuard guard({"COMPUTERNAME", "HOSTNAME"});
  EXPECT_EQ(host_name_from_env(), "(unknown)");
  ::setenv("HOSTNAME", "from-hostname", 1);
  EXPECT_EQ(host_name_from_env(), "from-hostname");
  ::setenv("COMPUTERNAME", "from-computername", 1);
  // HOSTNAME is still set here, so this shows that COMPUTERNAME wins over it.
  EXPECT_EQ(host_name_from_env(), "from-computername");
}

// The steps build on each other: each variable stays set while a stronger one is added, so their
// order matters.
TEST(EnvironmentTest, DataFolderChoice) {
  EnvGuard guard({"KORVIDANE_DATA_DIR", "XDG_DATA_HOME", "HOME"});
  EXPECT_EQ(choose_data_dirs().error(), "no platform data_dir");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(choose_data_dirs()->connections, "/home/u/.local/share/Korvidane/connections");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  // A relative XDG_DATA_HOME is passed over and the folder under HOME is used.
  EXPECT_EQ(choose_data_dirs()->runtime, "/home/u/.local/share/Korvidane/runtime");
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(choose_data_dirs()->connections, "/xdg/Korvidane/connections");
  ::setenv("KORVIDANE_DATA_DIR", "/data\xff", 1);  // not valid UTF-8: treated as unset
  EXPECT_EQ(choose_data_dirs()->connections, "/xdg/Korvidane/connections");
  ::setenv("KORVIDANE_DATA_DIR", "/data", 1);
  auto dirs = choose_data_dirs();
  // KORVIDANE_DATA_DIR is itself the connections folder, with nothing appended, and the runtime
  // folder lies inside it.
  EXPECT_EQ(dirs->connections, "/data");
  EXPECT_EQ(dirs->runtime, "/data/runtime");
}

TEST(EventNameTest, ShellRule) {
  // Besides letters and digits the accepted names use hyphen, slash, colon and underscore; the
  // empty name, a space, a dot and a non-ASCII letter are refused.
  for (const char* ok : {"values", "connection-state", "a/b:c_d9"}) EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  for (const char* bad : {"", "a b", "é", "x.y"}) EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

}  // namespace
}  // namespace korvidane::host
