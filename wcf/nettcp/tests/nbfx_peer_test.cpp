// The binary XML codec beside Mono's XmlDictionaryWriter and reader: documents
// Mono writes (static and session dictionary records, typed texts) read as
// Mono reads them, and documents our writer makes read by Mono unchanged.
#include <gtest/gtest.h>

#include "wcf/nettcp/nbfx.hpp"
#include "wcf/nettcp/tests/event_dump.hpp"
#include "wcf/nettcp/tests/mono_peer.hpp"

namespace korvidane::wcf {
namespace {

using namespace korvidane::wcf::testing;

TEST(NbfxMono, ReadsWhatMonoWrites) {
  KV_REQUIRE_PEER(mono_peer_missing("NbfxPeer.exe").empty(), mono_peer_missing("NbfxPeer.exe"));
  const auto peer = mono_peer_path("NbfxPeer.exe");
  const auto out = run_mono_peer(peer, {"samples"}, {});
  const auto lines = split(out, '\n');
  int documents = 0;
  for (const auto& line : lines) {
    const auto fields = split(line, '\t');
    // Only lines of three tab-separated fields are samples: the document in hex, its session
    // strings and Mono's dump. Other output is passed over.
    if (fields.size() != 3) continue;
    SessionDictionary dict;
    // The strings are added in the order Mono lists them, because an odd id in the document finds
    // its string by position. An empty field splits into no items and leaves the dictionary empty.
    for (const auto& s : split(fields[1], ',')) {
      const auto b = unhex(s);
      dict.add(std::string(b.begin(), b.end()));
    }
    const auto doc = unhex(fields[0]);
    auto parsed = parse_nbfx_checked(doc, dict);
    EXPECT_FALSE(parsed.error) << *parsed.error;
    // A qualified-name text reads as the name alone here; Mono keeps the prefix.
    std::string mono = fields[2];
    // Each pass cuts "s:" from one match, and the result no longer matches the search, so the loop
    // ends.
    for (std::size_t at; (at = mono.find("T:s:MustUnderstand")) != std::string::npos;) mono.replace(at, 4, "T:");
    std::string why;
    EXPECT_TRUE(dumps_agree(dump_events(parsed.events), mono, &why)) << why;
    ++documents;
  }
  // Without this count, a peer that failed and printed no sample would let the test pass with
  // nothing compared.
  EXPECT_EQ(documents, 2) << out.substr(0, 2000);
}

TEST(NbfxMono, MonoReadsWhatWeWrite) {
  KV_REQUIRE_PEER(mono_peer_missing("NbfxPeer.exe").empty(), mono_peer_missing("NbfxPeer.exe"));
  const auto peer = mono_peer_path("NbfxPeer.exe");
  NbfxWriter w;
  w.write_prefix_element('s', "Envelope");
  w.write_prefixed_xmlns("s", "http://www.w3.org/2003/05/soap-envelope");
  w.write_prefixed_xmlns("r", "http://schemas.xmlsoap.org/ws/2005/02/rm");
  w.write_prefix_element('r', "AcknowledgementRange");
  w.write_must_understand();
  w.write_short_attribute("Lower", "1");
  w.write_short_attribute("Upper", "42");
  w.write_end_element();
  w.write_short_element("GetBlockData");
  w.write_short_xmlns("Harth.Tessel.Ios.CI.BL.BlockAlgoManager.M1.N1");
  w.write_short_element("entityId");
  // This text leaves its element open and needs the explicit end below; write_text_end closes the
  // element together with the text.
  w.write_chars8_text("0b7e6a4c-1d2e-4f00-8a9b-aabbccddeeff");
  w.write_end_element();
  w.write_short_element("long");
  // 300 characters exceed the one-byte count and force the longer text record, which the short
  // texts here do not reach.
  w.write_text_end(std::string(300, 'q'));
  w.write_short_element("short");
  // Five characters but seven bytes in UTF-8, so a count of characters instead of bytes would
  // break the reading.
  w.write_text_end("Grüße");
  w.write_end_element();
  w.write_end_element();
  const auto doc = w.take();
  const auto out = run_mono_peer(peer, {"read"}, {hex(doc)});
  // The dictionary stays empty, as the writer is given no session strings.
  SessionDictionary dict;
  std::string why;
  // Output with no lines has no first item, so it is replaced by an empty dump, which then fails
  // the comparison with a message.
  const std::string mono = split(out, '\n').empty() ? "" : split(out, '\n')[0];
  EXPECT_TRUE(dumps_agree(dump_events(parse_nbfx(doc, dict)), mono, &why)) << why << "\n" << out.substr(0, 500);
}

}  // namespace
}  // namespace korvidane::wcf
