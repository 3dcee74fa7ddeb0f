// Snapshots: the record forms, the stored list and its rules, and every
// snapshot command with its errors, on a real runtime store.

#include <fstream>
#include <regex>
#include <thread>

#include "host/live/live_session.hpp"
#include "host/snapshot/snapshots.hpp"
#include "host/tests/command_fixture.hpp"

namespace korvidane::host {
namespace {

using nlohmann::json;

// The helpers go through ok(), so a test drives a command by its name and JSON arguments. Where
// the stored form itself matters, tests read or set ctx.runtime directly, with the connection id
// as namespace and "snapshots" as key.
class SnapshotTest : public testing::CommandFixture {
 protected:
  // Returns the command's answer, whose id, takenAtMs and valueCount the tests use later. It holds
  // no values, so a test that wants those calls snapshot_get.
  json take(const std::string& conn, json values, const std::string& name = "n") {
    return ok("snapshot_take", {{"connId", conn}, {"values", std::move(values)}, {"name", name}});
  }
  json list(const std::string& conn) { return ok("snapshot_list", {{"connId", conn}}); }
  // Keeps the order of the list, so a comparison with the result checks the sorting as well as
  // which records exist.
  std::vector<std::string> ids(const std::string& conn) {
    std::vector<std::string> out;
    for (const auto& h : list(conn)) out.push_back(h["id"]);
    return out;
  }
  json doc(std::string_view text) { return json::parse(text); }
};

// A value has an array form, read by position as key, typeName, value, and an object form, read by
// field name in whatever order. The unlisted "extra" is ignored, and both forms must write out as
// the same text.
TEST_F(SnapshotTest, ValueFormsReadAlike) {
  const core::ReadContext none;
  auto arr = read_snapshot_value(doc(R"(["x", "Int16", 5])"), none);
  auto obj = read_snapshot_value(doc(R"({"value": 5, "extra": 1, "typeName": "Int16", "key": "x"})"), none);
  ASSERT_TRUE(arr && obj);
  EXPECT_EQ(core::write_compact(to_ordered_json(*arr)), core::write_compact(to_ordered_json(*obj)));
  EXPECT_EQ(core::write_compact(to_ordered_json(*arr)), R"({"key":"x","typeName":"Int16","value":5})");

  // A null that is present is a value, while an absent `value` is an error. A reader that took a
  // missing field for null would pass the first check and fail the second.
  auto null_value = read_snapshot_value(doc(R"({"key": "x", "typeName": "", "value": null})"), none);
  ASSERT_TRUE(null_value);
  EXPECT_TRUE(null_value->value.is_null());
  EXPECT_EQ(read_snapshot_value(doc(R"({"key": "x", "typeName": ""})"), none).error().message, "missing field `value`");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([{"id": "a", "name": "", "takenAtMs": 1.5, "values": []}])",
       "invalid type: floating point `1.5`, expected i64"},
      {R"([{"id": "a", "id": "b", "name": "", "takenAtMs": 1, "values": []}])", "duplicate field `id`"},
      {R"({"id": "a", "name": "", "takenAtMs": 1, "values": []})", "invalid type: map, expected a sequence"},
      {R"([["a", "", 1]])", "invalid length 3, expected struct SnapshotRecord with 4 elements"},
  };
  // These go in as text, not through doc(): a parsed json object keeps one entry per key, so the
  // repeated `id` would be gone before the reader could refuse it.
  for (const auto& c : cases) {
    auto r = read_snapshot_records_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // The array form nests: id, name, takenAtMs, values outside and key, typeName, value inside. The
  // time is a signed integer, so -5 is accepted.
  auto wrapped = read_snapshot_records_text(R"([["a", "n", -5, [["x", "", true]]]])");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ((*wrapped)[0].takenAtMs, -5);
}

// Follows two snapshots of one connection through their life. An unknown id is no error for get,
// rename or delete: the first two answer null and the delete changes nothing.
TEST_F(SnapshotTest, TakeListGetRenameDelete) {
  auto first = take("c", json::array(), "empty");
  EXPECT_EQ(first["valueCount"], 0);
  // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto second = take("c", json::parse(R"([["x", "Int16", 1], {"key": "y", "typeName": "Real", "value": 2.5}])"), "two");
  EXPECT_NE(first["id"], second["id"]);
  // Newest first. Both takes can fall in the same millisecond, so the later one has to come first
  // on equal times too.
  EXPECT_EQ(ids("c"), (std::vector<std::string>{second["id"], first["id"]}));
  // A list entry carries the number of values instead of the values. Both sides are dumped from
  // json objects, which sort their keys, so the order written here does not matter.
  EXPECT_EQ(
      list("c")[0].dump(),
      json({{"id", second["id"]}, {"name", "two"}, {"takenAtMs", second["takenAtMs"]}, {"valueCount", 2}}).dump());

  auto got = ok("snapshot_get", {{"connId", "c"}, {"id", second["id"]}});
  EXPECT_EQ(got["values"][1]["value"], 2.5);
  EXPECT_TRUE(ok("snapshot_get", {{"connId", "c"}, {"id", "nope"}}).is_null());
  // Ids are looked up within one connection: the same id asked for under another connection gives
  // null.
  EXPECT_TRUE(ok("snapshot_get", {{"connId", "other"}, {"id", second["id"]}}).is_null());

  EXPECT_TRUE(ok("snapshot_rename", {{"connId", "c"}, {"id", "nope"}, {"name", "z"}}).is_null());
  // An empty name is accepted as it stands. The record is also found at index 1 afterwards, so a
  // rename does not move it.
  ok("snapshot_rename", {{"connId", "c"}, {"id", first["id"]}, {"name", ""}});
  EXPECT_EQ(list("c")[1]["name"], "");
  ok("snapshot_delete", {{"connId", "c"}, {"id", "nope"}});
  ok("snapshot_delete", {{"connId", "c"}, {"id", second["id"]}});
  EXPECT_EQ(ids("c"), std::vector<std::string>{first["id"]});

  // Survives a restart of the store.
  open_store();
  EXPECT_EQ(ids("c"), std::vector<std::string>{first["id"]});

  // The reader's own message is wrapped with the argument and the command it belongs to. A key
  // that is absent altogether, as `name` below, gets a different text.
  EXPECT_EQ(error("snapshot_take", {{"connId", "c"}, {"values", json::parse(R"([["x", ""]])")}, {"name", "n"}}),
            "invalid args `values` for command `snapshot_take`: invalid length 2, expected struct SnapshotValue "
            "with 3 elements");
  EXPECT_EQ(error("snapshot_take", {{"connId", "c"}, {"values", json::array()}}),
            "invalid args `name` for command `snapshot_take`: command snapshot_take missing required key name");
}

// An import does not drop ids repeated within its own text, so a list can hold two records "d".
// Get and rename then act on the first of them, while delete removes both.
TEST_F(SnapshotTest, DuplicateIdsFromAnImport) {
  const char* two = R"([{"id": "d", "name": "first", "takenAtMs": 5, "values": []},
                        {"id": "d", "name": "second", "takenAtMs": 5, "values": []}])";
  EXPECT_EQ(ok("snapshot_import_json", {{"connId", "c"}, {"jsonStr", two}}), 2);
  EXPECT_EQ(ok("snapshot_get", {{"connId", "c"}, {"id", "d"}})["name"], "first");
  ok("snapshot_rename", {{"connId", "c"}, {"id", "d"}, {"name", "renamed"}});
  EXPECT_EQ(list("c")[0]["name"], "renamed");
  EXPECT_EQ(list("c")[1]["name"], "second");
  ok("snapshot_delete", {{"connId", "c"}, {"id", "d"}});
  EXPECT_EQ(list("c"), json::array());
}

// Rows follow the order of A and cover only keys that both sides have, so x (only in A) and z
// (only in B) give none. B holds y twice and the last one counts, hence valB 3 and not 9. The
// member order inside o makes no difference.
TEST_F(SnapshotTest, Diff) {
  auto a =
      take("c", json::parse(R"([["x", "Int", 1], ["y", "Int", 2], ["f", "Int", 1], ["o", "", {"p": 1, "q": [1]}]])"));
  auto b = take("c", json::parse(R"([["y", "Int", 9], ["y", "Int", 3], ["z", "Int", 4], ["f", "Real", 1.0],
                                     ["o", "", {"q": [1], "p": 1}]])"));
  // For f, Int 1 against Real 1.0 is a difference. The row takes its typeName from A, and
  // comparing the dumped text keeps 1 and 1.0 apart, which a comparison of json numbers would not.
  auto rows = ok("snapshot_diff", {{"connId", "c"}, {"idA", a["id"]}, {"idB", b["id"]}});
  EXPECT_EQ(rows.dump(), R"([{"key":"y","typeName":"Int","valA":2,"valB":3},)"
                         R"({"key":"f","typeName":"Int","valA":1,"valB":1.0}])");
  EXPECT_EQ(ok("snapshot_diff", {{"connId", "c"}, {"idA", a["id"]}, {"idB", a["id"]}}), json::array());
  // With both ids unknown the error names A, so A is looked up first.
  EXPECT_EQ(error("snapshot_diff", {{"connId", "c"}, {"idA", "missA"}, {"idB", "missB"}}), "snapshot missA not found");
  EXPECT_EQ(error("snapshot_diff", {{"connId", "c"}, {"idA", a["id"]}, {"idB", "missB"}}), "snapshot missB not found");
}

// An export is text holding an array, even for one record or none, so that it can be given to the
// import unchanged.
TEST_F(SnapshotTest, ExportAndImport) {
  EXPECT_EQ(ok("snapshot_export_json", {{"connId", "c"}}), "[]");
  auto old = take("c", json::parse(R"([["x", "Int", 1]])"), "old");
  auto young = take("c", json::array(), "young");
  // A null id means the same as no id: the whole list is exported.
  auto all = ok("snapshot_export_json", {{"connId", "c"}, {"id", nullptr}}).get<std::string>();
  EXPECT_EQ(json::parse(all).size(), 2u);
  // Checks the layout: indented by two spaces, with each record starting at its id.
  EXPECT_NE(all.find("\n  {\n    \"id\": "), std::string::npos) << all;
  // An unknown id exports an empty array and is not an error, unlike in snapshot_diff and
  // snapshot_apply.
  EXPECT_EQ(ok("snapshot_export_json", {{"connId", "c"}, {"id", "nope"}}), "[]");
  auto one = ok("snapshot_export_json", {{"connId", "c"}, {"id", old["id"]}}).get<std::string>();

  // Into the same connection nothing is added; into another one all of it.
  EXPECT_EQ(ok("snapshot_import_json", {{"connId", "c"}, {"jsonStr", all}}), 0);
  EXPECT_EQ(list("c").size(), 2u);
  EXPECT_EQ(ok("snapshot_import_json", {{"connId", "d"}, {"jsonStr", one}}), 1);
  // The copy keeps id, name, time and values, so the whole records compare equal across
  // connections.
  EXPECT_EQ(ok("snapshot_get", {{"connId", "d"}, {"id", old["id"]}}),
            ok("snapshot_get", {{"connId", "c"}, {"id", old["id"]}}));

  // Re-sorted newest first: older than all goes last, equal to a stored one lands before it.
  const std::int64_t t = young["takenAtMs"];
  // With young taken at t, the list must become tie, young, old, ancient: "tie" has the same time
  // as young and goes before it, and time 0 sorts behind the rest.
  auto imported = json::array({json{{"id", "ancient"}, {"name", ""}, {"takenAtMs", 0}, {"values", json::array()}},
                               json{{"id", "tie"}, {"name", ""}, {"takenAtMs", t}, {"values", json::array()}}});
  EXPECT_EQ(ok("snapshot_import_json", {{"connId", "c"}, {"jsonStr", imported.dump()}}), 2);
  auto order = ids("c");
  EXPECT_EQ(order.back(), "ancient");
  EXPECT_EQ(order[0], "tie");
  EXPECT_EQ(order[1], young["id"]);

  EXPECT_EQ(error("snapshot_import_json", {{"connId", "c"}, {"jsonStr", "{}"}}),
            "invalid JSON: invalid type: map, expected a sequence");
  // Compares only the prefix: rfind with position 0 can match nowhere but at the start. Text after
  // the array is refused, whereas the blanks around "[]" below are accepted.
  EXPECT_EQ(error("snapshot_import_json", {{"connId", "c"}, {"jsonStr", "[] x"}}).rfind("invalid JSON: ", 0), 0u);
  EXPECT_EQ(ok("snapshot_import_json", {{"connId", "e"}, {"jsonStr", " [] "}}), 0);
  // Importing an empty list still stores one: the key then holds [] and is not absent, as it is
  // after a cancelled file dialog.
  EXPECT_EQ(ctx.runtime->get("e", "snapshots"), json::array());
}

TEST_F(SnapshotTest, ImportFromAFile) {
  auto a = take("c", json::parse(R"([["x", "Int", 1]])"));
  const auto path = scratch() / "snaps.json";
  std::ofstream(path) << ok("snapshot_export_json", {{"connId", "c"}}).get<std::string>();
  const auto bad = scratch() / "bad.json";
  // The byte 0xFF cannot occur in UTF-8, so this file has to fail as text, before its JSON is
  // looked at.
  std::ofstream(bad) << "[\"\xff\"]";

  // The dialogs take these answers in order: cancelled, the good file, the bad one, one that does
  // not exist. The four import commands below must stay in the same order.
  shell.answers = {std::nullopt, std::vector<std::string>{path.string()}, std::vector<std::string>{bad.string()},
                   std::vector<std::string>{(scratch() / "missing.json").string()}};
  // Cancelling answers null instead of a count and leaves the store untouched, without even an
  // empty list.
  EXPECT_TRUE(ok("snapshot_import_json_file", {{"connId", "d"}}).is_null());
  EXPECT_FALSE(ctx.runtime->get("d", "snapshots"));
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].title, "Import snapshots");
  EXPECT_EQ(shell.dialogs[0].filters[0].name, "JSON");
  EXPECT_EQ(shell.dialogs[0].filters[0].extensions, std::vector<std::string>{"json"});
  EXPECT_EQ(ok("snapshot_import_json_file", {{"connId", "d"}}), 1);
  EXPECT_EQ(error("snapshot_import_json_file", {{"connId", "d"}}), "stream did not contain valid UTF-8");
  EXPECT_EQ(error("snapshot_import_json_file", {{"connId", "d"}}), "No such file or directory (os error 2)");
  // Still the one record from the good file: neither failed import changed the list.
  EXPECT_EQ(list("d").size(), 1u);
}

TEST_F(SnapshotTest, ApplyQueuesTheValuesInOrder) {
  auto s = take("c", json::parse(R"([["b", "Int", 2], ["a", "", null], ["c", "Str", "x"]])"));
  // A write queued beforehand shows that applying appends: "user" stays in front and the three
  // values follow in snapshot order, giving four. The typeName is not part of a queued write, and
  // a null value is queued like the others.
  ctx.state->live.pending_writes.set({{"user", 1}});
  EXPECT_TRUE(ok("snapshot_apply", {{"connId", "c"}, {"id", s["id"]}}).is_null());
  auto queued = ctx.state->live.pending_writes.get();
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[1], (PendingWrite{"b", 2}));
  EXPECT_EQ(queued[2], (PendingWrite{"a", nullptr}));
  EXPECT_EQ(queued[3], (PendingWrite{"c", "x"}));
  // An id that belongs to another connection is an error here, where snapshot_get would answer
  // null.
  EXPECT_EQ(error("snapshot_apply", {{"connId", "other"}, {"id", s["id"]}}),
            fmt::format("snapshot {} not found", s["id"].get<std::string>()));
}

// A stored list that cannot be read shows as empty, but is never saved over;
// the other key of the same namespace is saved as usual.
TEST_F(SnapshotTest, UnreadableStoredListIsKept) {
  // The first record is sound and the second lacks fields and has a number as id. One bad record
  // makes the whole list unreadable, so not even "a" can be fetched below.
  ASSERT_TRUE(ctx.runtime->set("c", "snapshots", json::parse(R"([{"id": "a", "name": "", "takenAtMs": 1,
                                                                   "values": []}, {"id": 5}])")));
  const auto stored = ctx.runtime->get("c", "snapshots");
  EXPECT_EQ(list("c"), json::array());
  EXPECT_TRUE(ok("snapshot_get", {{"connId", "c"}, {"id", "a"}}).is_null());
  const std::string refused = "stored snapshots of c cannot be read and are kept unchanged";
  EXPECT_EQ(error("snapshot_take", {{"connId", "c"}, {"values", json::array()}, {"name", "n"}}), refused);
  EXPECT_EQ(error("snapshot_delete", {{"connId", "c"}, {"id", "a"}}), refused);
  // Even an import that would add nothing is refused, since saving its result would replace the
  // stored value with an empty list.
  EXPECT_EQ(error("snapshot_import_json", {{"connId", "c"}, {"jsonStr", "[]"}}), refused);
  EXPECT_EQ(ctx.runtime->get("c", "snapshots"), stored);
  ok("replay_save", {{"connId", "c"}, {"name", "r"}, {"items", json::array()}});
  EXPECT_EQ(ok("replay_list", {{"connId", "c"}}).size(), 1u);

  // A value that is no array at all counts as unreadable too and lists as empty.
  ASSERT_TRUE(ctx.runtime->set("c", "snapshots", json::object()));
  EXPECT_EQ(list("c"), json::array());
  // Once the value reads again, changes are saved.
  ASSERT_TRUE(ctx.runtime->set("c", "snapshots", json::array()));
  take("c", json::array());
  EXPECT_EQ(list("c").size(), 1u);
}

// Records stored in another form than the list writes (array form, unlisted
// keys) read as usual, and a change writes them in the list's own form, as a
// rewrite of every record would.
TEST_F(SnapshotTest, StoredRecordsInAnotherFormAreWrittenInTheListsForm) {
  // "a" is in array form throughout. "b" has the unlisted keys "note" in the record and "z" in a
  // value, both of which must be gone after the next change.
  ASSERT_TRUE(ctx.runtime->set("c", "snapshots", json::parse(R"([["a", "arr", 5, [["x", "Int", 1]]],
      {"id": "b", "name": "extra", "takenAtMs": 4, "values": [{"key": "y", "typeName": "", "value": [1], "z": 0}],
       "note": "dropped"}])")));
  EXPECT_EQ(ok("snapshot_get", {{"connId", "c"}, {"id", "a"}})["values"][0]["key"], "x");
  // Taking a new snapshot is the change that rewrites the list, including the two records it does
  // not touch itself.
  auto taken = take("c", json::parse(R"([{"key": "k", "typeName": "Real", "value": 2.5}])"), "new");
  const json a = json::parse(R"({"id": "a", "name": "arr", "takenAtMs": 5,
                                 "values": [{"key": "x", "typeName": "Int", "value": 1}]})");
  const json b = json::parse(R"({"id": "b", "name": "extra", "takenAtMs": 4,
                                 "values": [{"key": "y", "typeName": "", "value": [1]}]})");
  // Read straight from the store, because an answer from a command would show the list's own form
  // whether or not the rewrite had happened.
  const json stored = *ctx.runtime->get("c", "snapshots");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["id"], taken["id"]);
  EXPECT_EQ(stored[0]["values"], json::parse(R"([{"key": "k", "typeName": "Real", "value": 2.5}])"));
  EXPECT_EQ(stored[1], a);
  EXPECT_EQ(stored[2], b);
  // And so after a restart, from the file.
  open_store();
  EXPECT_EQ(*ctx.runtime->get("c", "snapshots"), stored);
  ok("snapshot_rename", {{"connId", "c"}, {"id", "b"}, {"name", "renamed"}});
  EXPECT_EQ(list("c")[2]["name"], "renamed");
  // Renaming "b" after the restart leaves "a" as it was.
  EXPECT_EQ(ok("snapshot_get", {{"connId", "c"}, {"id", "a"}}), a);
}

// Inline and task commands change the same list from several threads: each
// change is kept.
TEST_F(SnapshotTest, ConcurrentChangesAreNotLost) {
  // Both are constexpr because the braces in the last line refuse an int that is not a constant
  // where a size_t is wanted.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The id "thread-index" is different for each change, so the import has none to skip as
        // already stored. Times repeat across threads, which must not cost a record either.
        SnapshotRecord r{fmt::format("{}-{}", t, i), "", i, {}};
        if (t % 2 == 0) {
          // Even threads add and odd ones import, so both ways of changing the list meet. A failed
          // ASSERT returns from this lambda only: that thread ends early and the join below still
          // works.
          ASSERT_TRUE(add_snapshot(*ctx.runtime, "c", std::move(r)));
        } else {
          ASSERT_TRUE(merge_imported_snapshots(*ctx.runtime, "c", {std::move(r)}));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads with 25 changes each must leave 100 records. If two changes read the same old list
  // and both saved, one would be lost and the count would fall short.
  EXPECT_EQ(load_snapshots(*ctx.runtime, "c").records.size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace korvidane::host
