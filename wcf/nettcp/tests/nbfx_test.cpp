// The binary XML codec on the byte examples of the format's documentation and
// the records the message builders and reply parsers rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wire.hpp"
#include "wcf/nettcp/nbfx.hpp"
#include "wcf/nettcp/static_dictionary.hpp"

namespace korvidane::wcf {
namespace {

using core::Bytes;
using K = XmlEvent::Kind;

}  // namespace

// Stands outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup in
// the namespace of XmlEvent. Inside, it would not be found, and a failed comparison of events
// would not print in this form.
void PrintTo(const XmlEvent& e, std::ostream* os) {
  *os << "{" << int(e.kind) << " " << e.prefix << ":" << e.name << " = " << e.value << "}";
}

namespace {

// Ints allow bytes and character literals in one list; each value is cut to its low byte.
Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// A literal passed as `s` ends at its first zero byte, so records that contain 0x00 have to be
// built with b() instead.
Bytes cat(Bytes a, std::string_view s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

// One text record inside <e>…</e>: the decoded text.
std::string text_of(const Bytes& record) {
  // 0x40 opens an element with an inline name, here of one character, and the 0x01 appended below
  // closes it. The record under test is therefore the second event.
  Bytes doc = b({0x40, 0x01, 'e'});
  doc.insert(doc.end(), record.begin(), record.end());
  doc.push_back(0x01);
  SessionDictionary dict;
  auto p = parse_nbfx_checked(doc, dict);
  EXPECT_FALSE(p.error) << *p.error;
  // An empty text still makes a Text event and returns "", which keeps it apart from a record that
  // gave no text at all.
  if (p.events.size() < 2 || p.events[1].kind != K::Text) return "<no text>";
  return p.events[1].value;
}

// Every readable record is decoded twice: once in its even form with a separate end record, and
// once in its odd form, which closes the element itself.
TEST(NbfxReader, TextRecords) {
  struct Case {
    Bytes record;
    std::string text;
  };
  // Numbers are stored low byte first: 0x15 0xCD 0x5B 0x07 is 0x075BCD15, or 123456789. Signed
  // ones are sign-extended, so the single byte 0xDE is 222 - 256 = -34. A single prints with the
  // digits it needs as a single, "1.1", not those of its widened double. The UUID records swap the
  // bytes of the first three groups and keep the last eight bytes in order. Counts of UTF-16 text
  // are in bytes: 7 gives three characters and one byte left over.
  const std::vector<Case> cases = {
      {b({0x80}), "0"},
      {b({0x82}), "1"},
      {b({0x84}), "false"},
      {b({0x86}), "true"},
      {b({0x88, 0xDE}), "-34"},
      {b({0x88, 0x80}), "-128"},
      {b({0x8A, 0x00, 0x80}), "-32768"},
      {b({0x8C, 0x15, 0xCD, 0x5B, 0x07}), "123456789"},
      {b({0x8C, 0xFF, 0xFF, 0xFF, 0xFF}), "-1"},
      {b({0x8E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}), "4294967296"},
      {b({0x90, 0xCD, 0xCC, 0x8C, 0x3F}), "1.1"},
      {b({0x92, 0x74, 0x57, 0x14, 0x8B, 0x0A, 0xBF, 0x05, 0x40}), "2.71828182845905"},
      // 1e20 as a single: written out, never in exponent form
      {b({0x90, 0xEC, 0x78, 0xAD, 0x60}), "100000002004087734272"},
      {b({0x92, 0, 0, 0, 0, 0, 0, 0, 0x80}), "-0"},
      {b({0x92, 0, 0, 0, 0, 0, 0, 0xF0, 0x7F}), "inf"},
      {b({0x92, 0, 0, 0, 0, 0, 0, 0xF0, 0xFF}), "-inf"},
      {b({0x90, 0, 0, 0xC0, 0x7F}), "NaN"},
      {b({0x94, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0xCB, 0xB3, 0x10, 0, 0, 0, 0}), "decimal:000006000000000000cbb31000000000"},
      {b({0x96, 0xFF, 0x3F, 0x37, 0xF4, 0x75, 0x28, 0xCA, 0x2B}), "datetime:3155378975999999999"},
      {b({0x98, 0x05, 'h', 'e', 'l', 'l', 'o'}), "hello"},
      {b({0x9A, 0x05, 0x00, 'h', 'e', 'l', 'l', 'o'}), "hello"},
      {b({0x9C, 0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'}), "hello"},
      {b({0x9E, 0x08, 0, 1, 2, 3, 4, 5, 6, 7}), "AAECAwQFBgc="},
      {b({0xA0, 0x02, 0x00, 0xFF, 0xFE}), "//4="},
      {b({0xA2, 0x03, 0, 0, 0, 'a', 'b', 'c'}), "YWJj"},
      {b({0xA8}), ""},
      {b({0xAA, 0x02}), "Envelope"},
      {b({0xAC, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}),
       "urn:uuid:33221100-5544-7766-8899-aabbccddeeff"},
      {b({0xB0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}),
       "urn:uuid:33221100-5544-7766-8899-aabbccddeeff"},
      {b({0xAE, 0x00, 0x98, 0x3B, 0x9E, 0xF7, 0xFF, 0xFF, 0xFF}), "timespan:-36000000000"},
      {b({0xB2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "18446744073709551615"},
      {b({0xB4, 0x00}), "false"},
      {b({0xB4, 0x02}), "true"},
      {b({0xB6, 0x07, 'u', 0, 'n', 0, 'i', 0, 0x99}), "uni"},        // odd last byte ignored
      {b({0xB8, 0x04, 0x00, 0xAC, 0x20, 0x3D, 0xD8}), "<no text>"},  // lone high surrogate fails below
      {b({0xB8, 0x06, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}), "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {b({0xBC, 0x08, 0x02}), "Envelope"},
  };
  for (const auto& c : cases) {
    // text_of expects a parse without error, so the lone surrogate cannot go through it; its error
    // is checked among the failing records in the next test.
    if (c.text == "<no text>") continue;
    EXPECT_EQ(text_of(c.record), c.text) << "record 0x" << std::hex << int(c.record[0]);
    // The odd type byte closes the element itself.
    Bytes odd = c.record;
    // Type bytes of text are even, so setting the lowest bit selects the closing form, for example
    // 0x98 becomes 0x99.
    odd[0] |= 1;
    Bytes doc = b({0x40, 0x01, 'e'});
    doc.insert(doc.end(), odd.begin(), odd.end());
    SessionDictionary dict;
    auto p = parse_nbfx_checked(doc, dict);
    ASSERT_FALSE(p.error) << *p.error;
    // Start, text and end: no end record was appended, so the third event can only come from the
    // odd type byte.
    ASSERT_EQ(p.events.size(), 3u);
    EXPECT_EQ(p.events[2].kind, K::EndElement);
  }
}

TEST(NbfxReader, RecordErrorsStopBeforeTheFailingRecord) {
  struct Case {
    Bytes doc;
    std::string error;
    std::size_t events;
  };
  // The last column counts the events kept from before the failing record: 1 where <e> was already
  // opened, 0 where the element's own name fails. The key bytes 0xCE 0x07 give 78 + 7 * 128 = 974,
  // the first even id past the table's last, 972. Positions are those of the record's type byte,
  // so the token after the three bytes of <e> is at 3. For 0xBB the message shows both the byte
  // read and its even base 0xBA.
  const std::vector<Case> cases = {
      {b({0x42, 0xD0, 0x07}), "XML Error: Unknown static dict key 976", 0},
      {b({0x42, 0xCE, 0x07}), "XML Error: Unknown static dict key 974", 0},  // 0x3CE, past the table
      {b({0x40, 0x01, 'e', 0x00}), "XML Error: Unknown NBFX token 0x00 at pos 3", 1},
      {b({0x40, 0x01, 'e', 0x78}), "XML Error: Unknown NBFX token 0x78 at pos 3", 1},
      {b({0x40, 0x01, 'e', 0xA4}), "XML Error: Unknown text token 0xA4 (base=0xA4)", 1},
      {b({0x40, 0x01, 'e', 0xBB, 0x00}), "XML Error: Unknown text token 0xBB (base=0xBA)", 1},
      {b({0x40, 0x05, 'E', 'n', 'v'}), "XML Error: Need 5 bytes, only 3 remain", 0},
      {b({0x40, 0x01, 'e', 0x8C, 0x01}), "XML Error: Need 4 bytes, only 1 remain", 1},
      {b({0x40, 0x01, 'e', 0x04}), "XML Error: Unexpected end of NBFX buffer", 1},
      {b({0x40, 0x80, 0x80, 0x80, 0x80, 0x80}), "XML Error: Multi-byte int overflow in NBFX", 0},
      {b({0x40, 0x01, 'e', 0xB8, 0x02, 0x00, 0x3D, 0xD8}), "XML Error: UTF-16 error: unpaired surrogate found: d83d",
       1},
      {b({0x40, 0x01, 'e', 0xB6, 0x02, 0x00, 0xDC}),
       "XML Error: Invalid UTF-16 in NBFX: unpaired surrogate found: dc00", 1},
      // an attribute whose value record is missing is not added
      {b({0x40, 0x01, 'e', 0x04, 0x01, 'a'}), "XML Error: Unexpected end of NBFX buffer", 1},
  };
  for (const auto& c : cases) {
    SessionDictionary dict;
    auto p = parse_nbfx_checked(c.doc, dict);
    ASSERT_TRUE(p.error) << c.error;
    EXPECT_EQ(*p.error, c.error);
    EXPECT_EQ(p.events.size(), c.events) << c.error;
  }
}

TEST(NbfxReader, ACountThatClaimsMoreThanTheDocumentHoldsAddsNoText) {
  // Each counted text record, its count of 1, 2 or 4 bytes claiming nine bytes
  // where one follows: the record fails and no text is taken from it.
  const std::pair<std::uint8_t, std::size_t> counted[] = {
      {0x98, 1}, {0x9A, 2}, {0x9C, 4},  // chars
      {0x9E, 1}, {0xA0, 2}, {0xA2, 4},  // bytes
      {0xB6, 1}, {0xB8, 2},             // UTF-16 chars
  };
  for (const auto& [token, width] : counted) {
    Bytes doc = b({0x40, 0x01, 'e', token, 0x09});
    // Zero bytes fill the count up to its width, low byte first, so it reads as 9 in each of the
    // three widths.
    doc.insert(doc.end(), width - 1, 0x00);
    doc.push_back('x');
    SessionDictionary dict;
    const auto p = parse_nbfx_checked(doc, dict);
    ASSERT_TRUE(p.error) << std::hex << int{token};
    EXPECT_EQ(*p.error, "XML Error: Need 9 bytes, only 1 remain") << std::hex << int{token};
    // The one event is the start of <e>; the single byte that is present must not come out as a
    // shortened text.
    EXPECT_EQ(p.events.size(), 1u) << std::hex << int{token};
  }
}

TEST(NbfxReader, DiagnosticLineShowsPositionTokenAndWindow) {
  SessionDictionary dict;
  ::testing::internal::CaptureStderr();
  // Unlike parse_nbfx_checked, parse_nbfx returns just the events and reports the error on stderr,
  // which is why the output is captured.
  auto events = parse_nbfx(b({0x40, 0x01, 'e', 0x42, 0xCE, 0x07}), dict);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(events.size(), 1u);
  // Position 3 is where the failing record starts, not the key inside it where reading stopped.
  // The document is short enough for the window to show all of it.
  EXPECT_EQ(err,
            "[nbfx] parse error at pos 3 (token=0x42): XML Error: Unknown static dict key 974\n"
            "  bytes 0x0000..0x0006: 40 01 65 42 ce 07 \n");
}

TEST(NbfxReader, ElementAndAttributeRecords) {
  SessionDictionary dict;
  dict.add("ab");
  // <s:Envelope xmlns:s=… xmlns="urn:x"><a:Action s:mustUnderstand="1">x</a:Action><pre:doc pre:str="t" …/>
  Bytes doc = b({0x56, 0x02, 0x0B, 0x01, 's', 0x04, 0x0A, 0x06});
  // 0x44 is the same record for prefix 'a', and 0x1E is the attribute counterpart, 0x0C plus 18
  // for 's'. The attribute value 0x82 is an ordinary text record, and 0x99 closes Action along
  // with its text.
  doc.insert(doc.end(), {0x08, 0x01, 'u', 0x44, 0x0A, 0x1E, 0x00, 0x82, 0x99, 0x01, 'x'});
  doc.insert(doc.end(), {0x41, 0x03, 'p', 'r', 'e', 0x03, 'd', 'o', 'c'});
  doc.insert(doc.end(), {0x05, 0x03, 'p', 'r', 'e', 0x03, 's', 't', 'r', 0x86});
  // The name 0x01 is odd and so a session id: it stands for index 0, "ab".
  doc.insert(doc.end(), {0x07, 0x01, 'q', 0x01, 0x98, 0x01, 'v'});
  doc.insert(doc.end(), {0x26, 0x01, 'n', 0xA8, 0x06, 0x01, 0x84, 0x0C, 0x00, 0x80});
  // 0x02 is a comment record: its text "hi" is read past and leaves no event. The four closing
  // records end z, Action, p:ab and pre:doc; Envelope stays open, and the reader accepts a
  // document that ends like that.
  doc.insert(doc.end(),
             {0x43, 0x01, 'p', 0x01, 0x42, 0x0A, 0x40, 0x01, 'z', 0x02, 0x02, 'h', 'i', 0x01, 0x01, 0x01, 0x01});
  auto p = parse_nbfx_checked(doc, dict);
  ASSERT_FALSE(p.error) << *p.error;
  const XmlEvents want = {
      XmlEvent::start("s", "Envelope"),
      XmlEvent::xmlns("s", "http://www.w3.org/2003/05/soap-envelope"),
      XmlEvent::xmlns("", "http://www.w3.org/2005/08/addressing"),
      XmlEvent::xmlns("", "u"),
      XmlEvent::start("a", "Action"),
      XmlEvent::attribute("s", "mustUnderstand", "1"),
      XmlEvent::text("x"),
      XmlEvent::end(),
      XmlEvent::start("pre", "doc"),
      XmlEvent::attribute("pre", "str", "true"),
      XmlEvent::attribute("q", "ab", "v"),
      XmlEvent::attribute("a", "n", ""),
      XmlEvent::attribute("", "ab", "false"),
      XmlEvent::attribute("a", "mustUnderstand", "0"),
      XmlEvent::start("p", "ab"),
      XmlEvent::start("", "Action"),
      XmlEvent::start("", "z"),
      XmlEvent::end(),
      XmlEvent::end(),
      XmlEvent::end(),
      XmlEvent::end(),
  };
  EXPECT_EQ(p.events, want);
}

TEST(NbfxReader, DictionaryLookups) {
  SessionDictionary dict;
  // Envelope from the static table, an unknown session index as its placeholder
  auto p = parse_nbfx_checked(b({0x42, 0x02, 0x99, 0x03, 'a', 'b', 'c'}), dict);
  EXPECT_EQ(p.events, (XmlEvents{XmlEvent::start("", "Envelope"), XmlEvent::text("abc"), XmlEvent::end()}));
  // Id 3 is index 1 of a dictionary that holds nothing. The reader puts in a placeholder and goes
  // on, whereas an unknown static id is an error.
  p = parse_nbfx_checked(b({0x42, 0x03}), dict);
  EXPECT_EQ(p.events, (XmlEvents{XmlEvent::start("", "__session_dict_1")}));
  // The names of a SOAP fault and the sequence faults are all known.
  for (std::uint32_t id : {0x08Eu, 0x090u, 0x098u, 0x09Cu, 0x2BEu, 0x3C2u, 0x3CCu}) {
    EXPECT_TRUE(static_dictionary_string(id)) << id;
  }
  // Only even ids are used, from 0 to 0x3CC: 972 / 2 + 1 = 487 strings.
  EXPECT_EQ(static_dictionary_size(), 487u);
  EXPECT_EQ(*static_dictionary_string(0x08E), "Code");
  EXPECT_EQ(*static_dictionary_string(0x2BE), "UnknownSequence");
  EXPECT_EQ(*static_dictionary_string(0x3CC), "Detail");
}

TEST(NbfxReader, InvalidUtf8BecomesReplacementCharacter) {
  SessionDictionary dict;
  // 0xC3 opens a two-byte character, but 'x' cannot continue it. Only the broken byte is replaced
  // and 'x' is kept; skipping both would lose valid text.
  auto p = parse_nbfx_checked(b({0x40, 0x02, 'a', 0xFF, 0x99, 0x02, 0xC3, 'x'}), dict);
  ASSERT_EQ(p.events.size(), 3u);
  EXPECT_EQ(p.events[0].name, "a\xEF\xBF\xBD");
  EXPECT_EQ(p.events[1].value, "\xEF\xBF\xBDx");
}

TEST(NbfxReader, NestingIsBounded) {
  Bytes doc;
  // Opens one element more than the limit and closes none. As open elements at the end are no
  // error by themselves, the error has to come from the depth.
  for (std::size_t i = 0; i < kMaxNbfxDepth + 1; ++i) doc.insert(doc.end(), {0x40, 0x01, 'e'});
  SessionDictionary dict;
  auto p = parse_nbfx_checked(doc, dict);
  ASSERT_TRUE(p.error);
  // The element that would pass the limit is not added, so the events hold exactly the permitted
  // starts.
  EXPECT_EQ(p.events.size(), kMaxNbfxDepth);
}

TEST(NbfxWriter, Records) {
  NbfxWriter w;
  w.write_short_element("GetPlc");
  w.write_short_xmlns("urn:x");
  w.write_end_element();
  // Inline strings are a size and their bytes, such as 0x06 before "GetPlc". The end record is a
  // single 0x01.
  EXPECT_EQ(w.bytes(), cat(cat(cat(b({0x40, 0x06}), "GetPlc"), "\x08\x05urn:x"), "\x01"));

  NbfxWriter p;
  p.write_prefix_element('s', "Body");
  p.write_prefixed_xmlns("r", "urn:r");
  p.write_must_understand();
  p.write_short_attribute("Lower", "1");
  // The '8' after "urn:r" is the type byte 0x38 of the attribute with prefix 's'. The literal is
  // broken before each "1" because a hex escape takes in all hex digits that follow: "\x011" would
  // be read as one escape instead of 0x01 and the character '1'.
  EXPECT_EQ(p.bytes(), cat(cat(b({0x70, 0x04}), "Body\x09\x01r\x05urn:r8\x0EmustUnderstand"),
                           "\x98\x01"
                           "1\x04\x05Lower\x98\x01"
                           "1"));

  NbfxWriter t;
  // 255 is the largest count that fits one byte, so this is the last text written as the short
  // record 0x99.
  t.write_text_end(std::string(255, 'x'));
  EXPECT_EQ(Bytes(t.bytes().begin(), t.bytes().begin() + 2), b({0x99, 0xFF}));
  NbfxWriter u;
  // One character more switches to 0x9D with a count of four bytes, 256 being 0x00 0x01 0x00 0x00;
  // the form with two count bytes is not used here. Type, count and text make 1 + 4 + 256 = 261
  // bytes.
  u.write_text_end(std::string(256, 'x'));
  EXPECT_EQ(Bytes(u.bytes().begin(), u.bytes().begin() + 5), b({0x9D, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(u.bytes().size(), 261u);

  NbfxWriter m;
  // Names and other inline strings have a size in seven-bit groups, so their second size byte
  // appears at 128, while the count of a text record stays one byte up to 255.
  m.write_nbfx_string(std::string(128, 'y'));
  EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().begin() + 2), b({0x80, 0x01}));

  NbfxWriter bad;
  // This method always writes a one-byte count and throws for a longer text rather than cutting
  // it. Callers with text of unknown length need write_text_end, which picks the record by size.
  EXPECT_THROW(bad.write_chars8_text(std::string(256, 'x')), std::logic_error);
}

TEST(NbfxWriter, WhatItWritesReadsBack) {
  NbfxWriter w;
  w.write_prefix_element('s', "Envelope");
  w.write_prefixed_xmlns("s", "http://www.w3.org/2003/05/soap-envelope");
  w.write_prefix_element('a', "Action");
  w.write_must_understand();
  w.write_text_end("urn:act");
  w.write_short_element("AcknowledgementRange");
  w.write_short_attribute("Lower", "1");
  w.write_short_attribute("Upper", "12");
  w.write_end_element();
  w.write_end_element();
  SessionDictionary dict;
  // Action gets no end call of its own, yet the events must show its end, since write_text_end
  // closed it. The values "1" and "12" come back as the strings they were written as.
  auto events = parse_nbfx(w.bytes(), dict);
  const XmlEvents want = {
      XmlEvent::start("s", "Envelope"),
      XmlEvent::xmlns("s", "http://www.w3.org/2003/05/soap-envelope"),
      XmlEvent::start("a", "Action"),
      XmlEvent::attribute("s", "mustUnderstand", "1"),
      XmlEvent::text("urn:act"),
      XmlEvent::end(),
      XmlEvent::start("", "AcknowledgementRange"),
      XmlEvent::attribute("", "Lower", "1"),
      XmlEvent::attribute("", "Upper", "12"),
      XmlEvent::end(),
      XmlEvent::end(),
  };
  EXPECT_EQ(events, want);
}

TEST(NbfxReader, ElementTextByName) {
  // Holds two elements named Identifier, the first with text and the second empty, and a
  // MessageNumber whose text sits one level deeper.
  const XmlEvents events = {
      XmlEvent::start("r", "SequenceAcknowledgement"),
      XmlEvent::start("r", "Identifier"),
      XmlEvent::text("ack-id"),
      XmlEvent::end(),
      XmlEvent::end(),
      XmlEvent::start("r", "Sequence"),
      XmlEvent::start("r", "Identifier"),
      XmlEvent::end(),
      XmlEvent::start("r", "MessageNumber"),
      XmlEvent::start("x", "Inner"),
      XmlEvent::text("7"),
      XmlEvent::end(),
      XmlEvent::end(),
      XmlEvent::end(),
  };
  // The name is matched without its prefix: "Identifier" finds r:Identifier.
  EXPECT_EQ(element_text_by_name(events, "Identifier"), "ack-id");
  EXPECT_EQ(element_text_by_name(events, "MessageNumber"), "7");  // text at any depth below the match
  // A name that does not occur gives no value rather than an empty string, so callers can tell it
  // from a found text.
  EXPECT_EQ(element_text_by_name(events, "Action"), std::nullopt);
  // An empty first match lets a later element of the name match.
  const XmlEvents later = {XmlEvent::start("", "A"), XmlEvent::end(), XmlEvent::start("", "A"), XmlEvent::text("2"),
                           XmlEvent::end()};
  // The search does not stop at the first A, which closes without text, so callers cannot take the
  // result as proof that the first element of the name had content.
  EXPECT_EQ(element_text_by_name(later, "A"), "2");
}

}  // namespace
}  // namespace korvidane::wcf
