/*
 * Follows ADS symbols from their two sources, the uploaded binary table and the TPY XML file, to
 * the variables made from them. The first tests feed hand-built bytes to the type mapping and the
 * table parser. The upload tests then run a client against an in-process device over loopback and
 * compare both the returned bytes and the requests the device recorded. The last tests drive the
 * two loaders end to end, including the errors they give before a file or a connection is usable.
 * Device settings must be in place before the upload starts, because the device answers from them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "comm/tcp/comm_tcp.hpp"
#include "core/coroutine_frames.hpp"
#include "io/ads/loaders.hpp"
#include "io/ads/symbols.hpp"
#include "io/ads/tests/device.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/run.hpp"
#include "tests/support/tcp_pair.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::ads::symbols_tests {
namespace {

namespace asio = boost::asio;
using testing::Device;

const AmsNetId kTarget{5, 24, 77, 10, 1, 1};
const std::vector<std::string> kAll{"Inputs", "Outputs", "Other"};
const std::vector<std::string> kOutputs{"Outputs"};
const core::VarMachineDto kMachine{};

// One symbol table entry as a controller uploads it; `pad` bytes of alignment
// follow the comment.
core::Bytes entry(const AdsSymbol& s, std::size_t pad = 0) {
  // Builds the fixed head first, then the three texts, then the padding. The order of the writes
  // is the layout that parse_symbol_table reads, so moving one write shifts all fields after it.
  core::Bytes out;
  // The length covers the whole entry: a head of 30 bytes (six u32 and three u16), each text with
  // its closing zero, and the padding. For .a, INT, first and a pad of 3 that is 30 + 3 + 4 + 6 +
  // 3 = 46.
  const std::uint32_t len =
      static_cast<std::uint32_t>(30 + s.name.size() + 1 + s.type_name.size() + 1 + s.comment.size() + 1 + pad);
  core::WireWriter(out).u32le(len);
  core::WireWriter(out).u32le(s.group);
  core::WireWriter(out).u32le(s.offset);
  core::WireWriter(out).u32le(s.size);
  core::WireWriter(out).u32le(0);
  core::WireWriter(out).u32le(0);
  // The three text lengths leave out the closing zero, although the entry length above counts it.
  core::WireWriter(out).u16le(static_cast<std::uint16_t>(s.name.size()));
  core::WireWriter(out).u16le(static_cast<std::uint16_t>(s.type_name.size()));
  core::WireWriter(out).u16le(static_cast<std::uint16_t>(s.comment.size()));
  for (const std::string* t : {&s.name, &s.type_name, &s.comment}) {
    out.insert(out.end(), t->begin(), t->end());
    out.push_back(0);
  }
  // After the texts only the pad bytes are still absent, so this adds exactly pad zeros and makes
  // the size agree with the length field.
  out.resize(len, 0);
  return out;
}

TEST(AdsSymbolMapping, TypesPointsNamesAndAddresses) {
  struct Case {
    const char* type;
    const char* decoder;  // "" = skipped
    std::uint32_t bits;
  };
  // Type names match regardless of case and surrounding blanks, as byte and the padded DINT show.
  // Strings, arrays, TIME and structure names yield no type at all.
  const Case cases[] = {
      {"BOOL", "Bool", 1},
      {"byte", "UInt8", 8},
      {" DINT ", "Int32 LittleEndian", 32},
      {"dint", "Int32 LittleEndian", 32},
      {"SINT", "Int8", 8},
      {"UINT16", "UInt16 LittleEndian", 16},
      {"LREAL", "Double LittleEndian", 64},
      {"REAL", "Single LittleEndian", 32},
      {"ULINT", "UInt64 LittleEndian", 64},
      {"LINT", "Int64 LittleEndian", 64},
      {"STRING(80)", "", 0},
      {"ARRAY [0..9] OF INT", "", 0},
      {"TIME", "", 0},
      {"ST_Motor", "", 0},
  };
  for (const Case& c : cases) {
    auto t = ads_type_table(c.type);
    if (*c.decoder == 0) {
      EXPECT_FALSE(t.has_value()) << c.type;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.type;
    EXPECT_EQ(t->type_name, c.decoder) << c.type;
    EXPECT_EQ(t->size_in_bits, c.bits) << c.type;
  }
  // The groups pick the point: 0xF020 gives an input, 0xF030 an output and 0x4020 neither. The
  // last symbol has an unsupported type, so it must vanish from every result.
  const std::vector<AdsSymbol> symbols = {
      {".bStart", "BOOL", "start", 0xF020, 3, 1},      {".bLamp", "BOOL", "", 0xF030, 0, 1},
      {"MAIN.count", "DINT", "", 0xF020, 8, 4},        {"..gCounter", "UDINT", "", 0x4020, 16, 4},
      {"MAIN.name", "STRING(80)", "", 0x4020, 20, 81},
  };
  auto outputs = symbols_to_variables(symbols, {"Outputs"});
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].name, "bLamp");
  EXPECT_EQ(outputs[0].type_name, "Bool");
  EXPECT_EQ(outputs[0].size_in_bits, 1u);
  EXPECT_TRUE(outputs[0].write);
  auto all = symbols_to_variables(symbols, kAll);
  // Five symbols go in and four come out, in table order, since STRING(80) is dropped. Leading
  // dots are stripped, both of them in ..gCounter, while the dot inside MAIN.count stays.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].name, "bStart");
  EXPECT_FALSE(all[0].write);
  EXPECT_EQ(all[0].comment, "start");
  // Addresses are kept as decimal text: 0xF020 is 61472.
  EXPECT_EQ(all[0].parameters.at("AdsIndexGroup"), "61472");
  EXPECT_EQ(all[0].parameters.at("AdsIndexOffset"), "3");
  EXPECT_EQ(all[2].name, "MAIN.count");
  EXPECT_EQ(all[3].name, "gCounter");
  EXPECT_EQ(ads_symbol_point(0x4020), "Other");
  EXPECT_EQ(ads_symbol_point(0xF021), "Inputs");
  EXPECT_EQ(ads_symbol_point(0xF031), "Outputs");
}

TEST(AdsSymbolTable, WalksEntriesAndStopsQuietlyAtABadOne) {
  // The 3 pad bytes make the walk depend on the entry length. A parser that moved on by the text
  // sizes alone would start the second entry 3 bytes early.
  core::Bytes table = entry({".a", "INT", "first", 0x4020, 0, 2}, 3);
  core::Bytes second = entry({"MAIN.\xE9t\xE9", "BYTE", "", 0x4020, 2, 1});
  table.insert(table.end(), second.begin(), second.end());
  auto symbols = parse_symbol_table(table);
  ASSERT_EQ(symbols.size(), 2u);
  EXPECT_EQ(symbols[0].name, ".a");
  EXPECT_EQ(symbols[0].comment, "first");
  EXPECT_EQ(symbols[1].name, "MAIN.\xC3\xA9t\xC3\xA9");  // Latin-1 bytes become UTF-8 text
  EXPECT_EQ(symbols[1].offset, 2u);
  // An entry that claims more than is left, or less than its head, ends the walk.
  core::Bytes bad = table;
  core::Bytes third = entry({".c", "INT", "", 0x4020, 4, 2});
  // The low length byte now claims 255 bytes while the entry has only 38, so the walk must end and
  // keep the two entries before it.
  third[0] = 0xFF;
  bad.insert(bad.end(), third.begin(), third.end());
  EXPECT_EQ(parse_symbol_table(bad).size(), 2u);
  // A length of 12 is shorter than the 30-byte head. Accepting it would make the walk read its
  // next entry from the middle of this one.
  third[0] = 12;
  third[1] = 0;
  // Cuts the previous bad entry off again, so that the new one directly follows the two good ones.
  bad.resize(table.size());
  bad.insert(bad.end(), third.begin(), third.end());
  EXPECT_EQ(parse_symbol_table(bad).size(), 2u);
  // Names longer than the entry are clamped to the table.
  core::Bytes clamp = entry({".zz", "INT", "", 0x4020, 4, 2});
  // Byte 24 is the low byte of the name length, right after the six u32 fields. It now says 200 in
  // an entry of 39 bytes, and the entry must still be returned.
  clamp[24] = 200;
  EXPECT_EQ(parse_symbol_table(clamp).size(), 1u);
}

// Uploads from the in-process device over a loopback link.
std::pair<std::expected<core::Bytes, std::string>, std::vector<testing::Request>> upload(Device& device) {
  std::expected<core::Bytes, std::string> got;
  korvidane::testing::run([&]() -> asio::awaitable<void> {
    auto links = co_await korvidane::testing::tcp_pair();
    std::shared_ptr<core::Comm> server = std::move(links.server);
    // The device has to be running before the upload is awaited, or the client's first request
    // would find nobody to answer it. The local server pointer stays so that the link can be
    // closed below.
    asio::co_spawn(co_await asio::this_coro::executor, device.serve_owned(server), asio::detached);
    // The target id and port 851 are the same ones the upload tests give their Device.
    AdsClient client(std::move(links.client), AmsAddress{kTarget, 851, {1, 1, 1, 1, 1, 1}, 32905});
    got = co_await upload_symbol_table(client);
    client.close();
    server->close();
  });
  return {std::move(got), device.requests};
}

TEST(AdsUpload, SmallTableInOneReadAndShortInfoNone) {
  Device device(kTarget, 851);
  core::Bytes table = entry({".a", "INT", "", 0x4020, 0, 2});
  device.set_symbol_table(table, 1);
  auto [got, requests] = upload(device);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, table);
  // Two requests make up a small upload: one for the upload info, then a single read of the table
  // from offset 0.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].group, kGroupSymbolTable);
  EXPECT_EQ(requests[1].offset, 0u);

  Device shorter(kTarget, 851);
  shorter.set_symbol_table(table, 1);
  // With only 4 bytes of upload info the result is an empty table and not an error, and no table
  // read follows.
  shorter.set_upload_info_length(4);
  auto [none, asked] = upload(shorter);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(asked.size(), 1u);
}

TEST(AdsUpload, LargeTableComesInPiecesOfWholeEntries) {
  Device device(kTarget, 851);
  core::Bytes table;
  std::vector<AdsSymbol> symbols;
  // Entries take 85 to 88 bytes as the pad cycles through 0 to 3, so the loop stops after 810
  // entries with 70063 bytes. That is more than one piece of 65536 bytes, and the piece limit
  // falls inside an entry: 757 entries fill 65479 bytes and the next needs 86.
  for (std::uint32_t i = 0; table.size() < 70'000; ++i) {
    AdsSymbol s{fmt::format("MAIN.var{:05}", i), "DINT", "a comment that makes entries longer", 0x4020, i * 4, 4};
    core::Bytes e = entry(s, i % 4);
    table.insert(table.end(), e.begin(), e.end());
    symbols.push_back(s);
  }
  device.set_symbol_table(table, static_cast<std::uint32_t>(symbols.size()));
  auto [got, requests] = upload(device);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, table);
  ASSERT_GE(requests.size(), 3u);
  // A table too large for one read is asked for with the top bit set in the offset, and later
  // pieces use higher offsets. Request 0 is the upload info.
  EXPECT_EQ(requests[1].offset, 0x80000000u);
  EXPECT_EQ(requests[1].length, 65536u);
  EXPECT_GT(requests[2].offset, 0x80000000u);
  EXPECT_EQ(parse_symbol_table(*got).size(), symbols.size());
}

TEST(AdsUpload, AnEntryLargerThanAPieceEndsTheUploadInsteadOfLooping) {
  Device device(kTarget, 851);
  AdsSymbol huge{".huge", "INT", "", 0x4020, 0, 2};
  // The entry is 30 + 6 + 4 + 1 + 70000 = 70041 bytes long, so no piece of 65536 bytes can hold it
  // whole.
  core::Bytes table = entry(huge, 70'000);
  device.set_symbol_table(table, 1);
  auto [got, requests] = upload(device);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "symbol upload failed: the piece at symbol 0 (byte 0) holds no whole entry");
  // One info request and one piece: without progress the upload must give up at once, not ask for
  // the same piece again.
  EXPECT_EQ(requests.size(), 2u);
}

TEST(AdsUpload, RefusedUploadAndOversizedTable) {
  Device device(kTarget, 851);
  device.refuse(kGroupUploadInfo, 0x701);
  auto [got, requests] = upload(device);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "symbol upload failed: ADS error: ADS result code 1793 (0x701): service is not supported by the server");

  Device huge(kTarget, 851);
  huge.set_symbol_table(entry({".a", "INT", "", 0x4020, 0, 2}), 1);
  // One byte above the limit of 256 MiB. The single recorded request shows that the length is
  // checked before any table data is read.
  huge.announce_table_length((256u << 20) + 1);
  auto [refused, asked] = upload(huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "symbol upload failed: symbol table of 268435457 bytes above the limit of 268435456 bytes");
  EXPECT_EQ(asked.size(), 1u);
}

TEST(AdsUpload, AnnouncedLengthWithinTheLimitHoldsOnlyWhatArrives) {
  // 200 MB announced, one short entry sent: the table is that entry, not a
  // buffer of the announced size.
  Device device(kTarget, 851);
  const core::Bytes table = entry({".a", "INT", "", 0x4020, 0, 2});
  device.set_symbol_table(table, 1);
  device.announce_table_length(200u << 20);
  auto [got, requests] = upload(device);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, table);
  EXPECT_EQ(requests.size(), 2u);
}

const char* kTpy = R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<PlcProjectInfo>
  <Symbols>
    <Symbol><Name>.bStart</Name><Type>BOOL</Type><IGroup>61472</IGroup><IOffset>3</IOffset><BitSize>1</BitSize>
      <Comment> Start button </Comment></Symbol>
    <Symbol><Name>.rSet</Name><Type>lreal</Type><IGroup>61488</IGroup><IOffset>8</IOffset></Symbol>
    <Symbol><Name></Name><Type>INT</Type><IGroup>16416</IGroup><IOffset>0</IOffset></Symbol>
    <Symbol><Name>MAIN.h&#xE9;x</Name><Type>INT</Type><IGroup>0x4020</IGroup><IOffset>+2</IOffset></Symbol>
    <Symbol><Name>MAIN.text</Name><Type>STRING(80)</Type><IGroup>16416</IGroup><IOffset>4</IOffset></Symbol>
    <Other><Name>MAIN.no</Name></Other>
  </Symbols>
</PlcProjectInfo>
)";

TEST(AdsTpy, SymbolsOfTheFileAndWrappedRoot) {
  auto symbols = parse_tpy(kTpy);
  ASSERT_TRUE(symbols.has_value()) << symbols.error();
  auto vars = symbols_to_variables(*symbols, kAll);
  // Three of the five Symbol elements survive: the one without a name and the STRING(80) are
  // dropped, and the element called Other is not a symbol.
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars[0].name, "bStart");
  EXPECT_EQ(vars[0].type_name, "Bool");
  EXPECT_FALSE(vars[0].write);
  EXPECT_EQ(vars[0].comment, "Start button");
  EXPECT_EQ(vars[0].parameters.at("AdsIndexGroup"), "61472");
  EXPECT_EQ(vars[1].type_name, "Double LittleEndian");
  EXPECT_TRUE(vars[1].write);
  EXPECT_EQ(vars[2].name, "MAIN.h\xC3\xA9x");
  // Numbers are read as decimal, so 0x4020 stops at the x and gives 0, while the plus sign in +2
  // is accepted.
  EXPECT_EQ(vars[2].parameters.at("AdsIndexGroup"), "0");
  EXPECT_EQ(vars[2].parameters.at("AdsIndexOffset"), "2");

  // Starting at the root element leaves out the XML declaration, which is not allowed inside
  // another element.
  std::string wrapped = std::string("<TcModuleClass>") + (std::strstr(kTpy, "<PlcProjectInfo>")) + "</TcModuleClass>";
  auto again = parse_tpy(wrapped);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(symbols_to_variables(*again, kAll), vars);
}

TEST(AdsTpy, ErrorsAndNoEntityExpansion) {
  EXPECT_EQ(parse_tpy("").error(), "Cannot parse");
  EXPECT_TRUE(parse_tpy("<PlcProjectInfo><Symbols>").error().starts_with("Malformed XML. "));
  EXPECT_TRUE(parse_tpy("<Root/>")->empty());
  // A DTD with entities is not read: the entity reference stays unexpanded text.
  const char* dtd = R"(<?xml version="1.0"?>
<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd"><!ENTITY y "BOOL">]>
<PlcProjectInfo><Symbols><Symbol><Name>.a</Name><Type>&y;</Type><IGroup>61472</IGroup></Symbol>
<Symbol><Name>&x;</Name><Type>BOOL</Type><IGroup>61472</IGroup></Symbol></Symbols></PlcProjectInfo>)";
  auto symbols = parse_tpy(dtd);
  ASSERT_TRUE(symbols.has_value()) << symbols.error();
  for (const auto& s : *symbols) EXPECT_EQ(s.name.find("root:"), std::string::npos);
  // If y were expanded to BOOL, both symbols would map and the count would be 2. Unexpanded, the
  // first has no known type.
  EXPECT_TRUE(symbols_to_variables(*symbols, kAll).size() <= 1);
}

TEST(AdsTpyLoader, FileChoiceAndErrors) {
  korvidane::testing::run([&]() -> asio::awaitable<void> {
    AdsTpyLoader loader;
    EXPECT_EQ(loader.id(), "ads-tpy");
    EXPECT_TRUE(loader.accepts("ADS"));
    EXPECT_FALSE(loader.accepts("ads"));
    auto none = co_await loader.get_variables(kMachine, kAll);
    EXPECT_EQ(none.error(), "no TPY file selected");
    korvidane::testing::peers::TempDir dir;
    const std::string path = dir.path + "/plc.tpy";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader reads it.
    std::ofstream(path) << kTpy;
    // Choosing a file succeeds even when it does not exist; the error appears only when the
    // variables are read.
    EXPECT_TRUE(loader.set_file(path + ".missing").has_value());
    auto missing = co_await loader.get_variables(kMachine, kAll);
    EXPECT_EQ(missing.error(), "read " + path + ".missing: No such file or directory");
    (void)loader.set_file(path);
    auto got = co_await loader.get_variables(kMachine, kOutputs);
    // The ASSERT macros of gtest use a plain return, which a coroutine may not contain, hence
    // CO_ASSERT here.
    CO_ASSERT(got.has_value());
    CO_ASSERT(got->variables.size() == 1);
    EXPECT_EQ(got->variables[0].name, "rSet");
    auto machines = co_await loader.get_machines();
    EXPECT_EQ(machines->at(0).name, "Machine");
  });
}

TEST(AdsOnlineLoaderTest, UploadsOverItsOwnLinkAndChecksSettingsFirst) {
  Device device(kTarget, 851);
  core::Bytes table = entry({".bLamp", "BOOL", "lamp", 0xF030, 0, 1});
  core::Bytes second = entry({"MAIN.n", "DINT", "", 0xF020, 4, 4});
  table.insert(table.end(), second.begin(), second.end());
  device.set_symbol_table(table, 2);
  // The target id has four parts instead of six, so the first attempt with these settings must
  // fail on it.
  const core::JsonValue settings{
      {"hostname", "127.0.0.1"}, {"sourceAmsNetId", "1.2.3.4.1.1"}, {"targetAmsNetId", "5.24.77.10"}};
  const std::string good_target = "5.24.77.10.1.1";
  const std::string tc3 = "TwinCAT 3";
  korvidane::testing::run([&]() -> asio::awaitable<void> {
    AdsOnlineLoader loader;
    EXPECT_FALSE(loader.set_file("x").has_value());
    auto no_host = co_await loader.get_variables(kMachine, kAll);
    EXPECT_EQ(no_host.error(),
              "ADS online loader: connection has no hostname — set it in the connection settings first");
    auto plc = co_await loader.get_machines();
    EXPECT_EQ(plc->at(0).name, "PLC");

    // Port 0 lets the system choose a free port, which is read back below and put into the
    // settings.
    auto listener = co_await comm::tcp::CommTcpServerConnector::bind("127.0.0.1", 0, {});
    CO_ASSERT(listener.has_value());
    const std::uint16_t port = (*listener)->local_port();
    core::JsonValue s = settings;
    s["port"] = port;
    (void)loader.set_settings(s);
    auto bad_target = co_await loader.get_variables(kMachine, kAll);
    EXPECT_EQ(bad_target.error(), "invalid or missing target AmsNetId");
    s["targetAmsNetId"] = good_target;
    s["twincatVersion"] = tc3;
    (void)loader.set_settings(s);
    auto named = co_await loader.get_machines();
    EXPECT_EQ(named->at(0).name, "127.0.0.1");

    // The lambda is a named local because its coroutine reaches the captures through the lambda
    // object, which must outlive it. It accepts one link, enough for the one successful upload.
    auto serve = [&]() -> asio::awaitable<void> {
      auto link = co_await (*listener)->accept();
      if (link) co_await device.serve(**link);
    };
    asio::co_spawn(co_await asio::this_coro::executor, serve(), asio::detached);
    auto got = co_await loader.get_variables(kMachine, kOutputs);
    CO_ASSERT(got.has_value());
    CO_ASSERT(got->variables.size() == 1);
    EXPECT_EQ(got->variables[0].name, "bLamp");
    EXPECT_TRUE(got->variables[0].write);

    // Nothing listens any more: the connect failure names host and port.
    listener->reset();
    auto refused = co_await loader.get_variables(kMachine, kAll);
    CO_ASSERT(!refused.has_value());
    EXPECT_TRUE(refused.error().starts_with(fmt::format("connect to 127.0.0.1:{} failed: ", port))) << refused.error();
  });
}

}  // namespace
}  // namespace korvidane::io::ads::symbols_tests

KV_COROUTINE_FRAMES_END
