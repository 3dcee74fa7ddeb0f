/*
 * Checks a cache that keeps the latest value of each registered name and hands the values out in
 * order of registration. Names are registered first, set() then replaces values, and snapshot()
 * gives the whole list, with null for a name that has had no value.
 */
#include <gtest/gtest.h>

#include "core/event_cache.hpp"

namespace korvidane::core {
namespace {

JsonValue snap(const EventCache& cache) {
  JsonValue out = JsonValue::array();
  for (const auto& v : cache.snapshot()) {
    EXPECT_TRUE(v.ok);
    out.push_back(JsonValue::array({*v.name, v.value}));
  }
  return out;
}

TEST(EventCache, RegistersOnceAndIgnoresStrangers) {
  EventCache cache;
  EXPECT_EQ(snap(cache), JsonValue::array());
  cache.register_name("b");
  cache.register_name("a");
  cache.register_name("b");
  EXPECT_EQ(snap(cache), JsonValue::parse(R"([["b", null], ["a", null]])"));
  cache.set("zzz", 5);
  cache.set("a", "x");
  EXPECT_EQ(snap(cache), JsonValue::parse(R"([["b", null], ["a", "x"]])"));
}

TEST(EventCache, IntegersAndRealsAreDifferentValues) {
  EventCache cache;
  cache.register_name("v");
  cache.set("v", 1.0);
  // A comparison by numeric value alone would take 1 for 1.0 and keep the old real.
  cache.set("v", 1);
  auto v = cache.snapshot()[0].value;
  EXPECT_TRUE(v.is_number_integer()) << "1 replaces 1.0";
  cache.set("v", 1.0);
  EXPECT_TRUE(cache.snapshot()[0].value.is_number_float());

  struct Case {
    JsonValue a, b;
    bool equal;
  };
  // -1 and 18446744073709551615 share one 64-bit pattern, so that pair catches a comparison of
  // bits alone; 1 and 1u are the same integer and count as identical.
  for (const Case& c : {Case{1, 1u, true}, Case{-1, 18446744073709551615u, false}, Case{1, 1.0, false},
                        Case{JsonValue::parse("[1, {\"k\": 2}]"), JsonValue::parse("[1, {\"k\": 2}]"), true},
                        Case{JsonValue::parse("[1, {\"k\": 2}]"), JsonValue::parse("[1, {\"k\": 2.0}]"), false},
                        Case{JsonValue::parse("{\"a\": 1}"), JsonValue::parse("{\"b\": 1}"), false},
                        Case{"1", 1, false}, Case{nullptr, nullptr, true}}) {
    EXPECT_EQ(json_identical(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
  }
}

}  // namespace
}  // namespace korvidane::core
