/*
 * Turns parsed XML events into one '|'-separated line and compares two such lines, so that a
 * document read here can be held against the line the Mono peer prints for it. dump_events builds
 * the line; dumps_agree cuts both lines with split and walks them in step, reporting where they
 * part. hex and unhex carry binary documents through the peer's text input and output.
 */
#pragma once
// Events as one line, the form the Mono peer prints them in.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "wcf/nettcp/nbfx.hpp"

namespace korvidane::wcf::testing {

inline std::string dump_events(const XmlEvents& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += '|';
    switch (e.kind) {
      case XmlEvent::Kind::StartElement: out += "S:" + e.prefix + ":" + e.name; break;
      case XmlEvent::Kind::EndElement: out += "E"; break;
      case XmlEvent::Kind::Xmlns: out += "N:" + e.prefix + ":" + e.value; break;
      case XmlEvent::Kind::Attribute: out += "A:" + e.prefix + ":" + e.name + "=" + e.value; break;
      case XmlEvent::Kind::Text: out += "T:" + e.value; break;
    }
  }
  return out;
}

inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep)) out.push_back(item);
  // getline reports no item after a final separator, so "a|" would give one item; this adds the
  // empty second one.
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

// Two dumps agree item by item; texts that are both numbers may differ in
// digits that do not change the value (Mono writes doubles with 17 digits).
inline bool dumps_agree(const std::string& a, const std::string& b, std::string* why) {
  const auto x = split(a, '|'), y = split(b, '|');
  // A length mismatch does not return yet: the loop still walks the shared items, and a differing
  // one replaces this message.
  if (x.size() != y.size()) {
    *why = "lengths " + std::to_string(x.size()) + " and " + std::to_string(y.size());
  }
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    if (x[i] == y[i]) continue;
    if (x[i].rfind("T:", 0) == 0 && y[i].rfind("T:", 0) == 0) {
      char* ex = nullptr;
      char* ey = nullptr;
      const double dx = std::strtod(x[i].c_str() + 2, &ex), dy = std::strtod(y[i].c_str() + 2, &ey);
      // Both texts must be numbers to their last character: "T:1.50" agrees with "T:1.5", but
      // "T:1a" and "T:1b" do not.
      if (*ex == 0 && *ey == 0 && ex != x[i].c_str() + 2 && dx == dy) continue;
    }
    *why = "item " + std::to_string(i) + ": " + x[i].substr(0, 80) + " vs " + y[i].substr(0, 80);
    return false;
  }
  return x.size() == y.size();
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  // An unpaired last digit is dropped, and an empty string gives no bytes.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace korvidane::wcf::testing
