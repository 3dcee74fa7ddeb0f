// The runtime store, the connection store and the protection of secret settings,
// on real files in a temporary folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <random>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connection.hpp"
#include "core/json.hpp"
#include "host/app_state.hpp"
#include "host/connection_files.hpp"
#include "host/connection_store.hpp"
#include "host/host.hpp"
#include "host/json_layout.hpp"
#include "host/runtime_store.hpp"
#include "host/secret_box.hpp"
#include "host/store_journal.hpp"
#include "plugin/modules.hpp"

namespace korvidane::host {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("kv-host-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

using RuntimeStoreTest = TempDir;

TEST_F(RuntimeStoreTest, UnsafeNamespaceGoesToTheInvalidFile) {
  {
    auto store = RuntimeStore::open(dir_);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set("a/b", "k", 1));
    ASSERT_TRUE((*store)->set("..x", "k", 2));
    EXPECT_EQ((*store)->get("a/b", "k"), nlohmann::json(1));
  }
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  ASSERT_TRUE(fs::exists(dir_ / "__invalid__.json"));
  auto store = RuntimeStore::open(dir_);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("__invalid__", "k"), nlohmann::json(2));
  EXPECT_FALSE((*store)->get("a/b", "k"));
}

TEST_F(RuntimeStoreTest, NulAndEmptyNamespacesKeepTheirOwnFiles) {
  {
    auto store = RuntimeStore::open(dir_);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set("keep", "k", 1));
    // A NUL would otherwise cut the file name down to "keep.json".
    ASSERT_TRUE((*store)->set(std::string("keep.json\0x", 11), "k", 2));
    ASSERT_TRUE((*store)->set("", "k", 3));
  }
  EXPECT_TRUE(fs::exists(dir_ / "__invalid__.json"));
  auto store = RuntimeStore::open(dir_);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("keep", "k"), nlohmann::json(1));
  EXPECT_EQ((*store)->get("", "k"), nlohmann::json(3));
}

TEST_F(RuntimeStoreTest, ForeignFilesAreSkippedAndNeverOverwritten) {
  write(dir_ / "x.json", "[1, 2]");
  write(dir_ / "y.json", R"({"k": "v"})");
  write(dir_ / "v.json", "{not json");
  write(dir_ / "w.json", "{\"k\": \"\xff\xfe\"}");
  write(dir_ / "z.txt", R"({"k": 1})");
  write(dir_ / "u.JSON", R"({"k": 1})");
  auto store = RuntimeStore::open(dir_);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("y", "k"), nlohmann::json("v"));
  for (const char* ns : {"x", "v", "w", "z", "u"}) EXPECT_FALSE((*store)->get(ns, "k")) << ns;

  auto refused = (*store)->set("x", "k", 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(read(dir_ / "x.json"), "[1, 2]");
  // The value stays visible in memory even though it was not stored.
  EXPECT_EQ((*store)->get("x", "k"), nlohmann::json(3));
}

TEST_F(RuntimeStoreTest, WritesArePrettyAndSorted) {
  auto store = RuntimeStore::open(dir_);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->set("ns", "b", nlohmann::json::parse(R"({"z": 1, "a": [true, null]})")));
  ASSERT_TRUE((*store)->set("ns", "a", 1.5));
  EXPECT_EQ(read(dir_ / "ns.json"),
            "{\n  \"a\": 1.5,\n  \"b\": {\n    \"a\": [\n      true,\n      null\n    ],\n    \"z\": 1\n  }\n}");
  // The file is the namespace's object written whole, escapes and empty containers included.
  auto c = nlohmann::json::parse(R"({"s": "x\ny\"", "e": [], "o": {}, "d": [[{}], {"k": [1]}]})");
  ASSERT_TRUE((*store)->set("ns", "c\n", c));
  auto whole = nlohmann::json::parse(R"({"a": 1.5, "b": {"z": 1, "a": [true, null]}})");
  whole["c\n"] = c;
  EXPECT_EQ(read(dir_ / "ns.json"), core::write_pretty(whole));
}

// A save copies the bytes of untouched values through and writes the rest
// anew; after every kind of change the file must still hold the namespace
// object, and read back the same.
TEST_F(RuntimeStoreTest, KeptTextsNeverDriftFromTheValues) {
  using nlohmann::json;
  const json odd = json::parse(R"({"s": "ü € 😀 \u2028 \t \"q\" \\ / \u0001", "n": [[{}], {"k": [1, -2.5, 1e300, null,
                                   true, 18446744073709551615, -9223372036854775808]}], "e": "", "o": {}})");
  json whole = {{"list", json::array({odd, json::array({1, "x"}), json::object()})}, {"plain", odd}};
  write(dir_ / "ns.json", whole.dump());  // compact, as another writer may have left it
  auto opened = RuntimeStore::open(dir_);
  ASSERT_TRUE(opened);
  auto& store = **opened;
  const auto file_is_whole = [&](std::string_view step) {
    EXPECT_EQ(core::parse_json(read(dir_ / "ns.json")).value_or(json()), whole) << step;
    EXPECT_EQ(store.get("ns", "list").value_or(json()), whole["list"]) << step;
  };
  const auto shared = [](json v) { return element_of(std::move(v)); };

  auto list = store.get_list("ns", "list");
  ASSERT_TRUE(list.present && list.is_array);
  ASSERT_EQ(list.elements.size(), 3u);
  list.elements.insert(list.elements.begin(), shared({{"id", "new\n"}, {"v", odd}}));
  ASSERT_TRUE(store.set_list("ns", "list", list.elements));
  whole["list"].insert(whole["list"].begin(), json{{"id", "new\n"}, {"v", odd}});
  file_is_whole("an element added before the stored ones");

  ASSERT_TRUE(store.set("ns", "a key", json::array({odd, 7})));
  whole["a key"] = json::array({odd, 7});
  ASSERT_TRUE(store.set("ns", "plain", "replaced"));
  whole["plain"] = "replaced";
  file_is_whole("other keys added and replaced around the list");

  list = store.get_list("ns", "list");
  std::vector<ElementPtr> changed{list.elements[3], shared(json::array({2})), list.elements[0]};
  ASSERT_TRUE(store.set_list("ns", "list", changed));
  whole["list"] = json::array({whole["list"][3], json::array({2}), whole["list"][0]});
  file_is_whole("elements reordered, replaced and removed");

  ASSERT_TRUE(store.set("ns", "list", json::array({odd})));
  whole["list"] = json::array({odd});
  file_is_whole("the list set whole");
  list = store.get_list("ns", "list");
  list.elements.push_back(shared(nullptr));
  ASSERT_TRUE(store.set_list("ns", "list", list.elements));
  whole["list"].push_back(nullptr);
  file_is_whole("a list set whole, then changed as a list");

  ASSERT_TRUE(store.set_list("ns", "list", {}));
  whole["list"] = json::array();
  file_is_whole("emptied");
  EXPECT_FALSE(store.get_list("ns", "plain").is_array);
  EXPECT_FALSE(store.get_list("ns", "none").present);

  auto again = RuntimeStore::open(dir_);
  ASSERT_TRUE(again);
  for (const auto& [key, value] : whole.items()) EXPECT_EQ((*again)->get("ns", key), value) << key;
}

// A namespace's file is read when the namespace is first used, the
// application's own at open.
TEST_F(RuntimeStoreTest, FilesAreReadOnFirstUse) {
  write(dir_ / "__app__.json", R"({"mcp": {"enabled": true, "port": 4100}})");
  write(dir_ / "c.json", R"({"k": 1})");
  auto store = RuntimeStore::open(dir_);
  ASSERT_TRUE(store);
  write(dir_ / "__app__.json", R"({"mcp": {"enabled": true, "port": 4200}})");
  write(dir_ / "c.json", R"({"k": 2})");
  EXPECT_EQ((*store)->mcp_config().port, 4100);
  EXPECT_EQ((*store)->get("c", "k"), nlohmann::json(2));
}

// A save copies the bytes of every record it did not change, in whatever
// layout they were stored; a changed record keeps the bytes of its arrays.
TEST_F(RuntimeStoreTest, UntouchedRecordsKeepTheirBytes) {
  using nlohmann::json;
  const std::string items_a = R"([{"key":"a","tMs":1,"value":[1,{"x":"\u00fc"}]},   {"key":"b","tMs":5,"value":2.50}])";
  const std::string record_b = R"({"createdAtMs":2,"id":"b","items":[ ],"name":"B"})";
  const std::string text = R"({"replays": [{"createdAtMs": 1, "id": "a", "items": )" + items_a +
                           R"(, "name": "A"}, )" + record_b + R"(], "snapshots": [], "other": {"deep": [1]}})";
  write(dir_ / "c.json", text);
  auto opened = RuntimeStore::open(dir_);
  ASSERT_TRUE(opened);
  auto& store = **opened;
  json whole = json::parse(text);

  auto replays = store.get_list("c", "replays");
  ASSERT_EQ(replays.elements.size(), 2u);
  const StoredArray* items = replays.elements[0]->array_field("items");
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->count, 2u);
  EXPECT_EQ(*items->last, whole["replays"][0]["items"][1]);

  // A snapshot added, the first recording renamed, and a key set beside them.
  auto snapshots = store.get_list("c", "snapshots");
  snapshots.elements.push_back(element_of(json{{"id", "s"}, {"values", json::array({1})}}));
  ASSERT_TRUE(store.set_list("c", "snapshots", snapshots.elements));
  replays.elements[0] = with_member(replays.elements[0], "name", "A2");
  ASSERT_TRUE(store.set_list("c", "replays", replays.elements));
  ASSERT_TRUE(store.set("c", "plain", 7));
  whole["snapshots"].push_back(json{{"id", "s"}, {"values", json::array({1})}});
  whole["replays"][0]["name"] = "A2";
  whole["plain"] = 7;

  const std::string saved = read(dir_ / "c.json");
  EXPECT_NE(saved.find(items_a), std::string::npos) << saved;
  EXPECT_NE(saved.find(record_b), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"({"deep": [1]})"), std::string::npos) << saved;
  EXPECT_EQ(core::parse_json(saved).value_or(json()), whole);
  for (const char* key : {"replays", "snapshots", "plain", "other"}) EXPECT_EQ(store.get("c", key), whole[key]) << key;

  // The same from a store that reads the saved file afresh, and after a
  // save of a file that was itself made of copies.
  auto again = RuntimeStore::open(dir_);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->set("c", "plain", 8));
  whole["plain"] = 8;
  EXPECT_EQ(core::parse_json(read(dir_ / "c.json")).value_or(json()), whole);
  for (const char* key : {"replays", "snapshots", "plain", "other"}) EXPECT_EQ((*again)->get("c", key), whole[key]) << key;
  StoredArrayCursor cursor(std::make_shared<StoredArray>(*(*again)->get_list("c", "replays").elements[0]->array_field("items")), 8);
  for (const auto& expected : whole["replays"][0]["items"]) {
    auto next = cursor.next();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, expected);
  }
  auto end = cursor.next();
  EXPECT_TRUE(end && !*end);
}

// An array built item by item as the bytes a save writes reads as the items
// it was built from (whole, and with a cursor whose buffer cuts items), and
// saves as the same array held as values does.
TEST_F(RuntimeStoreTest, AnArrayBuiltAsItsBytesReadsAndSavesAsItsValues) {
  using nlohmann::json;
  const json cases[] = {
      json::array(),
      json::parse(R"([{"key": "a", "tMs": -1, "value": [1, {"x": "\u00fc\n"}]}])"),
      json::parse(R"([{"key": "a", "tMs": 1, "value": 2.5}, [], {}, null, "t", {"key": "b", "value": {"a": [[]]}}])"),
  };
  auto opened = RuntimeStore::open(dir_);
  ASSERT_TRUE(opened);
  auto& store = **opened;
  int n = 0;
  for (const auto& items : cases) {
    SCOPED_TRACE(items.dump());
    StoredArrayBuilder builder;
    for (const auto& item : items) builder.push_back(item);
    const StoredArrayPtr built = std::move(builder).finish();
    EXPECT_EQ(built->count, items.size());
    if (!items.empty()) {
      EXPECT_EQ(*built->first, items.front());
      EXPECT_EQ(*built->last, items.back());
    }
    EXPECT_EQ(whole_array(*built).value_or(json()), items);
    StoredArrayCursor cursor(built, 5);
    for (const auto& expected : items) {
      auto next = cursor.next();
      ASSERT_TRUE(next && *next);
      EXPECT_EQ(**next, expected);
    }
    auto end = cursor.next();
    EXPECT_TRUE(end && !*end);

    const json record{{"id", "r"}, {"items", items}, {"name", "n"}};
    const std::string as_bytes = fmt::format("b{}", n), as_values = fmt::format("v{}", n++);
    ASSERT_TRUE(store.set_list(as_bytes, "replays", {with_member(element_of(record), "items", built)}));
    ASSERT_TRUE(store.set_list(as_values, "replays", {element_of(record)}));
    EXPECT_EQ(read(dir_ / (as_bytes + ".json")), read(dir_ / (as_values + ".json")));
    EXPECT_EQ(store.get(as_bytes, "replays"), json::array({record}));
  }
}

// Files that are no JSON object, in the ways a walk over the bytes must
// catch as a parse would: such a file is not read and never overwritten.
TEST_F(RuntimeStoreTest, MalformedFilesAreKept) {
  const char* texts[] = {
      R"({"r": [{"items": [1, 2}]})",        R"({"r": [{"items": ["a\x"]}]})",
      R"({"r": [{"items": [01]}]})",         R"({"r": [{"items": [tru]}]})",
      R"({"r": [{"items": ["\ud800"]}]})",   "{\"r\": [\"\x01\"]}",
      R"({"r": [{"items": [1,]}]})",         R"({"r": [{"a" 1}]})",
      R"({"r": []} x)",                      R"({"r": [{"items": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}]})",
      "{\"r\": [\"\xc3\x28\"]}",             R"({"r": [{"items": [-]}]})",
  };
  for (const char* text : texts) {
    write(dir_ / "m.json", text);
    // Each text the JSON reader refuses too.
    EXPECT_FALSE(core::parse_json(text)) << text;
    auto store = RuntimeStore::open(dir_);
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->get("m", "r")) << text;
    EXPECT_FALSE((*store)->set("m", "r", 1)) << text;
    EXPECT_EQ(read(dir_ / "m.json"), text);
  }
}

// The same text in a file, its large arrays read from there a few hundred
// bytes at a time, so that escapes, strings and UTF-8 fall across the reads.
class TextInFile {
 public:
  explicit TextInFile(const std::string& text) {
    char name[] = "/tmp/kv-layout-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    EXPECT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    file_ = FileText{fd_, 0, text.size(), 256};
  }
  ~TextInFile() { ::close(fd_); }
  TextInFile(const TextInFile&) = delete;
  TextInFile& operator=(const TextInFile&) = delete;
  const FileText* file() const { return &file_; }
  void cut(std::size_t size) { EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(size)), 0); }

 private:
  int fd_ = -1;
  FileText file_;
};

// A large array's elements between its first and last are passed over by
// blocks of 64 bytes; strings full of quotes, backslashes, brackets and
// multi-byte text, at every offset against the blocks, must be passed over
// exactly as a parse reads them, from the text in memory or from its file.
TEST(JsonLayoutTest, LargeArraysLayOutAsTheyParse) {
  using nlohmann::json;
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {"\"", "\\", "\\\\", "[", "]", "{", "}", ",", "ü", "€", "😀", "\n", "a", " ", "\\u"};
  const auto text = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 60; ++round) {
    json items = json::array();
    const int count = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < count; ++i) {
      switch (rng() % 5) {
        case 0: items.push_back({{"key", text()}, {"tMs", i}, {"value", text()}}); break;
        case 1: items.push_back(json::array({text(), json::array({text(), {{text(), json::array()}}}), -1.5e3})); break;
        case 2: items.push_back(text()); break;
        case 3: items.push_back(nullptr); break;
        default: items.push_back({{"v", {{"w", json::array({true, false, 12})}}}}); break;
      }
    }
    const json record = {{"id", "r"}, {"items", items}};
    // Shifted by a few bytes so that the strings fall across the blocks differently.
    const std::string lead(rng() % 70, ' ');
    // Dumped as is, pretty, and with every non-ASCII character as \u escapes.
    for (const std::string& dumped : {lead + record.dump(), lead + record.dump(1 + static_cast<int>(round % 3)),
                                      lead + record.dump(-1, ' ', true)}) {
      TextInFile in_file(dumped);
      auto layout = scan_value(dumped, 100);
      ASSERT_TRUE(layout) << layout.error() << "\n" << dumped;
      auto from_file = scan_value(dumped, 100, in_file.file());
      ASSERT_TRUE(from_file) << from_file.error() << "\n" << dumped;
      const ArrayLayout& f = from_file->members[1].array;
      EXPECT_EQ(f.count, layout->members[1].array.count);
      EXPECT_EQ(f.span.end, layout->members[1].array.span.end);
      EXPECT_EQ(f.last.begin, layout->members[1].array.last.begin);
      ASSERT_EQ(layout->members.size(), 2u);
      const ArrayLayout& a = layout->members[1].array;
      const auto at = [&](ByteSpan span) { return json::parse(dumped.substr(span.begin - 100, span.size())); };
      EXPECT_EQ(a.count, items.size());
      EXPECT_EQ(at(a.span), items);
      EXPECT_EQ(at(a.first), items.front());
      EXPECT_EQ(at(a.last), items.back());
    }
  }
}

// Defects between a large array's first and last elements that the blocks
// must catch: the file is then unreadable, as a parse would find it.
TEST(JsonLayoutTest, DefectsInsideLargeArraysAreFound) {
  struct Case {
    const char* what;
    std::string element;
  };
  std::string deep;
  for (int i = 0; i < 130; ++i) deep += '[';
  for (int i = 0; i < 130; ++i) deep += ']';
  const Case cases[] = {
      {"a bracket closing a brace", R"({"k": [1}})"},
      {"a control byte in a string", "\"a\x01\""},
      {"an unknown escape", R"("a\x")"},
      {"a lone surrogate", R"("\udc00")"},
      {"a high surrogate without its pair", R"("\ud800x")"},
      {"a short \\u escape", R"("\u12")"},
      {"bytes that are no UTF-8", "\"\xc3\x28\""},
      {"a stray byte outside strings", R"({"k": 1}x)"},
      {"a backslash outside strings", R"({"k": 1}\)"},
      {"nesting too deep", deep},
      {"an unclosed string", R"({"k": "1})"},
      {"an unclosed object", R"({"k": 1)"},
  };
  for (const Case& c : cases) {
    std::string text = R"({"items": [)";
    for (int i = 0; i < 200; ++i) text += i == 100 ? c.element + ", " : std::string(R"({"k": "v\"\\", "n": 1}, )");
    text += "0]}";
    EXPECT_FALSE(core::parse_json(text)) << c.what;
    EXPECT_FALSE(scan_value(text, 0)) << c.what;
    TextInFile in_file(text);
    EXPECT_FALSE(scan_value(text, 0, in_file.file())) << c.what;
  }
  // A file cut short while it is walked: the text in memory is whole, but the
  // array's rest read from the file ends early, and the walk fails.
  std::string text = R"({"items": [)";
  for (int i = 0; i < 200; ++i) text += R"({"k": "v", "n": 1}, )";
  text += "0]}";
  ASSERT_TRUE(scan_value(text, 0));
  TextInFile in_file(text);
  in_file.cut(text.size() / 2);
  auto cut = scan_value(text, 0, in_file.file());
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().find("cut short"), std::string::npos) << cut.error();
}

// A change near the end of a large file (a snapshot taken, renamed or
// deleted beside a large recording) is written over the file's end in place,
// not into a new file; the recording's bytes stay, and whatever still holds
// the older version reads it unchanged.
TEST_F(RuntimeStoreTest, ChangesNearTheEndOfALargeFileAreWrittenInPlace) {
  using nlohmann::json;
  json items = json::array();
  for (int i = 0; i < 20000; ++i) items.push_back({{"key", fmt::format("Var{}", i % 7)}, {"tMs", i}, {"value", i}});
  json recording = json::object();
  recording["id"] = "r";
  recording["items"] = items;
  const json first = json::parse(R"({"id": "s0", "name": "first", "values": [1, 2]})");
  json whole = json::object();
  whole["replays"] = json::array({recording});
  whole["snapshots"] = json::array({first});
  {
    auto store = RuntimeStore::open(dir_);
    ASSERT_TRUE(store);
    for (const auto& [key, value] : whole.items()) ASSERT_TRUE((*store)->set("c", key, value));
  }
  const auto path = dir_ / "c.json";
  const std::string recording_text = read(path).substr(0, read(path).find("\"snapshots\""));
  ASSERT_GT(recording_text.size(), 1u << 20);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  auto opened = RuntimeStore::open(dir_);
  ASSERT_TRUE(opened);
  auto& store = **opened;
  const ElementPtr held = store.get_list("c", "snapshots").elements.at(0);
  auto playing = std::make_shared<StoredArray>(*store.get_list("c", "replays").elements.at(0)->array_field("items"));
  StoredArrayCursor cursor(playing, 4096);
  ASSERT_TRUE(cursor.next());

  const auto check = [&](std::string_view step) {
    const std::string text = read(path);
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino) << step;
    EXPECT_TRUE(text.starts_with(recording_text)) << step;
    EXPECT_TRUE(core::parse_json(text).value_or(json()) == whole) << step;
    EXPECT_EQ(store.get("c", "snapshots"), whole["snapshots"]) << step;
    EXPECT_FALSE(fs::exists(journal_path(path)) && fs::file_size(journal_path(path)) != 0) << step;
  };
  auto list = store.get_list("c", "snapshots").elements;
  const json taken = json::parse(R"({"id": "s1", "name": "taken", "values": [3]})");
  list.insert(list.begin(), element_of(taken));
  ASSERT_TRUE(store.set_list("c", "snapshots", list));
  whole["snapshots"].insert(whole["snapshots"].begin(), taken);
  check("a snapshot added before the stored one");

  list = store.get_list("c", "snapshots").elements;
  list[1] = with_member(list[1], "name", "a much longer name than before");
  ASSERT_TRUE(store.set_list("c", "snapshots", list));
  whole["snapshots"][1]["name"] = "a much longer name than before";
  check("the older one renamed");

  list = store.get_list("c", "snapshots").elements;
  list.erase(list.begin() + 1);
  ASSERT_TRUE(store.set_list("c", "snapshots", list));
  whole["snapshots"].erase(1);
  check("the older one deleted");

  // The snapshot as it was, its values read from the file after their bytes
  // were written over, and the recording read on from where it was.
  EXPECT_EQ(whole_value(*held).value_or(json()), first);
  for (std::size_t i = 1; i < items.size(); ++i) {
    auto next = cursor.next();
    ASSERT_TRUE(next && *next) << i;
    ASSERT_EQ(**next, items[i]) << i;
  }
  auto again = RuntimeStore::open(dir_);
  ASSERT_TRUE(again);
  for (const auto& [key, value] : whole.items()) EXPECT_EQ((*again)->get("c", key), value) << key;
}

// A crash between the journal and the file: at the next open a complete
// record is written again and an incomplete or foreign one dropped, and the
// file then reads whole either way.
TEST_F(RuntimeStoreTest, TheJournalFinishesAChangeCutShort) {
  using nlohmann::json;
  const std::string head = "{\n  \"a\": \"" + std::string(6000, 'x') + "\",\n  \"b\": ";
  const std::string old_text = head + "[\n    1,\n    2,\n    3\n  ]\n}";
  const std::string new_tail = "[\n    \"changed\"\n  ]\n}";
  const std::uint64_t offset = head.size();
  const json new_value = json::parse(head + new_tail);
  struct Case {
    const char* what;
    std::function<void(const fs::path& file, const fs::path& journal)> crash;
    bool finished;
  };
  const auto put = [](const fs::path& file, std::uint64_t at, std::string_view bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  const Case cases[] = {
      {"recorded, the file not yet touched", [](const fs::path&, const fs::path&) {}, true},
      {"recorded, half the bytes written",
       [&](const fs::path& file, const fs::path&) { put(file, offset, std::string_view(new_tail).substr(0, 9)); }, true},
      {"recorded, written but not cut", [&](const fs::path& file, const fs::path&) { put(file, offset, new_tail); },
       true},
      {"the record cut short", [](const fs::path&, const fs::path& journal) {
         fs::resize_file(journal, fs::file_size(journal) - 3);
       }, false},
      {"the record of a file since replaced", [&](const fs::path& file, const fs::path&) {
         std::ofstream(fs::path(file) += ".new", std::ios::binary) << old_text;
         fs::rename(fs::path(file) += ".new", file);
       }, false},
      {"the record of other bytes before its offset", [&](const fs::path& file, const fs::path&) {
         put(file, offset - 100, "y");
       }, false},
  };
  for (const Case& c : cases) {
    const auto file = dir_ / "c.json";
    fs::remove(journal_path(file));
    write(file, old_text);
    {
      StoreJournal journal(file);
      const int fd = ::open(file.c_str(), O_RDONLY);
      ASSERT_TRUE(journal.record(fd, offset, new_tail)) << c.what;
      ::close(fd);
    }
    c.crash(file, journal_path(file));
    const std::string left = read(file);
    auto store = RuntimeStore::open(dir_);
    ASSERT_TRUE(store);
    const json expected = c.finished ? new_value : json::parse(left);
    EXPECT_EQ((*store)->get("c", "b"), expected["b"]) << c.what;
    EXPECT_EQ(read(file), c.finished ? head + new_tail : left) << c.what;
    EXPECT_EQ(fs::file_size(journal_path(file)), 0u) << c.what;
  }
}

TEST_F(RuntimeStoreTest, ConcurrentWritersOfOneNamespaceLoseNothing) {
  {
    auto store = RuntimeStore::open(dir_);
    ASSERT_TRUE(store);
    auto writer = [&](int base) {
      for (int i = 0; i < 150; ++i) ASSERT_TRUE((*store)->set("shared", fmt::format("k{}", base + i), base + i));
    };
    std::thread a(writer, 0), b(writer, 1000);
    a.join();
    b.join();
  }
  auto store = RuntimeStore::open(dir_);
  ASSERT_TRUE(store);
  for (int base : {0, 1000}) {
    for (int i = 0; i < 150; ++i)
      EXPECT_EQ((*store)->get("shared", fmt::format("k{}", base + i)), nlohmann::json(base + i));
  }
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().extension(), ".json") << e.path();
}

// Namespaces whose names share the file of invalid names share its
// temporary file too: their saves take turns, and the file always reads.
TEST_F(RuntimeStoreTest, NamespacesSharingAFileNeverInterleaveTheirSaves) {
  {
    auto store = RuntimeStore::open(dir_);
    ASSERT_TRUE(store);
    auto writer = [&](std::string ns) {
      for (int i = 0; i < 150; ++i) ASSERT_TRUE((*store)->set(ns, fmt::format("k{}", i), std::string(2000, 'v')));
    };
    std::thread a(writer, "x/1"), b(writer, "x/2");
    a.join();
    b.join();
  }
  auto text = read(dir_ / "__invalid__.json");
  auto parsed = core::parse_json(text);
  ASSERT_TRUE(parsed) << text.substr(0, 200);
  EXPECT_EQ(parsed->size(), 150u);
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().extension(), ".json") << e.path();
}

namespace {

// `levels` arrays one in another around 1; the same of objects.
nlohmann::json nested_arrays(std::size_t levels) {
  nlohmann::json v = 1;
  for (std::size_t i = 0; i < levels; ++i) v = nlohmann::json::array({v});
  return v;
}
nlohmann::json nested_objects(std::size_t levels) {
  nlohmann::json v = 1;
  for (std::size_t i = 0; i < levels; ++i) v = nlohmann::json{{"a", v}};
  return v;
}

}  // namespace

// What the store writes it reads back: a value as deep as the loader reads
// where it stands in the file, and a file as large as it reads, are stored
// and read after a restart; one level or one byte more is refused, kept
// neither in memory nor on disk, and leaves what was stored as it was.
TEST_F(RuntimeStoreTest, WritesOnlyWhatItReadsBack) {
  using nlohmann::json;
  constexpr std::uint64_t kMaxBytes = 512 << 10;
  constexpr std::size_t kMax = kMaxStoredNesting;
  // A value that reaches `depth` levels in the file, from where it stands:
  // in the namespace's object, as a list's element, as an element's member,
  // as an element's array of items.
  const struct {
    const char* key;
    std::function<json(std::size_t)> value;
  } cases[] = {
      {"plain", [](std::size_t depth) { return nested_objects(depth - 1); }},
      {"element", [](std::size_t depth) { return json::array({nested_arrays(depth - 2)}); }},
      {"member",
       [](std::size_t depth) {
         return json::array({json{{"m", nested_objects(depth - 3)}}});
       }},
      {"items",
       [](std::size_t depth) {
         return json::array({json{{"id", "r"}, {"items", nested_arrays(depth - 3)}}});
       }},
  };
  std::size_t room = 0;
  {
    auto opened = RuntimeStore::open(dir_, kMaxBytes);
    ASSERT_TRUE(opened);
    auto& store = **opened;
    ASSERT_TRUE(store.set("ns", "before", "kept"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.key);
      ASSERT_TRUE(store.set("ns", c.key, c.value(kMax)));
      const std::string file = read(dir_ / "ns.json");
      auto refused = store.set("ns", c.key, c.value(kMax + 1));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().to_string(), fmt::format("json: nested {} levels deep in its file, more than the {} "
                                                         "the store reads back; not stored",
                                                         kMax + 1, kMax));
      EXPECT_EQ(store.get("ns", c.key), c.value(kMax));
      EXPECT_EQ(read(dir_ / "ns.json"), file);
    }
    // The file at its limit, then one byte past it.
    room = kMaxBytes - read(dir_ / "ns.json").size() - std::string_view(",\n  \"z\": \"\"").size();
    ASSERT_TRUE(store.set("ns", "z", std::string(room, 'x')));
    EXPECT_EQ(fs::file_size(dir_ / "ns.json"), kMaxBytes);
    auto refused = store.set("ns", "z", std::string(room + 1, 'x'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("io: the file would pass {} bytes, the most the store reads back; not stored", kMaxBytes));
    EXPECT_EQ(store.get("ns", "z"), json(std::string(room, 'x')));
    EXPECT_EQ(fs::file_size(dir_ / "ns.json"), kMaxBytes);
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().extension(), ".json") << e.path();
  }
  auto opened = RuntimeStore::open(dir_, kMaxBytes);
  ASSERT_TRUE(opened);
  auto& store = **opened;
  EXPECT_EQ(store.get("ns", "before"), json("kept"));
  for (const auto& c : cases) EXPECT_EQ(store.get("ns", c.key), c.value(kMax)) << c.key;
  EXPECT_EQ(store.get("ns", "z"), json(std::string(room, 'x')));
}

TEST_F(RuntimeStoreTest, McpConfigReadsOnlyWellFormedSettings) {
  struct Case {
    const char* stored;
    bool enabled;
    int port;
    bool bind_all;
  } cases[] = {
      {R"({"enabled": true, "port": 3901})", true, 3901, false},
      {R"({"enabled": true, "port": 4000, "bindAll": true, "extra": 1})", true, 4000, true},
      {R"([true, 4001])", true, 4001, false},
      {R"([false, 4002, true])", false, 4002, true},
      {R"({"enabled": true})", false, 3900, false},
      {R"({"enabled": true, "port": 70000})", false, 3900, false},
      {R"({"enabled": "yes", "port": 1})", false, 3900, false},
      {R"({"enabled": true, "port": 1.5})", false, 3900, false},
      {R"(null)", false, 3900, false},
  };
  auto store = RuntimeStore::open(dir_);
  ASSERT_TRUE(store);
  for (const auto& c : cases) {
    ASSERT_TRUE((*store)->set("__app__", "mcp", nlohmann::json::parse(c.stored)));
    McpConfig m = (*store)->mcp_config();
    EXPECT_EQ(m.enabled, c.enabled) << c.stored;
    EXPECT_EQ(m.port, c.port) << c.stored;
    EXPECT_EQ(m.bindAll, c.bind_all) << c.stored;
  }
}

class ConnectionStoreTest : public TempDir {
 protected:
  std::shared_ptr<SecretBox> secrets() { return std::make_shared<SecretBox>(dir_ / "secret.key"); }
  std::unique_ptr<ConnectionStore> open() {
    auto store = ConnectionStore::open(dir_ / "connections", load_modules(register_linked_modules).registry, secrets());
    EXPECT_TRUE(store);
    return store ? std::move(*store) : nullptr;
  }
  static core::Connection connection(std::string id, core::ECommType type, std::string settings_json) {
    core::Connection c;
    c.id = std::move(id);
    c.name = "n";
    c.io_name = "Modbus";
    c.comm_type = type;
    c.connection = nlohmann::json::parse(settings_json);
    c.poll_period_ms = 100;
    return c;
  }
};

TEST_F(ConnectionStoreTest, OldTopLevelHostAndPortMoveIntoTheTransportSettings) {
  fs::create_directories(dir_ / "connections");
  // The repeated "id" fails the strict read of the text; the parsed value reads after the move.
  write(dir_ / "connections" / "m.json",
        R"({"id": "m", "id": "m", "name": "old", "ioName": "Modbus", "commType": "TcpClient", "pollPeriodMs": 100,
            "variables": [], "hostname": "10.0.0.5", "port": 502})");
  // Reads directly: the old members are ignored and the file is left alone.
  const std::string direct = R"({"id": "d", "name": "d", "ioName": "Modbus", "commType": "TcpClient",
            "pollPeriodMs": 100, "variables": [], "hostname": "h", "port": 1})";
  write(dir_ / "connections" / "d.json", direct);
  auto store = open();
  auto m = store->get("m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->connection, nlohmann::json::parse(R"({"hostname": "10.0.0.5", "port": 502})"));
  auto rewritten = nlohmann::json::parse(read(dir_ / "connections" / "m.json"));
  EXPECT_FALSE(rewritten.contains("hostname"));
  EXPECT_EQ(rewritten["connection"]["port"], 502);
  ASSERT_TRUE(store->get("d"));
  EXPECT_EQ(store->get("d")->connection, nlohmann::json::object());
  EXPECT_EQ(read(dir_ / "connections" / "d.json"), direct);
}

TEST_F(ConnectionStoreTest, UnreadableFilesAreSkippedAndKept) {
  fs::create_directories(dir_ / "connections");
  write(dir_ / "connections" / "broken.json", "{ this is not json");
  write(dir_ / "connections" / "list.json", "[]");
  write(dir_ / "connections" / "partial.json", R"({"id": "partial"})");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->summaries().empty());
  auto refused = store->add(connection("broken", core::ECommType::TcpClient, "{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(read(dir_ / "connections" / "broken.json"), "{ this is not json");
  EXPECT_FALSE(store->get("broken"));
}

// A connection file is written only when the store reads it back: as deep
// and as large as it reads are stored and load again; one level or one byte
// more is refused and leaves the stored record and its file as they were.
TEST_F(ConnectionStoreTest, WritesOnlyWhatItReadsBack) {
  constexpr std::uint64_t kMaxBytes = 64 << 10;
  const auto open_limited = [&] {
    auto store = ConnectionStore::open(dir_ / "connections", load_modules(register_linked_modules).registry, secrets(),
                                       kMaxBytes);
    EXPECT_TRUE(store);
    return store ? std::move(*store) : nullptr;
  };
  // The transport settings stand one level deep in the file.
  const auto deep = [](std::size_t depth) {
    return connection("d", core::ECommType::TcpClient, nested_objects(depth - 1).dump());
  };
  const auto sized = [&](std::size_t bytes) {
    auto c = connection("s", core::ECommType::TcpClient, "{}");
    c.name = "";
    c.created_at = c.updated_at = 1'000'000'000'000;  // as wide as the times add() stamps
    const std::size_t base = connection_store_document(c, *secrets()).value().size();
    c.name = std::string(bytes - base, 'n');
    return c;
  };
  const auto path = [&](const char* id) { return dir_ / "connections" / fmt::format("{}.json", id); };
  {
    auto store = open_limited();
    ASSERT_TRUE(store->add(deep(kMaxStoredNesting)));
    ASSERT_TRUE(store->add(sized(kMaxBytes)));
    EXPECT_EQ(fs::file_size(path("s")), kMaxBytes);
    const std::string deep_file = read(path("d")), sized_file = read(path("s"));
    auto too_deep = store->add(deep(kMaxStoredNesting + 1));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().to_string(),
              fmt::format("json: nested {} levels deep in its file, more than the {} the store reads back; not stored",
                          kMaxStoredNesting + 1, kMaxStoredNesting));
    auto too_large = store->add(sized(kMaxBytes + 1));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().to_string(),
              fmt::format("io: the file would pass {} bytes, the most the store reads back; not stored", kMaxBytes));
    EXPECT_EQ(read(path("d")), deep_file);
    EXPECT_EQ(read(path("s")), sized_file);
    EXPECT_EQ(store->get("d")->connection, deep(kMaxStoredNesting).connection);
  }
  auto store = open_limited();
  ASSERT_TRUE(store->get("d"));
  EXPECT_EQ(store->get("d")->connection, deep(kMaxStoredNesting).connection);
  ASSERT_TRUE(store->get("s"));
  EXPECT_EQ(store->get("s")->name, sized(kMaxBytes).name);
}

TEST_F(ConnectionStoreTest, FileNamesNeverLeaveTheFolder) {
  auto store = open();
  for (const char* id : {"a/b", "a\\b", "x..y"}) {
    EXPECT_EQ(store->file_path(id), dir_ / "connections" / "__invalid__.json") << id;
  }
  ASSERT_TRUE(store->add(connection("../escape", core::ECommType::TcpClient, "{}")));
  EXPECT_TRUE(fs::exists(dir_ / "connections" / "__invalid__.json"));
  EXPECT_FALSE(fs::exists(dir_ / "escape.json"));
}

TEST_F(ConnectionStoreTest, RemovingAnUnknownIdKeepsOtherRecordsFiles) {
  fs::create_directories(dir_ / "connections");
  // a.json holds the record b; "x/y" is an unknown id that shares the file of "../up".
  write(
      dir_ / "connections" / "a.json",
      R"({"id": "b", "name": "b", "ioName": "Modbus", "commType": "TcpClient", "pollPeriodMs": 100, "variables": []})");
  auto store = open();
  ASSERT_TRUE(store->add(connection("../up", core::ECommType::TcpClient, "{}")));
  ASSERT_TRUE(store->remove_file("a"));
  ASSERT_TRUE(store->remove_file("x/y"));
  EXPECT_TRUE(fs::exists(dir_ / "connections" / "a.json"));
  EXPECT_TRUE(fs::exists(dir_ / "connections" / "__invalid__.json"));
  ASSERT_TRUE(store->remove_file("../up"));
  EXPECT_FALSE(fs::exists(dir_ / "connections" / "__invalid__.json"));
}

TEST_F(ConnectionStoreTest, SummariesDescribeTheTarget) {
  struct Case {
    core::ECommType type;
    const char* settings;
    const char* address;
    bool is_server;
    const char* target;
  } cases[] = {
      {core::ECommType::TcpServer, R"({"hostname": "h", "port": 502})", "", true, ":502 (server)"},
      {core::ECommType::TcpServer, R"({})", "", true, "(server)"},
      {core::ECommType::Serial, R"({"port": "COM3", "baudRate": 19200})", "COM3", false, "COM3 @19200"},
      {core::ECommType::Serial, R"({"port": "COM3"})", "COM3", false, "COM3"},
      {core::ECommType::Serial, R"({"baudRate": 9600})", "", false, "@9600"},
      {core::ECommType::TcpClient, R"({"hostname": "plc1", "port": 502})", "plc1", false, "plc1:502"},
      {core::ECommType::TcpClient, R"({"hostname": "plc1", "port": "502"})", "plc1", false, "plc1"},
      {core::ECommType::TcpClient, R"({"port": 502})", "", false, ":502"},
      {core::ECommType::MqttTopic, R"({"endpoint": "t/1", "hostname": "x"})", "t/1", false, "t/1"},
  };
  auto registry = load_modules(register_linked_modules).registry;
  for (const auto& c : cases) {
    auto s = summarize_connection(connection("i", c.type, c.settings), *registry);
    EXPECT_EQ(s.address, c.address) << c.settings;
    EXPECT_EQ(s.isServer, c.is_server) << c.settings;
    EXPECT_EQ(s.target, c.target) << c.settings;
  }
}

TEST_F(ConnectionStoreTest, ListIsNewestFirstThenById) {
  auto store = open();
  for (const char* id : {"c", "a", "b"}) {
    auto c = connection(id, core::ECommType::TcpClient, "{}");
    c.updated_at = std::string_view(id) == "b" ? 20 : 10;
    store->with_map([&](ConnectionStore::Map& map) { map.emplace(c.id, c); });
  }
  std::vector<std::string> ids;
  for (const auto& s : store->summaries()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(summary_to_json_text(store->summaries()[0]),
            R"({"id":"b","name":"n","ioName":"Modbus","commType":"TcpClient","address":"","isServer":false,)"
            R"("target":"","variableCount":0,"writeCount":0,"updatedAt":20})");
}

TEST_F(ConnectionStoreTest, SecretsAreProtectedOnDiskAndRestoredOnLoad) {
  {
    auto store = open();
    auto c =
        connection("s", core::ECommType::Ssh, R"({"hostname": "h", "password": "pw-in-clear", "private_key": "KEY"})");
    c.settings = nlohmann::json::parse(R"({"password": "driver-pw", "user": "u"})");
    ASSERT_TRUE(store->add(c));
  }
  const std::string file = read(dir_ / "connections" / "s.json");
  for (const char* secret : {"pw-in-clear", "KEY", "driver-pw"})
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  EXPECT_NE(file.find("\"u\""), std::string::npos);
  EXPECT_EQ(fs::status(dir_ / "secret.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  {
    auto store = open();
    auto c = store->get("s");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->connection["password"], "pw-in-clear");
    EXPECT_EQ(c->connection["private_key"], "KEY");
    EXPECT_EQ(c->settings["password"], "driver-pw");
    EXPECT_EQ(connection_user_document(*c).find("pw-in-clear"), std::string::npos);
  }
  // Another user's key (here: a new one) cannot read them: they load empty.
  fs::remove(dir_ / "secret.key");
  auto store = open();
  auto c = store->get("s");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->connection["password"], "");
  EXPECT_EQ(c->connection["hostname"], "h");
}

// A secret that a replaced key cannot decrypt loads empty but is not lost: every
// later save of the connection (a rename) writes it back as it was stored, until a
// new value replaces it; with the right key back it reads again.
TEST_F(ConnectionStoreTest, ASecretThatCannotBeDecryptedIsKeptUntilANewValue) {
  {
    auto store = open();
    auto c = connection("s", core::ECommType::TcpClient, R"({"hostname": "h", "password": "pw"})");
    c.settings = nlohmann::json::parse(R"({"password": "driver-pw"})");
    ASSERT_TRUE(store->add(c));
  }
  const auto stored = [&] { return nlohmann::json::parse(read(dir_ / "connections" / "s.json")); };
  const nlohmann::json sealed = stored();
  const std::string key = read(dir_ / "secret.key");
  write(dir_ / "secret.key", std::string(32, 'x'));
  {
    auto store = open();
    auto c = store->get("s");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->connection["password"], "");
    std::vector<std::string> unreadable;
    for (const auto& u : store->unreadable_secrets()) unreadable.push_back(u.id + " " + u.name + " " + u.key);
    EXPECT_EQ(unreadable, (std::vector<std::string>{"s n password", "s n password"}));

    c->name = "renamed";
    ASSERT_TRUE(store->write_file(*c));
    EXPECT_EQ(stored()["name"], "renamed");
    EXPECT_EQ(stored()["connection"]["password"], sealed["connection"]["password"]);
    EXPECT_EQ(stored()["settings"]["password"], sealed["settings"]["password"]);

    c->settings["password"] = "new-pw";
    ASSERT_TRUE(store->write_file(*c));
    ASSERT_TRUE(store->write_file(*c));
    EXPECT_EQ(stored()["connection"]["password"], sealed["connection"]["password"]);
    EXPECT_TRUE(SecretBox::is_protected(stored()["settings"]["password"]));
    EXPECT_NE(stored()["settings"]["password"], sealed["settings"]["password"]);
    EXPECT_EQ(store->unreadable_secrets().size(), 1u);
  }
  write(dir_ / "secret.key", key);
  auto store = open();
  auto c = store->get("s");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->connection["password"], "pw");
  EXPECT_EQ(c->name, "renamed");
}

using StartupTest = TempDir;

// Start-up leaves a key file for the user alone and removes what killed saves
// left behind, in every folder it keeps files in, and nothing else.
TEST_F(StartupTest, TightensTheKeyFileAndRemovesStaleTemporaryFiles) {
  const fs::path runtime = dir_ / "runtime";
  fs::create_directories(runtime);
  write(dir_ / "secret.key", std::string(32, 'k'));
  fs::permissions(dir_ / "secret.key", fs::perms(0644));
  write(dir_ / "c1.json", "{}");
  write(dir_ / "c1.json.tmp", "{");            // connection store
  write(dir_ / "secret.key.77.tmp", "k");      // key file
  write(runtime / "ui.json.tmp", "{");         // runtime store
  write(runtime / "ui.json", "{}");
  fs::create_directories(dir_ / "keep.tmp");  // not a file
  fs::create_symlink(dir_ / "c1.json", dir_ / "link.tmp");

  ASSERT_EQ(::setenv("KORVIDANE_DATA_DIR", dir_.c_str(), 1), 0);
  auto ctx = setup(std::make_shared<AppState>(), load_modules(register_linked_modules));
  ::unsetenv("KORVIDANE_DATA_DIR");
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  ASSERT_EQ(ctx->dirs.runtime, runtime);

  EXPECT_EQ(fs::status(dir_ / "secret.key").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(read(dir_ / "secret.key"), std::string(32, 'k'));
  for (const char* gone : {"c1.json.tmp", "secret.key.77.tmp", "runtime/ui.json.tmp"})
    EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
  for (const char* kept : {"c1.json", "runtime/ui.json", "keep.tmp"}) EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.tmp"));
}

TEST(SecretBoxTest, ValueIsBoundToItsMember) {
  auto path = fs::temp_directory_path() / fmt::format("kv-secret-{}.key", ::getpid());
  fs::remove(path);
  SecretBox box(path);
  auto sealed = box.protect("s3cret", "password");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(SecretBox::is_protected(*sealed));
  EXPECT_FALSE(SecretBox::is_protected(nlohmann::json("s3cret")));
  EXPECT_EQ(box.unprotect(*sealed, "password"), std::string("s3cret"));
  EXPECT_FALSE(box.unprotect(*sealed, "private_key"));
  auto tampered = *sealed;
  std::string& text = tampered["korvidaneProtected"].get_ref<std::string&>();
  text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(box.unprotect(tampered, "password"));
  fs::remove(path);
}

TEST(ConnectionFilesTest, ImportGivesNewIdentity) {
  core::Connection c;
  c.id = "orig";
  c.name = "n";
  c.io_name = "Modbus";
  c.comm_type = core::ECommType::TcpClient;
  c.connection = nlohmann::json::parse(R"({"port": 502, "hostname": "h", "password": "p"})");
  c.poll_period_ms = 250;
  c.created_at = 5;
  c.updated_at = 6;
  auto full = import_connection_file(core::connection_to_pretty_json(c));
  ASSERT_TRUE(full);
  EXPECT_NE(full->id, "orig");
  EXPECT_EQ(full->id.size(), 36u);
  EXPECT_EQ(full->id[14], '4');
  EXPECT_EQ(full->created_at, 5u);

  const std::string package = package_document(package_of(c));
  EXPECT_EQ(package.rfind("{\n  \"name\": \"n\",", 0), 0u);
  EXPECT_EQ(package, package_document(package_of(c)));
  auto from_package = import_connection_file(package);
  ASSERT_TRUE(from_package);
  EXPECT_EQ(from_package->created_at, 0u);
  EXPECT_EQ(from_package->connection["password"], "");
  EXPECT_EQ(from_package->connection["port"], 502);

  for (const char* bad : {"", "[]", R"({"name": "n", "ioName": "M", "commType": "TcpClient", "variables": []})"}) {
    auto r = import_connection_file(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "File is not a valid Korvidane connection or package");
  }
}

}  // namespace
}  // namespace korvidane::host
