/*
 * Turns a flat list of XML events into contract records, and builds the request body and action
 * string for the same service. A reply is narrowed in steps: the body's content, the operation's
 * response and result, then groups of direct children whose text goes through the field parsers.
 * Each step passes on a view into the caller's events, so the reply must outlive the views. Fields
 * that are absent or unreadable do not raise an error; they stay empty or keep what they held.
 */
#include "wcf/contracts/contracts.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "wcf/nettcp/messages.hpp"
#include "wcf/nettcp/service_client.hpp"

namespace korvidane::wcf::contracts {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // A blank input stops here, before the length below would be computed from npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The leading plus is dropped because from_chars does not accept one. The rest must be consumed to
// its end, so "12a" gives nothing, and neither does a number outside T's range.
template <class T>
std::optional<T> parse_signed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = trim(*text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The events inside the first element called `name`, when it closes.
std::optional<Events> first_element_inner(Events events, std::string_view name) {
  // The scan visits events in document order, so the name matches at any depth. A first match that
  // never closes ends the search; later ones are not tried.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != XmlEvent::Kind::StartElement || events[i].name != name) continue;
    auto end = find_element_end(events, i);
    if (!end) return std::nullopt;
    // The count leaves out both tags: a start at 2 with its end at 6 gives subspan(3, 3), events 3
    // to 5.
    return events.subspan(i + 1, *end - i - 1);
  }
  return std::nullopt;
}

std::optional<double> parse_double(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = trim(*text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) {
    // from_chars leaves out the words; the standard float syntax has them.
    if (iequals(s, "inf") || iequals(s, "infinity")) return std::numeric_limits<double>::infinity();
    if (iequals(s, "-inf") || iequals(s, "-infinity")) return -std::numeric_limits<double>::infinity();
    if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // A number too large for a double, such as 1e999, ends here too, since from_chars reports a
    // range error for it.
    return std::nullopt;
  }
  return v;
}

}  // namespace

// Takes 32 bare hex digits or the 36-character dashed form, the latter also in braces (38) or
// after urn:uuid: (45). Lengths are compared exactly, so surrounding white space has to be trimmed
// by the caller.
std::optional<Guid> parse_guid(std::string_view t) {
  std::string_view digits;
  // Declared at this level because `digits` may view it until the last loop ends.
  std::string compact;
  if (t.size() == 45 && t.starts_with("urn:uuid:")) t.remove_prefix(9);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: for a dash missing from one of the four places and for a dash anywhere
      // else.
      if (dash != (t[i] == '-')) return std::nullopt;
      if (!dash) compact += t[i];
    }
    digits = compact;
  } else if (t.size() == 32) {
    digits = t;
  } else {
    return std::nullopt;
  }
  Guid g{};
  // Bytes keep the order in which they are written, with no swapping inside the first groups:
  // "0a1b" at the front gives 10, 27. guid_text relies on the same order.
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_digit(digits[2 * i]), lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    g[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return g;
}

std::string guid_text(const Guid& g) {
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", g[0],
      g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// `start` is the index of the start element itself, which the initial depth of 1 stands for. For
// start, start, end, end at 0 to 3, a search from 0 sees depths 2, 1, 0 and returns 3.
std::optional<std::size_t> find_element_end(Events events, std::size_t start) {
  std::size_t depth = 1;
  for (std::size_t i = start + 1; i < events.size(); ++i) {
    if (events[i].kind == XmlEvent::Kind::StartElement) ++depth;
    if (events[i].kind == XmlEvent::Kind::EndElement && --depth == 0) return i;
  }
  return std::nullopt;
}

Events body_children(Events events) { return first_element_inner(events, "Body").value_or(Events{}); }

// For "GetBlockData" this looks for GetBlockDataResponse and, inside it, GetBlockDataResult. A
// missing element gives the same empty list as an empty result.
Events operation_result_children(Events events, std::string_view operation) {
  auto response = first_element_inner(events, fmt::format("{}Response", operation));
  if (!response) return {};
  return first_element_inner(*response, fmt::format("{}Result", operation)).value_or(Events{});
}

std::vector<ElementGroup> group_child_elements(Events events) {
  std::vector<ElementGroup> out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != XmlEvent::Kind::StartElement) continue;
    auto end = find_element_end(events, i);
    // A child that never closes ends the grouping, but the groups found before it are kept.
    if (!end) break;
    // The first letter is raised so that "address" and "Address" meet the same comparison in the
    // parsers.
    out.push_back({capitalize_first(events[i].name), events.subspan(i + 1, *end - i - 1)});
    // Jumping to the end element skips all descendants, so that only direct children become
    // groups.
    i = *end;
  }
  return out;
}

std::string capitalize_first(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Joins text split over several events, nested elements included. An empty element gives none,
// just as an absent one does.
std::optional<std::string> element_text(Events events) {
  std::string out;
  for (const auto& e : events)
    if (e.kind == XmlEvent::Kind::Text) out += e.value;
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::int32_t> parse_i32_field(const std::optional<std::string>& text) {
  return parse_signed<std::int32_t>(text);
}

std::optional<std::int64_t> parse_i64_field(const std::optional<std::string>& text) {
  return parse_signed<std::int64_t>(text);
}

// Anything but the two words, in any case, or the two digits is none, so that unreadable text is
// not taken for false.
std::optional<bool> parse_bool_field(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto s = trim(*text);
  if (iequals(s, "true") || s == "1") return true;
  if (iequals(s, "false") || s == "0") return false;
  return std::nullopt;
}

// Unknown names are passed over. When an element is repeated the last one wins, even if it is
// unreadable and so sets the field to none.
AddressSpec parse_address_spec(Events events) {
  AddressSpec a;
  for (const auto& g : group_child_elements(events)) {
    if (g.name == "Address") {
      a.address = element_text(g.events);
    } else if (g.name == "AddressType") {
      a.address_type = element_text(g.events);
    } else if (g.name == "AddressConvertedTypeId") {
      a.converted_type_id = element_text(g.events);
    } else if (g.name == "AddressConvertedRegister") {
      a.converted_register = parse_i64_field(element_text(g.events));
    } else if (g.name == "AddressConvertedOffset") {
      a.converted_offset = parse_i64_field(element_text(g.events));
    } else if (g.name == "AddressConvertedBitMask") {
      a.converted_bit_mask = parse_i64_field(element_text(g.events));
    } else if (g.name == "AddressConvertedSize") {
      a.converted_size = parse_i32_field(element_text(g.events));
    } else if (g.name == "AddressIsSymbolic") {
      a.is_symbolic = parse_bool_field(element_text(g.events));
    }
  }
  return a;
}

namespace {

// An empty or unreadable DataType clears the type, whereas the other fields keep their value when
// their element cannot be read.
ContractValue parse_contract_value(Events events) {
  ContractValue v;
  for (const auto& g : group_child_elements(events)) {
    if (g.name == "DataType") {
      auto t = element_text(g.events);
      if (!t) {
        v.data_type.reset();
        continue;
      }
      const auto s = trim(*t);
      // The type may come as a name or as its number: "Double" and "1" both give 1. The names are
      // matched with their case.
      if (s == "None")
        v.data_type = 0;
      else if (s == "Double")
        v.data_type = 1;
      else if (s == "Binary")
        v.data_type = 2;
      else if (s == "Text")
        v.data_type = 3;
      else
        v.data_type = parse_i32_field(std::string(s));
    } else if (g.name == "DoubleValue") {
      if (auto d = parse_double(element_text(g.events))) v.double_value = d;
    } else if (g.name == "BinaryValue") {
      if (auto b = parse_i32_field(element_text(g.events))) v.binary_value = b;
    } else if (g.name == "WriteRights") {
      if (auto w = parse_i32_field(element_text(g.events))) v.write_rights = w;
    } else if (g.name == "TextValue") {
      if (auto t = element_text(g.events)) v.text_value = std::move(t);
    }
  }
  return v;
}

}  // namespace

BlockData parse_block_data(Events events) {
  BlockData b;
  for (const auto& g : group_child_elements(events)) {
    if (g.name == "EntityId" || g.name == "BlockIdOfPoint") {
      auto t = element_text(g.events);
      if (!t) continue;
      // Text that is no GUID leaves the chosen field as it was.
      if (auto guid = parse_guid(trim(*t))) (g.name == "EntityId" ? b.entity_id : b.block_id_of_point) = guid;
    } else if (g.name == "IOSystem") {
      if (auto t = element_text(g.events)) b.io_system = std::move(t);
    } else if (g.name == "LastUpdated") {
      if (auto t = element_text(g.events)) b.last_updated = std::move(t);
    } else if (g.name == "BlockInValues") {
      // A repeated BlockInValues replaces the earlier map instead of adding to it.
      b.block_in_values.clear();
      for (const auto& entry : group_child_elements(g.events)) {
        if (!entry.name.starts_with("KeyValue")) continue;
        std::optional<std::string> key;
        // Views the caller's events, so it remains usable after the temporary groups of the loop
        // below are gone.
        std::optional<Events> value;
        for (const auto& part : group_child_elements(entry.events)) {
          if (part.name == "Key")
            key = element_text(part.events);
          else if (part.name == "Value")
            value = part.events;
        }
        // An empty Key counts as missing and drops the entry, while an empty Value is kept and
        // parsed with no fields set.
        if (!value || !key) continue;
        // For a duplicate key the last entry wins.
        b.block_in_values.insert_or_assign(std::move(*key), parse_contract_value(*value));
      }
    }
  }
  return b;
}

// Adds a slash only where a non-empty namespace lacks one: "urn:x" with "Get" gives
// "urn:x/IBlockAlgoManager/Get".
std::string soap_action(std::string_view ns, std::string_view operation) {
  std::string out(ns);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += "IBlockAlgoManager/";
  out += operation;
  return out;
}

// Writes one command element per entity, in the order given; an empty list still produces the
// enclosing elements. Every start needs its own end: the pair inside the loop closes entityId and
// the command, the pair after it closes the list and the operation.
std::vector<std::uint8_t> get_block_data_body(const std::vector<Guid>& entities) {
  NbfxWriter w;
  w.write_short_element("GetBlockData");
  w.write_short_xmlns(kBlockAlgoNs);
  w.write_short_element("listOfCommands");
  for (const auto& e : entities) {
    w.write_short_element("BlockAlgReadAllParams");
    w.write_short_xmlns(kCommandsNs);
    w.write_short_element("entityId");
    w.write_chars8_text(guid_text(e));
    w.write_end_element();
    w.write_end_element();
  }
  w.write_end_element();
  w.write_end_element();
  return w.take();
}

// Results of other names are skipped, and a reply without the expected response or result gives an
// empty vector, not an error.
std::vector<BlockData> block_data_records(Events reply) {
  std::vector<BlockData> out;
  for (const auto& g : group_child_elements(operation_result_children(body_children(reply), "GetBlockData")))
    if (g.name == "BlockAlgInValues") out.push_back(parse_block_data(g.events));
  return out;
}

void debug_dump_response(std::string_view operation, Events reply) {
  // Checked first, so that nothing is copied or formatted while the switch is off.
  if (!env_switch("TESSEL_DEBUG")) return;
  XmlEvents copy(reply.begin(), reply.end());
  std::string lines =
      fmt::format("[TESSEL_DEBUG] {} response elements: {}\n", operation, trace_list(element_names(copy)));
  const auto texts = nonblank_texts(copy);
  if (!texts.empty()) lines += fmt::format("[TESSEL_DEBUG] {} text: {}\n", operation, trace_list(texts));
  // Both lines go out in one call, which helps keep them together among other output on stderr.
  std::fwrite(lines.data(), 1, lines.size(), stderr);
}

}  // namespace korvidane::wcf::contracts
