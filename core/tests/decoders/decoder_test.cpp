/*
 * Checks the decoder registry, the encoders, the JSON conversions and the text form of floats
 * against fixed tables, and against random input from generators with fixed seeds, so that a
 * failure repeats on the next run. The global allocation functions are replaced for the whole
 * program and feed one counter. Only the allocation test reads it, as a difference between two
 * moments, so whatever was allocated earlier does not matter. ASSERT guards the steps whose result
 * is dereferenced or used as an index right after, and EXPECT lets the remaining table rows still
 * report.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>

#include <nlohmann/json.hpp>

#include "core/decoder.hpp"
#include "core/decoder_rules.hpp"

// Counts every heap allocation of this test program, to prove that the
// lookups and the numeric decode path allocate nothing.
namespace {
// Initialised at compile time, so allocations made by the constructors of other globals before
// main are already counted correctly.
std::atomic<long> g_allocations{0};
}  // namespace

// The replacements pair malloc with free; g++ cannot see that across them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // must give a non-null pointer even for size 0. Hence the request for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Goes through the scalar form, so an array allocation is counted too, and exactly once.
void* operator new[](std::size_t size) { return ::operator new(size); }
// Every form of delete below has to end in free, because the memory came from malloc. The sized
// forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace korvidane::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Registry, ListsTheFortyFiveDecodersInOrderWithTheirSizes) {
  struct Entry {
    std::string_view id;
    std::uint32_t bits;
  };
  // Position matters as well as content: a decoder inserted in the middle shifts each later row
  // and fails the test. Text and VLQ forms are among those expected to report 0 bits.
  static constexpr Entry kExpected[] = {
      {"Bool", 1},
      {"Int8", 8},
      {"UInt8", 8},
      {"Half LittleEndian", 16},
      {"Half BigEndian", 16},
      {"Int16 LittleEndian", 16},
      {"Int16 BigEndian", 16},
      {"UInt16 LittleEndian", 16},
      {"UInt16 BigEndian", 16},
      {"Single LittleEndian", 32},
      {"Single BigEndian", 32},
      {"Int32 LittleEndian", 32},
      {"Int32 BigEndian", 32},
      {"UInt32 LittleEndian", 32},
      {"UInt32 BigEndian", 32},
      {"Q15.16 LittleEndian", 32},
      {"Q15.16 BigEndian", 32},
      {"UNIX Timestamp LittleEndian", 32},
      {"UNIX Timestamp BigEndian", 32},
      {"IP4", 32},
      {"BCD 8", 8},
      {"BCD 16", 16},
      {"BCD 32", 32},
      {"Double LittleEndian", 64},
      {"Double BigEndian", 64},
      {"Int64 LittleEndian", 64},
      {"Int64 BigEndian", 64},
      {"UInt64 LittleEndian", 64},
      {"UInt64 BigEndian", 64},
      {"MAC", 48},
      {"BCD 64", 64},
      {"Int128 LittleEndian", 128},
      {"Int128 BigEndian", 128},
      {"UInt128 LittleEndian", 128},
      {"UInt128 BigEndian", 128},
      {"GUID", 128},
      {"BCD 128", 128},
      {"UTF-8", 0},
      {"UTF-16 LittleEndian (Win)", 0},
      {"Logix STRING", 0},
      {"VLQ", 0},
      {"VLQ Siemens UInt64", 0},
      {"DEC", 0},
      {"HEX", 0},
      {"Decimal", 128},
  };
  const auto& list = registry();
  // Must stop the test on a mismatch, since the loop below uses the registry's size to index
  // kExpected.
  ASSERT_EQ(list.size(), std::size(kExpected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]->id(), kExpected[i].id) << "position " << i;
    EXPECT_EQ(list[i]->size_in_bits(), kExpected[i].bits) << kExpected[i].id;
  }
  // The registry is one shared list; default_decoders makes separate ones.
  EXPECT_EQ(&registry(), &list);
  EXPECT_EQ(decoder_by_id_cached("GUID"), decoder_by_id_cached("GUID"));
  const auto own = default_decoders();
  ASSERT_EQ(own.size(), list.size());
  EXPECT_NE(own[0].get(), list[0].get());
  // Index 44 is the last of 45, so the separately built list keeps the registry's order to its
  // end.
  EXPECT_EQ(own[44]->id(), "Decimal");
}

TEST(Registry, ResolvesAliasesByByteOrder) {
  struct Case {
    std::string_view name;
    Endian endian;
    const char* resolved;  // nullptr: no decoder
  };
  // A plain alias such as "int" follows the endian argument, while a name that spells out its byte
  // order ignores it: "Int32LittleEndian" asked for with Big still gives the little-endian
  // decoder. Matching is case-sensitive ("INT" fails), and the joined spelling is not accepted for
  // every type: "Int32LittleEndian" resolves but "Int64LittleEndian" does not.
  const Case cases[] = {
      {"int", Endian::Little, "Int32 LittleEndian"},
      {"int", Endian::Big, "Int32 BigEndian"},
      {"Int32LittleEndian", Endian::Big, "Int32 LittleEndian"},
      {"UInt16BigEndian", Endian::Little, "UInt16 BigEndian"},
      {"char", Endian::Big, "UInt16 BigEndian"},
      {"ushort", Endian::Big, "UInt16 BigEndian"},
      {"ulong", Endian::Little, "UInt64 LittleEndian"},
      {"float", Endian::Big, "Single BigEndian"},
      {"double", Endian::Little, "Double LittleEndian"},
      {"string", Endian::Big, "UTF-8"},
      {"decimal", Endian::Little, "Decimal"},
      {"sbyte", Endian::Little, "Int8"},
      {"bool", Endian::Big, "Bool"},
      {"Int16 BigEndian", Endian::Little, "Int16 BigEndian"},
      {"Int32", Endian::Little, nullptr},
      {"INT", Endian::Little, nullptr},
      {"Int64LittleEndian", Endian::Little, nullptr},
      {"SingleBigEndian", Endian::Big, nullptr},
      {"", Endian::Little, nullptr},
  };
  for (const auto& c : cases) {
    const MemDecoder* d = decoder_by_id_cached_endian(c.name, c.endian);
    if (c.resolved == nullptr) {
      EXPECT_EQ(d, nullptr) << c.name;
      // Compares addresses, not text: an unresolved name must come back as a view of the caller's
      // own characters, not of a copy.
      EXPECT_EQ(resolve_id_endian(c.name, c.endian).data(), c.name.data()) << c.name;
    } else {
      ASSERT_NE(d, nullptr) << c.name;
      EXPECT_EQ(d->id(), c.resolved) << c.name;
    }
  }
  // Without an endian argument the alias falls to little-endian.
  EXPECT_EQ(decoder_by_id_cached("double")->id(), "Double LittleEndian");
}

TEST(Registry, LookupAndNumericDecodingAllocateNothing) {
  // Sixteen bytes are enough for the widest fixed size in the registry, 128 bits.
  const std::array<std::uint8_t, 16> bytes{0xFF, 0xFE, 0x3C, 0x00, 0x80, 0x01, 0x02, 0x7F,
                                           0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  registry();  // built once, outside the measured part
  std::vector<const MemDecoder*> numeric;
  for (const auto& d : registry()) {
    const auto v = d->decode(bytes);
    // Picks decoders by the kind of value they yield for these bytes, so those giving text or
    // nothing drop out. The vector may grow here because measuring has not begun.
    if (v && (v->if_bool() || v->if_int() || v->if_uint() || v->if_float())) numeric.push_back(d.get());
  }
  // The sum is 1 Bool, 14 integers (2 of 8 bits and 4 each of 16, 32 and 64), 6 floats (Half,
  // Single and Double in both byte orders) and 2 Q15.16. A new numeric decoder changes this
  // number.
  ASSERT_EQ(numeric.size(), 23u);  // Bool, the 8- to 64-bit integers, floats, Q15.16

  // Proves that the replaced operator new is really in use. Otherwise the difference of 0 expected
  // below would hold even if decoding allocated.
  const long probe = g_allocations.load();
  const auto heap = std::make_unique<std::string>(100, 'x');
  ASSERT_GT(g_allocations.load(), probe) << "allocation counter not in use";

  const long before = g_allocations.load();
  double sink = 0;
  // Reused for all decoders, so numbers are written over a value of the same kind and of another
  // kind. Neither may allocate.
  JsonValue out;
  for (const MemDecoder* d : numeric) {
    const auto v = d->decode(bytes);
    sink += v->if_float() ? *v->if_float() : 1.0;
    sink += d->decode_json(bytes, out) ? 1.0 : 0.0;
  }
  // Mixes aliases, exact ids and a name that resolves to nothing, so a failed lookup must be free
  // of allocations as well.
  for (std::string_view name : {"int", "ulong", "Double BigEndian", "VLQ", "Int64LittleEndian"})
    sink += decoder_by_id_cached_endian(name, Endian::Big) != nullptr;
  EXPECT_EQ(g_allocations.load() - before, 0);
  // Uses the sum so that the measured work has a visible result. The sum may turn into NaN, as FF
  // FE read as a little-endian half is 0xFEFF, a NaN, but NaN also compares unequal to 0.
  EXPECT_NE(sink, 0);
}

// Every decoder writes into a JSON value what decode and decoded_to_json give,
// whatever kind the value held before (a number is stored in place only over
// its own kind), and leaves it untouched where decode gives nothing.
TEST(Registry, DecodeJsonIsDecodeThenJsonOverAnyHeldValue) {
  std::mt19937 rng(7);
  // Besides empty, short and uniform input, these are the edge patterns of floats: 7C00 and FC00
  // are the big-endian half infinities, 7F800001 is a single NaN, and the last two are infinity as
  // a little-endian single and a big-endian double.
  std::vector<Bytes> inputs = {{}, {0x01}, Bytes(16, 0x00), Bytes(16, 0xFF), {0x7C, 0x00}, {0xFC, 0x00},
                               {0x7F, 0x80, 0x00, 0x01}, {0x00, 0x00, 0x80, 0x7F}, {0x7F, 0xF0, 0, 0, 0, 0, 0, 0}};
  for (int i = 0; i < 40; ++i) {
    // Lengths run from 1 to 16, so wide decoders also meet input that is too short for them.
    Bytes b(1 + rng() % 16);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    inputs.push_back(std::move(b));
  }
  const std::vector<JsonValue> held = {JsonValue(nullptr), JsonValue(std::int64_t{-5}), JsonValue(std::uint64_t{5}),
                                       JsonValue(0.5), JsonValue(true), JsonValue("text"), JsonValue::array({1})};
  for (const auto& d : registry()) {
    for (const Bytes& in : inputs) {
      const auto decoded = d->decode(in);
      for (const JsonValue& start : held) {
        // A fresh copy for each run, because decode_json overwrites it and the next run needs the
        // original kind.
        JsonValue out = start;
        ASSERT_EQ(d->decode_json(in, out), decoded.has_value()) << d->id();
        const JsonValue want = decoded ? decoded_to_json(*decoded) : start;
        // The type is compared apart from the text because different kinds can print alike: signed
        // 5 and unsigned 5 both give "5", and a NaN float prints as null.
        EXPECT_EQ(out.type(), want.type()) << d->id() << " over " << start.dump();
        EXPECT_EQ(out.dump(), want.dump()) << d->id() << " over " << start.dump();
      }
    }
  }
}

TEST(Encoders, RefuseTheVariantsTheyDoNotTake) {
  const DecodedValue bytes = DecodedValue::make_bytes({1, 2});
  for (const auto& d : registry()) EXPECT_FALSE(d->encode(bytes)) << d->id();

  const auto* decimal = decoder_by_id_cached("Decimal");
  for (const auto& v : {DecodedValue::make_bool(true), DecodedValue::make_int(1), DecodedValue::make_float(1.0),
                        DecodedValue::make_str("1")})
    EXPECT_FALSE(decimal->encode(v));

  for (std::string_view id : {"Q15.16 LittleEndian", "Q15.16 BigEndian", "Int128 LittleEndian", "Int128 BigEndian",
                              "UInt128 LittleEndian", "UInt128 BigEndian"})
    EXPECT_FALSE(decoder_by_id_cached(id)->encode(DecodedValue::make_bool(true))) << id;
}

TEST(Json, WriteValueConversions) {
  using nlohmann::json;
  struct Case {
    const char* text;
    DecodedValue want;
  };
  // Whole numbers take the first kind that fits: signed up to 9223372036854775807, then unsigned
  // up to 18446744073709551615, then float, which holds 2^64 exactly. A fraction or exponent in
  // the text makes a float even when the value is whole, as with 5.0 and 1e2.
  const Case ok[] = {
      {"5", DecodedValue::make_int(5)},
      {"-5", DecodedValue::make_int(-5)},
      {"5.0", DecodedValue::make_float(5.0)},
      {"1e2", DecodedValue::make_float(100.0)},
      {"\"5\"", DecodedValue::make_str("5")},
      {"true", DecodedValue::make_bool(true)},
      {"9223372036854775807", DecodedValue::make_int(INT64_MAX)},
      {"18446744073709551615", DecodedValue::make_uint(UINT64_MAX)},
      {"18446744073709551616", DecodedValue::make_float(18446744073709551616.0)},
  };
  for (const auto& c : ok) {
    const auto got = json_to_decoded(json::parse(c.text));
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Arrays are refused here although decoded_from_json accepts them as bytes. The message quotes
  // the value compactly with short exponents, 1e20 and 1e-7, where nlohmann's own dump writes
  // 1e+20 and 1e-07.
  for (const auto& [text, message] :
       {std::pair{"null", "cannot write value null"}, std::pair{"[1, 2]", "cannot write value [1,2]"},
        std::pair{"{\"a\": 1}", "cannot write value {\"a\":1}"},
        std::pair{"[1e20, 5.0, 1e-7, \"\\u001f\"]", "cannot write value [1e20,5.0,1e-7,\"\\u001f\"]"}}) {
    const auto got = json_to_decoded(json::parse(text));
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), message);
  }
  // The largest unsigned value reaches every encoder intact.
  const auto max = *json_to_decoded(json::parse("18446744073709551615"));
  EXPECT_EQ(*decoder_by_id_cached("UInt64 BigEndian")->encode(max), Bytes(8, 0xFF));
  // The signed encoder keeps the bit pattern instead of refusing the value, so these bytes read
  // back as -1.
  EXPECT_EQ(*decoder_by_id_cached("Int64 BigEndian")->encode(max), Bytes(8, 0xFF));
  const auto as_double =
      decoder_by_id_cached("Double BigEndian")->decode(*decoder_by_id_cached("Double BigEndian")->encode(max));
  // A double has 53 significant bits, so 2^64 - 1 rounds up to 2^64.
  EXPECT_EQ(*as_double->if_float(), 18446744073709551616.0);
}

TEST(Json, UntaggedFormBothWays) {
  using nlohmann::json;
  // JSON has no NaN or infinity, so the conversion is one-way for them: null is refused when read
  // back, as the table below shows.
  EXPECT_EQ(decoded_to_json(DecodedValue::make_float(NAN)).dump(), "null");
  EXPECT_EQ(decoded_to_json(DecodedValue::make_float(-INFINITY)).dump(), "null");
  EXPECT_EQ(decoded_to_json(DecodedValue::make_int(-1)).dump(), "-1");
  EXPECT_EQ(decoded_to_json(DecodedValue::make_bytes({1, 2})).dump(), "[1,2]");
  EXPECT_EQ(decoded_to_json(DecodedValue::make_str("a\"b")).dump(), "\"a\\\"b\"");
  // The float kind must survive, or 5.0 would read back as the integer 5.
  EXPECT_TRUE(decoded_to_json(DecodedValue::make_float(5.0)).is_number_float());

  // An unsigned 64-bit value decodes and travels as the unsigned number.
  const auto v = decoder_by_id_cached("ulong")->decode(Bytes(8, 0xFF));
  EXPECT_EQ(decoded_to_json(*v).dump(), "18446744073709551615");

  struct Case {
    const char* text;
    std::optional<DecodedValue> want;
  };
  // An array becomes bytes only if each element is an integer from 0 to 255. One bad element, such
  // as 256, -1 or 1.0, rejects the whole array, while an empty array is an empty byte string.
  const Case cases[] = {
      {"false", DecodedValue::make_bool(false)},
      {"-7", DecodedValue::make_int(-7)},
      {"7", DecodedValue::make_int(7)},
      {"18446744073709551615", DecodedValue::make_uint(UINT64_MAX)},
      {"2.5", DecodedValue::make_float(2.5)},
      {"\"x\"", DecodedValue::make_str("x")},
      {"[0, 255]", DecodedValue::make_bytes({0, 255})},
      {"[]", DecodedValue::make_bytes({})},
      {"[1, 256]", std::nullopt},
      {"[1, -1]", std::nullopt},
      {"[1.0]", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decoded_from_json(json::parse(c.text));
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), "data did not match any variant of untagged enum DecodedValue");
    }
  }
}

TEST(FloatText, DisplayFormHasNoExponentAndReadsBack) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},
      {5.0, "5"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {123456.789, "123456.789"},
      {NAN, "NaN"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_display_text(value), text);
  // The smallest positive double has its only digit at the 324th decimal place, after 323 zeros.
  EXPECT_EQ(float_display_text(5e-324), "0." + std::string(323, '0') + "5");
  // 17 significant digits and 292 zeros make 309 digits, the length of a number of size 10^308.
  EXPECT_EQ(float_display_text(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));

  // Every display text reads back to the same bits, for any double.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns, unlike random values from a range, spread over all exponents, tiny and
    // huge alike.
    const double x = std::bit_cast<double>(rng());
    // "NaN" as text carries neither sign nor payload, so the original bits could not be restored.
    if (std::isnan(x)) continue;
    const auto back = parse_float_text(float_display_text(x));
    ASSERT_TRUE(back) << float_display_text(x);
    // Comparing bits also catches a lost sign of zero, which == on doubles would accept.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(x)) << float_display_text(x);
  }
}

}  // namespace
}  // namespace korvidane::core
