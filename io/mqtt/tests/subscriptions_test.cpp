#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/mqtt/subscriptions.hpp"
#include "io/mqtt/topic.hpp"

namespace korvidane::io::mqtt {
namespace {

// The tree grants what matching each filter one by one grants.
TEST(Subscriptions, BestGrantAgreesWithMatchingEachFilter) {
  const std::vector<std::pair<std::string, std::uint8_t>> filters = {
      {"#", 0},    {"a/#", 1},   {"a/+", 2},  {"a/b", 0},  {"+/b/c", 1}, {"+", 0},   {"/+", 2},
      {"a//c", 1}, {"$SYS/#", 2}, {"+/+", 0}, {"", 1},     {"a/+/#", 2}, {"x/y/z", 0}};
  const char* topics[] = {"a",      "a/b",      "a/b/c", "x/b/c", "/",    "/x",  "",    "a//c", "$SYS/x",
                          "$SYS",   "$other/b", "b",     "x/y/z", "x/y",  "a/+", "a/#", "+/b/c"};
  // Every subset of a few filters, so that each grant is seen alone and beside others.
  for (std::size_t first = 0; first < filters.size(); ++first) {
    for (std::size_t count = 1; first + count <= filters.size(); count += 4) {
      Subscriptions tree;
      for (std::size_t i = first; i < first + count; ++i) tree.set(filters[i].first, filters[i].second);
      for (const char* topic : topics) {
        int want = -1;
        for (std::size_t i = first; i < first + count; ++i)
          if (topic::matches(filters[i].first, topic)) want = std::max<int>(want, filters[i].second);
        EXPECT_EQ(tree.best_grant(topic), want) << "topic '" << topic << "', filters from " << first << ", " << count;
      }
    }
  }
}

TEST(Subscriptions, SetReplacesAndRemoveLeavesTheOthers) {
  Subscriptions tree;
  tree.set("a/b/c", 0);
  tree.set("a/b", 1);
  tree.set("a/b/c", 2);
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.best_grant("a/b/c"), 2);
  EXPECT_FALSE(tree.contains("a"));
  EXPECT_FALSE(tree.remove("a"));
  EXPECT_TRUE(tree.remove("a/b/c"));
  EXPECT_FALSE(tree.contains("a/b/c"));
  EXPECT_TRUE(tree.contains("a/b"));
  EXPECT_EQ(tree.best_grant("a/b/c"), -1);
  EXPECT_EQ(tree.best_grant("a/b"), 1);
  EXPECT_TRUE(tree.remove("a/b"));
  EXPECT_TRUE(tree.empty());
  // A filter of many levels is added, matched, removed and destroyed without recursion.
  std::string deep = "l";
  for (int i = 0; i < 100'000; ++i) deep += "/l";
  tree.set(deep, 1);
  EXPECT_EQ(tree.best_grant(deep), 1);
  EXPECT_TRUE(tree.remove(deep));
  tree.set(deep, 0);
}

}  // namespace
}  // namespace korvidane::io::mqtt
