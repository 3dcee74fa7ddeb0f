// Replays golden.jsonl, written by oracle.py (a python3 model of every
// decoder): random byte strings and value texts in both directions for all 45
// decoders, plus the table of documented edge cases.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "core/decoder.hpp"

namespace korvidane::core {
namespace {

// Decodes two digits at a time, so "1aff" gives {0x1a, 0xff} and an empty text gives no bytes. The
// bound i + 1 < size keeps substr on whole pairs, which means a leftover odd digit is dropped. A
// pair that does not start with a hex digit makes stoul throw, which fails the test.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes lowercase digits, high nibble first. The encode cases compare this text directly with the
// expected text, so the table has to use lowercase too.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// The key present in the object names the kind, and anything without one of the first five keys is
// read as Bytes. A Float travels as the hex text of its 64-bit pattern, so "3ff0000000000000"
// becomes 1.0, and NaN, infinities and -0.0 survive a format that has no numbers for them.
DecodedValue value_from_case(const JsonValue& v) {
  if (v.contains("Bool")) return DecodedValue::make_bool(v["Bool"].get<bool>());
  if (v.contains("Int")) return DecodedValue::make_int(v["Int"].get<std::int64_t>());
  if (v.contains("UInt")) return DecodedValue::make_uint(v["UInt"].get<std::uint64_t>());
  if (v.contains("Float"))
    return DecodedValue::make_float(std::bit_cast<double>(std::stoull(v["Float"].get<std::string>(), nullptr, 16)));
  if (v.contains("Str")) return DecodedValue::make_str(v["Str"].get<std::string>());
  return DecodedValue::make_bytes(from_hex(v["Bytes"].get<std::string>()));
}

std::string describe(const DecodedValue& v) {
  switch (v.kind()) {
    case DecodedValue::Kind::Bool: return *v.if_bool() ? "Bool true" : "Bool false";
    case DecodedValue::Kind::Int: return "Int " + std::to_string(*v.if_int());
    case DecodedValue::Kind::UInt: return "UInt " + std::to_string(*v.if_uint());
    case DecodedValue::Kind::Float: {
      char buf[64];
      // The bit pattern is printed beside the number because NaNs with different payloads can look
      // alike in decimal. The longest text is about 50 characters, which fits the buffer.
      std::snprintf(buf, sizeof buf, "Float %.17g (%016llx)", *v.if_float(),
                    static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(*v.if_float())));
      return buf;
    }
    case DecodedValue::Kind::Str: return "Str \"" + *v.if_str() + "\"";
    case DecodedValue::Kind::Bytes: return "Bytes " + to_hex(*v.if_bytes());
  }
  return "?";
}

bool same_value(const DecodedValue& a, const DecodedValue& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == DecodedValue::Kind::Float) {
    const double x = *a.if_float(), y = *b.if_float();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  }
  return a == b;
}

// A file that cannot be opened yields an empty list rather than an error; the size check at the
// start of the test turns that into a failure.
std::vector<JsonValue> load_cases() {
  const char* root = std::getenv("KV_SOURCE_DIR");
  const std::string path = std::string(root ? root : ".") + "/core/tests/decoders/golden.jsonl";
  std::ifstream in(path);
  std::vector<JsonValue> cases;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) cases.push_back(JsonValue::parse(line));
  return cases;
}

TEST(GoldenTable, EveryDecoderMatchesTheOracleInBothDirections) {
  const auto cases = load_cases();
  ASSERT_GT(cases.size(), 1000u) << "golden.jsonl missing or truncated";
  std::map<std::string, int> decode_cases, encode_cases;
  int failures = 0;
  for (const auto& c : cases) {
    const auto id = c["decoder"].get<std::string>();
    const MemDecoder* decoder = decoder_by_id_cached(id);
    ASSERT_NE(decoder, nullptr) << id;
    std::string problem;
    if (c["op"] == "decode") {
      ++decode_cases[id];
      const auto bytes = from_hex(c["bytes"].get<std::string>());
      const auto got = decoder->decode(bytes);
      // A null expectation means the decoder has to refuse the bytes, so any value at all is a
      // mismatch.
      if (c["expect"].is_null()) {
        if (got) problem = "decode " + c["bytes"].get<std::string>() + ": want none, got " + describe(*got);
      } else {
        const auto want = value_from_case(c["expect"]);
        if (!got)
          problem = "decode " + c["bytes"].get<std::string>() + ": want " + describe(want) + ", got none";
        else if (!same_value(*got, want))
          problem = "decode " + c["bytes"].get<std::string>() + ": want " + describe(want) + ", got " + describe(*got);
      }
    } else {
      ++encode_cases[id];
      const auto value = value_from_case(c["value"]);
      const auto got = decoder->encode(value);
      // "none" cannot be mistaken for encoded bytes, since it holds letters that are no hex
      // digits. An empty encoding stays distinct from a refusal as well.
      const std::string want = c["expect"].is_null() ? "none" : c["expect"].get<std::string>();
      const std::string have = got ? to_hex(*got) : "none";
      if (want != have) problem = "encode " + describe(value) + ": want " + want + ", got " + have;
    }
    // The counter goes up for each mismatch, but only the first 60 are printed.
    if (!problem.empty() && ++failures <= 60) ADD_FAILURE() << id << ": " << problem;
  }
  EXPECT_EQ(failures, 0);
  // Every decoder of the registry is covered in both directions.
  for (const auto& decoder : registry()) {
    // operator[] yields 0 for a decoder without cases, so one that is registered but absent from
    // the table fails here.
    EXPECT_GE(decode_cases[std::string(decoder->id())], 40) << decoder->id();
    EXPECT_GE(encode_cases[std::string(decoder->id())], 60) << decoder->id();
  }
}

}  // namespace
}  // namespace korvidane::core
