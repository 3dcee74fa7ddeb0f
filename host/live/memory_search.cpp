/*
 * Finds the places in memory areas where a typed text could be stored. The trimmed query is read
 * as a string and, where it parses, as a number or boolean; each registered decoder encodes these
 * readings into byte patterns, and each block is scanned for them. A match lies wholly within one
 * block, and the hits come back ordered by offset, then decoder.
 */
#include "host/live/memory_search.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/decoded_value.hpp"
#include "core/decoder.hpp"
#include "core/decoder_rules.hpp"

namespace korvidane::host {

namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t white_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // substr stops at the end of `s`, so a text shorter than the sequence just compares unequal.
  auto starts = [&](const char* seq) { return s.substr(0, std::strlen(seq)) == seq; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    const auto d = static_cast<unsigned char>(s[2]);
    if (d >= 0x80 && d <= 0x8A) return 3;  // U+2000 to U+200A
  }
  return 0;
}

// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t white_suffix(std::string_view s) {
  // The tail must be one white-space character and nothing more. For the bytes C2 A0 at the end, n
  // = 1 sees a lone A0 and fails, then n = 2 matches.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    if (white_prefix(tail) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = white_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = white_suffix(s)) s.remove_suffix(n);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `decoder` is only a view of the id; a hit makes its own copy.
struct Pattern {
  std::string_view decoder;
  std::vector<std::uint8_t> bytes;
};

}  // namespace

core::OrderedJson to_ordered_json(const MemoryHit& hit) {
  core::OrderedJson out = core::OrderedJson::object();
  out["key"] = hit.key;
  out["offset"] = hit.offset;
  out["decoderId"] = hit.decoder;
  out["length"] = hit.length;
  return out;
}

std::vector<MemoryHit> search_memory(const std::vector<core::MemoryArea>& areas, std::string_view query) {
  const std::string_view q = trim(query);
  if (q.empty()) return {};

  // One query can give several candidates: "TRUE" stays a string in its own case and also becomes
  // the boolean true.
  std::vector<core::DecodedValue> candidates;
  candidates.push_back(core::DecodedValue::make_str(std::string(q)));
  if (auto i = core::parse_int_text(q, INT64_MIN, INT64_MAX)) candidates.push_back(core::DecodedValue::make_int(*i));
  if (auto f = core::parse_float_text(q)) candidates.push_back(core::DecodedValue::make_float(*f));
  const std::string lower = ascii_lower(q);
  if (lower == "true" || lower == "false") candidates.push_back(core::DecodedValue::make_bool(lower == "true"));

  std::vector<Pattern> patterns;
  for (const auto& decoder : core::registry()) {
    for (const auto& c : candidates) {
      auto encoded = decoder->encode(c);
      // An empty pattern would match at every position, so it is dropped along with values the
      // decoder cannot encode.
      if (encoded && !encoded->empty()) patterns.push_back(Pattern{decoder->id(), std::move(*encoded)});
    }
  }
  // unique drops only neighbours, so equal patterns are first sorted together; two candidates may
  // encode to the same bytes in one decoder.
  std::sort(patterns.begin(), patterns.end(), [](const Pattern& a, const Pattern& b) {
    if (a.decoder != b.decoder) return a.decoder < b.decoder;
    return a.bytes < b.bytes;
  });
  patterns.erase(
      std::unique(patterns.begin(), patterns.end(),
                  [](const Pattern& a, const Pattern& b) { return a.decoder == b.decoder && a.bytes == b.bytes; }),
      patterns.end());

  std::vector<MemoryHit> hits;
  for (const auto& area : areas) {
    for (const auto& block : area.blocks) {
      const auto& data = block.bytes;
      for (const auto& p : patterns) {
        if (p.bytes.size() > data.size()) continue;
        // Advances one byte at a time, so unaligned and overlapping matches count: 2 bytes in a
        // block of 5 are tried at 0 to 3.
        for (std::size_t pos = 0; pos + p.bytes.size() <= data.size(); ++pos) {
          if (std::equal(p.bytes.begin(), p.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(pos))) {
            hits.push_back(MemoryHit{area.key, block.offset + pos, std::string(p.decoder), p.bytes.size()});
          }
        }
      }
    }
  }
  // The area key is not compared; being stable, the sort leaves ties in the order of the areas.
  std::stable_sort(hits.begin(), hits.end(), [](const MemoryHit& a, const MemoryHit& b) {
    if (a.offset != b.offset) return a.offset < b.offset;
    return a.decoder < b.decoder;
  });
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  return hits;
}

}  // namespace korvidane::host
