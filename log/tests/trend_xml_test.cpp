// The trend XML reading walks the file text with a pull reader of its own. These tests
// hold it against a DOM reading of the same document with pugixml: the same entries, in the same order, for a document with every construct
// the reader handles and for every truncation and many single-byte faults of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "log/date_util.hpp"
#include "log/file_parser.hpp"
#include "log/text_util.hpp"

namespace korvidane::log::trend_dom {
namespace {

// The defaulted comparison keeps a missing `before` apart from an empty one. The document needs
// this: of the two entries at 08:00:03 with empty values, the second has "" as its before value,
// not nullopt.
struct Expected {
  std::int64_t time;
  std::string name;
  std::optional<std::string> before;
  std::string value;
  bool operator==(const Expected&) const = default;
};

// Cuts the namespace prefix at the last colon, so `t:TagData` and `TagData` both give `TagData`.
// The result is a view into the caller's characters and lives no longer than they do.
std::string_view local(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Looks at direct children only and gives the first match, or a null node that tests false.
pugi::xml_node child_named(pugi::xml_node parent, std::string_view name) {
  for (auto c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local(c.name()) == name) return c;
  return {};
}

// All text and CDATA under the element, in document order.
std::string text_of(pugi::xml_node element) {
  // With `parse_embed_pcdata`, text that comes before any child is stored as the value of the
  // element itself, so it has to be fetched here, and again for nested elements in the loop.
  std::string out = element.value();
  for (pugi::xml_node n = element.first_child(); n;) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata || n.type() == pugi::node_element)
      out += n.value();
    // Children come before siblings, which gives document order. For `a<b> </b> <i>b</i>` the
    // pieces are "a" and "b", since the default flags drop text that is only white space.
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != element && !n.next_sibling()) n = n.parent();
    // Climbing stops at the starting element, so the text of its own siblings is never added.
    if (!n || n == element) break;
    n = n.next_sibling();
  }
  return out;
}

// The entries a DOM of the whole document gives.
std::vector<Expected> read_with_dom(std::string text) {
  // Parsing in place rewrites the buffer and leaves the nodes pointing into it. That is why `text`
  // is taken by value, and it has to outlive `doc`.
  pugi::xml_document doc;
  if (!doc.load_buffer_inplace(text.data(), text.size(),
                               pugi::parse_default | pugi::parse_doctype | pugi::parse_embed_pcdata,
                               pugi::encoding_utf8))
    return {};
  // Any doctype that contains the word ENTITY makes the whole document read as empty. The check
  // depends on `parse_doctype` above, as the default flags leave no doctype node in the tree.
  for (auto c = doc.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_doctype && std::string_view(c.value()).find("ENTITY") != std::string_view::npos)
      return {};
  struct Triple {
    std::string name;
    std::string value;
    std::int64_t time;
  };
  std::vector<Triple> triples;
  std::vector<pugi::xml_node> stack{doc};
  // Visits the whole tree, parents first, so a `TagData` in a group or even inside a `Value` is
  // found as well. An inner one adds its entries after all those of the outer one, which matters
  // for equal times.
  for (pugi::xml_node n = doc.first_child(); n;) {
    if (n.type() == pugi::node_element && local(n.name()) == "TagData") {
      std::string name;
      // The first `Designation` names the element wherever it stands, even behind the entries. A
      // blank name skips the entries here, but the walk below still goes into the children.
      if (auto d = child_named(n, "Designation")) name = std::string(trim(text_of(d)));
      if (!name.empty()) {
        // An element may hold several `valueEntries` lists. Entries count only as direct children
        // of one, so the `ValueEntry` wrapped in `Other` is left out.
        for (auto ve = n.first_child(); ve; ve = ve.next_sibling()) {
          if (ve.type() != pugi::node_element || local(ve.name()) != "valueEntries") continue;
          for (auto v = ve.first_child(); v; v = v.next_sibling()) {
            if (v.type() != pugi::node_element || local(v.name()) != "ValueEntry") continue;
            auto t = child_named(v, "Time");
            auto time = parse_iso_timestamp_ms(t ? text_of(t) : std::string());
            // An entry without a readable time is dropped, while one without a `Value` is kept
            // with an empty value.
            if (!time) continue;
            auto val = child_named(v, "Value");
            triples.push_back({name, val ? std::string(trim(text_of(val))) : std::string(), *time});
          }
        }
      }
    }
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) n = n.parent();
    if (n) n = n.next_sibling();
  }
  // The sort must be stable, as equal times keep document order, and it must come before the pass
  // below, which takes each before value from the entry preceding it in time.
  std::stable_sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) { return a.time < b.time; });
  std::vector<Expected> out;
  // Keyed by name alone, so separate `TagData` elements with one name share a history. In the test
  // document "shared" at 08:00:02 gets "second list" as its before value, though that stands in
  // another element.
  std::unordered_map<std::string, std::string> previous;
  for (const auto& t : triples) {
    auto p = previous.find(t.name);
    out.push_back({t.time, t.name, p == previous.end() ? std::nullopt : std::optional(p->second), t.value});
    previous[t.name] = t.value;
  }
  return out;
}

// Brings the entries of the reader under test into the same form as the DOM's. The checks in the
// loop run for damaged documents too, since every test here reads through this function.
std::vector<Expected> read_with_stream(const std::string& text) {
  std::vector<Expected> out;
  for (const auto& e : parse_log_text("trend.xml", text, 9)) {
    EXPECT_EQ(e.entryType, LogEntryType::IoRead);
    EXPECT_EQ(e.rawText, fmt::format("{}: {}", e.variable.value_or("?"), e.afterValue.value_or("?")));
    out.push_back({e.timestampMs, e.variable.value_or(""), e.beforeValue, e.afterValue.value_or("")});
  }
  return out;
}

// Every construct the reader knows, and the places where it must not be fooled.
const std::string kDocument =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<!DOCTYPE t:Export SYSTEM \"x.dtd\" [ <!ELEMENT a (#PCDATA)> <!-- a > in a comment --> <?pi >?>\n"
    "  <!ATTLIST a b CDATA \"q>\"> <![IGNORE[ <!ELEMENT c ANY> ]]> ]>\n"
    "stray text before the root <!-- comment --> <?pi x?>\n"
    "<t:Export xmlns:t=\"urn:x\" a='1' b = \"2>3\">\n"
    "  <t:TagData kind=\"analog\">\n"
    "    <t:Designation> Temp&#x20;&amp;&lt;Room&gt;&quot;&apos; </t:Designation>\n"
    "    <Designation>Ignored second designation</Designation>\n"
    "    <valueEntries>\n"
    "      <ValueEntry><Time>2024-03-15 08:00:02</Time><Value> 21.5 </Value></ValueEntry>\n"
    "      <ValueEntry><Value>no time</Value></ValueEntry>\n"
    "      <ValueEntry><Time>not a time</Time><Value>1</Value></ValueEntry>\n"
    "      <ValueEntry><Time>2024-03-15 08:00:01</Time><Value><![CDATA[2\r\n0]]>.0<!-- c --><?p?> "
    "x</Value></ValueEntry>\n"
    "      <ValueEntry><Time>2024-03-15 08:00:03</Time></ValueEntry>\n"
    "      <ValueEntry><Time>2024-03-15 08:00:03</Time><Value/><Value>second</Value></ValueEntry>\n"
    "      <ValueEntry><Time>2024-03-15<b/> 08:00:04</Time><Value>a<b> </b> <i>b</i>\rc\r\nd</Value></ValueEntry>\n"
    "      <ValueEntry><Time>2024-03-15 08:00:05</Time><Value>&foo; &#; &#x; &#12a; &am &#65;&#x42;&#x10000;"
    "&#233; &</Value></ValueEntry>\n"
    "      <ValueEntry><Time>2024-03-15 08:00:06</Time><Value>cut&#0;off</Value></ValueEntry>\n"
    "      <ValueEntry><Time>2024-03-15 08:00:07</Time><Value><![CDATA[]]>  <![CDATA[ ]]></Value></ValueEntry>\n"
    "      <ValueEntry><Time>2024-03-15 08:00:08</Time><Value>"
    "<TagData><Designation>Inner</Designation><valueEntries><ValueEntry><Time>2024-03-15 08:00:02</Time>"
    "<Value>in</Value></ValueEntry></valueEntries></TagData>outer</Value></ValueEntry>\n"
    "      <Other><ValueEntry><Time>2024-03-15 08:00:09</Time><Value>not a direct child</Value></ValueEntry></Other>\n"
    "    </valueEntries>\n"
    "    <valueEntries><ValueEntry><Time>2024-03-15 08:00:02</Time><Value>second list</Value></ValueEntry>"
    "</valueEntries >\n"
    "  </t:TagData>\n"
    "  <TagData><valueEntries><ValueEntry><Time>2024-03-15 08:00:00</Time><Value>late</Value></ValueEntry>"
    "</valueEntries><Designation>Late</Designation></TagData>\n"
    "  <TagData><Designation>   </Designation><valueEntries><ValueEntry><Time>2024-03-15 08:00:00</Time>"
    "<Value>1</Value></ValueEntry></valueEntries></TagData>\n"
    "  <Group><TagData><Designation>Temp &amp;&lt;Room&gt;\"'</Designation><valueEntries>\n"
    "    <ValueEntry><Time>2024-03-15 08:00:02</Time><Value>shared</Value></ValueEntry>\n"
    "  </valueEntries></TagData></Group>\n"
    "</t:Export>\n"
    "<!-- after the root --> trailing text\n";

TEST(TrendXml, StreamReadingGivesTheEntriesOfTheDomReading) {
  auto expected = read_with_dom(kDocument);
  // Two empty readings would compare equal, so a document that pugixml refuses must fail here
  // first.
  ASSERT_GE(expected.size(), 12u);  // the fixture itself must read
  EXPECT_EQ(read_with_stream(kDocument), expected);
  // A few of them spelled out, so that both readings can't be wrong together.
  std::vector<std::string> names;
  for (const auto& e : expected) names.push_back(e.name + "=" + e.value);
  // CDATA, text on both sides of a comment and text after a processing instruction join into one
  // value, with CR LF turned into a single line feed.
  EXPECT_NE(std::find(names.begin(), names.end(), "Temp &<Room>\"'=2\n0.0 x"), names.end());
  // The reference `&#0;` puts a NUL into the text, and the value ends there: "off" is lost.
  EXPECT_NE(std::find(names.begin(), names.end(), "Temp &<Room>\"'=cut"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Temp &<Room>\"'=ab\nc\nd"), names.end());
  // Unknown or malformed references stay as written, while valid decimal and hexadecimal ones
  // become UTF-8.
  EXPECT_NE(
      std::find(names.begin(), names.end(), "Temp &<Room>\"'=&foo; &#; &#x; &#12a; &am AB\xF0\x90\x80\x80\xC3\xA9 &"),
      names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Inner=in"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Late=late"), names.end());
}

// Every prefix, and at every position a byte dropped or a markup byte put in: the two
// readings agree on what is malformed and on everything they read.
TEST(TrendXml, StreamReadingAgreesOnDamagedDocuments) {
  std::size_t differing = 0;
  auto check = [&](const std::string& doc, const std::string& what) {
    // Every difference is counted, but only the first five are printed, since each message carries
    // the whole document.
    if (read_with_stream(doc) != read_with_dom(doc) && ++differing <= 5) ADD_FAILURE() << what << "\n" << doc;
  };
  // The upper bound is inclusive, so the undamaged document and insertions at its very end are
  // tried too.
  for (std::size_t i = 0; i <= kDocument.size(); ++i) {
    check(kDocument.substr(0, i), fmt::format("prefix of {} bytes", i));
    if (i < kDocument.size()) check(std::string(kDocument).erase(i, 1), fmt::format("byte {} dropped", i));
    // The explicit length keeps the NUL among the inserted bytes; a view made from the bare
    // literal would stop before it.
    for (char insert : std::string_view("<>/&\"!?-]\0", 11))
      check(std::string(kDocument).insert(i, 1, insert), fmt::format("byte {} put at {}", int(insert), i));
  }
  EXPECT_EQ(differing, 0u);
}

TEST(TrendXml, RefusedDocuments) {
  const std::string body =
      "<r><TagData><Designation>D</Designation><valueEntries><ValueEntry><Time>2024-03-15 08:00:00</Time>"
      "<Value>1</Value></ValueEntry></valueEntries></TagData></r>";
  // Shows that the plain body gives an entry, so an empty result below comes from the change made
  // to it.
  ASSERT_EQ(read_with_stream(body).size(), 1u);
  for (const std::string& doc : {
           "<!DOCTYPE r [<!ENTITY e \"x\">]>" + body,            // declares an entity
           body.substr(0, body.size() - 1),                      // the root never closed
           "<r>" + body,                                         // nor here
           body + "<",                                           // a stray '<' at the end
           std::string("<r>\0", 4) + body + "</r>",              // the document ends at its NUL
           body.substr(0, 3) + "<!DOCTYPE x>" + body.substr(3),  // a doctype inside the root
       })
    EXPECT_TRUE(read_with_stream(doc).empty()) << doc;
}

}  // namespace
}  // namespace korvidane::log::trend_dom
