// The simulated S7 controller: its answers frame by frame, and a client
// session served over loopback TCP and the in-memory pipe.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <boost/asio/detached.hpp>

#include "comm/virtual/virtual_pipe.hpp"
#include "io/siemens/server.hpp"
#include "io/siemens/session.hpp"
#include "io/siemens/tests/fixture.hpp"
#include "io/siemens/tests/hex.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::siemens {
namespace {

namespace asio = boost::asio;
using test::hex;
using test::to_hex;

// A request frame carrying one S7 job.
Bytes job_frame(Bytes parameter, Bytes data = {}, S7Rosctr type = S7Rosctr::Job) {
  S7Packet p;
  p.type = type;
  p.pdu_ref = 0x0102;
  p.parameter = std::move(parameter);
  p.data = std::move(data);
  return TpktPacket::encode(CotpPacket::data_tpdu(0x80, p.encode()).encode());
}

struct Served {
  std::shared_ptr<core::ServerState> state = std::make_shared<core::ServerState>();
  SiemensServer server;
  S7ClientState client;
  explicit Served(CpuType cpu = CpuType::S71500) : server({}, cpu, state) {}

  // The reply PDU to one job, parsed.
  S7Packet ask(Bytes parameter, Bytes data = {}, S7Rosctr type = S7Rosctr::Job) {
    Bytes reply = server.handle_frame(job_frame(std::move(parameter), std::move(data), type), false, client);
    auto tpdu = CotpPacket::parse(*TpktPacket::parse(reply));
    EXPECT_EQ(tpdu->tpdu_nr, 0x80);
    auto pdu = S7Packet::parse(tpdu->data);
    EXPECT_TRUE(pdu.has_value());
    EXPECT_EQ(pdu->pdu_ref, 0x0102);
    return *pdu;
  }
};

// Read or write parameter with items given as (ts, length, db, area, address).
Bytes items_param(std::uint8_t function, std::vector<S7VariableItem> items) {
  Bytes out{function, static_cast<std::uint8_t>(items.size())};
  for (const auto& i : items) i.encode_into(out);
  return out;
}

S7VariableItem item(std::uint8_t ts, std::uint16_t len, std::uint16_t db, std::uint8_t area, std::uint32_t address) {
  S7VariableItem i;
  i.transport_size = ts;
  i.length = len;
  i.db = db;
  i.area = area;
  i.address = address;
  return i;
}

TEST(SiemensServer, ConnectConfirmSetupAndLog) {
  Served s;
  CotpPacket cr;
  cr.type = CotpPduType::ConnectionRequest;
  cr.src_ref = 0x0007;
  cr.parameters = {
      {0xC1, hex("01 00")}, {0xC3, hex("00 00")}, {0xC2, hex("01 02")}, {0x87, hex("00 00")}, {0xC0, hex("0A")}};
  Bytes frame = TpktPacket::encode(cr.encode());
  Bytes cc = s.server.handle_frame(frame, false, s.client);
  EXPECT_EQ(to_hex(cc), "03 00 00 16 11 D0 00 07 00 01 00 C1 02 01 00 C2 02 01 02 C0 01 0A");

  // The setup reply echoes the request, with the PDU length capped at 960.
  auto setup = s.ask(encode_setup_param(8, 8, 1920));
  EXPECT_EQ(setup.type, S7Rosctr::AckData);
  EXPECT_EQ(to_hex(setup.parameter), "F0 00 00 08 00 08 03 C0");
  EXPECT_EQ(s.client.pdu_length, 960);

  auto log = s.state->request_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].data, (std::vector<std::pair<std::string, std::string>>{{"ReqLen", std::to_string(frame.size())},
                                                                           {"RespLen", "22"}}));
  EXPECT_EQ(s.state->ext_reads(), 2u);

  // A disconnect request is confirmed and the client stays served.
  CotpPacket dr;
  dr.type = CotpPduType::DisconnectRequest;
  dr.src_ref = 7;
  EXPECT_EQ(to_hex(s.server.handle_frame(TpktPacket::encode(dr.encode()), false, s.client)),
            "03 00 00 0B 06 C0 00 07 00 01 00");
}

TEST(SiemensServer, ReadsAndWritesByElementSize) {
  Served s;
  // Empty memory reads as zeros.
  auto r = s.ask(items_param(kFuncRead, {item(kTsByte, 4, 1, 0x84, 800)}));
  EXPECT_EQ(to_hex(r.parameter), "04 01");
  EXPECT_EQ(to_hex(r.data), "FF 04 00 20 00 00 00 00");

  auto w = s.ask(items_param(kFuncWrite, {item(kTsByte, 2, 0, 0x83, 80)}), hex("00 04 00 10 AB CD"));
  EXPECT_EQ(to_hex(w.parameter), "05 01");
  EXPECT_EQ(to_hex(w.data), "FF");
  EXPECT_EQ(to_hex(s.ask(items_param(kFuncRead, {item(kTsByte, 2, 0, 0x83, 80)})).data), "FF 04 00 10 AB CD");
  EXPECT_EQ(to_hex(s.ask(items_param(kFuncRead, {item(kTsByte, 1, 0, 0x83, 88)})).data), "FF 04 00 08 CD");

  // A bit write changes that bit only; a bit read answers one bit.
  s.ask(items_param(kFuncWrite, {item(kTsBit, 1, 0, 0x83, 82)}), hex("00 03 00 01 01"));
  EXPECT_EQ(to_hex(s.ask(items_param(kFuncRead, {item(kTsByte, 1, 0, 0x83, 80)})).data), "FF 04 00 08 AF");
  EXPECT_EQ(to_hex(s.ask(items_param(kFuncRead, {item(kTsBit, 1, 0, 0x83, 82)})).data), "FF 03 00 01 01");

  // Words count 2 bytes an element, reals 4 and answer in bytes, integers in bits.
  EXPECT_EQ(to_hex(s.ask(items_param(kFuncRead, {item(kTsWord, 1, 0, 0x83, 80)})).data), "FF 04 00 10 AF CD");
  EXPECT_EQ(to_hex(s.ask(items_param(kFuncRead, {item(kTsReal, 1, 0, 0x83, 80)})).data), "FF 07 00 04 AF CD 00 00");
  EXPECT_EQ(to_hex(s.ask(items_param(kFuncRead, {item(0x05, 1, 0, 0x83, 80)})).data), "FF 05 00 10 AF CD");

  // Counters are 2-byte elements numbered from 0: counters 3 and 4 do not overlap.
  s.ask(items_param(kFuncWrite, {item(kTsCounter, 2, 0, 0x1C, 3)}), hex("00 09 00 04 00 03 00 04"));
  EXPECT_EQ(to_hex(s.ask(items_param(kFuncRead, {item(kTsCounter, 1, 0, 0x1C, 4)})).data), "FF 09 00 02 00 04");
  EXPECT_EQ(to_hex(s.ask(items_param(kFuncRead, {item(kTsCounter, 2, 0, 0x1C, 3)})).data), "FF 09 00 04 00 03 00 04");
}

// Each item of a multi-item job is answered on its own.
TEST(SiemensServer, MultiItemJobsAnswerEachItem) {
  Served s;
  auto r = s.ask(items_param(kFuncRead, {item(kTsByte, 1, 1, 0x84, 0), item(kTsByte, 4, 1, 0x84, (1u << 21) - 8),
                                         item(0x0B, 1, 1, 0x84, 0), item(kTsWord, 1, 2, 0x84, 16)}));
  EXPECT_EQ(to_hex(r.parameter), "04 04");
  // 1 byte and its fill byte, out of range, unsupported transport size, a word.
  EXPECT_EQ(to_hex(r.data), "FF 04 00 08 00 00 05 00 00 00 06 00 00 00 FF 04 00 10 00 00");

  auto w = s.ask(items_param(kFuncWrite, {item(kTsByte, 1, 1, 0x84, 0), item(kTsByte, 2, 1, 0x84, 8),
                                          item(kTsByte, 2, 1, 0x84, 24)}),
                 hex("00 04 00 08 11 00 00 04 00 08 22 00 00 04 00 10 33 44"));
  // The second item's data is one byte short of its two: refused alone.
  EXPECT_EQ(to_hex(w.data), "FF 07 FF");
  EXPECT_EQ(to_hex(s.ask(items_param(kFuncRead, {item(kTsByte, 5, 1, 0x84, 0)})).data), "FF 04 00 28 11 00 00 33 44");

  // A reply larger than the agreed PDU is refused as a whole.
  s.ask(encode_setup_param(1, 1, 240));
  auto big = s.ask(items_param(kFuncRead, {item(kTsByte, 230, 1, 0x84, 0)}));
  EXPECT_EQ(big.error_class, 0x85);
  EXPECT_TRUE(big.data.empty());
}

// Requests whose counts and lengths claim more than they carry, each handed
// over in a buffer of exactly its size (a sanitizer build sees any read past
// it): the answer covers what is whole, or there is none.
TEST(SiemensServer, LyingRequestsAreReadOnlyAsFarAsTheyGo) {
  Served s;
  auto answer = [&](const Bytes& frame) {
    auto exact = std::make_unique<std::uint8_t[]>(frame.size());
    std::copy(frame.begin(), frame.end(), exact.get());
    Bytes reply = s.server.handle_frame(std::span<const std::uint8_t>(exact.get(), frame.size()), false, s.client);
    if (reply.empty()) return std::string("none");
    auto pdu = S7Packet::parse(CotpPacket::parse(*TpktPacket::parse(reply))->data);
    return to_hex(pdu->parameter) + " | " + to_hex(pdu->data);
  };
  Bytes one_read = items_param(kFuncRead, {item(kTsByte, 1, 1, 0x84, 0)});
  Bytes counted_three = one_read;
  counted_three[1] = 3;
  Bytes cut_item = one_read;
  cut_item.pop_back();
  Bytes lying_header = job_frame(one_read);
  lying_header[7 + 7] = 0x40;  // parameter length of the S7 header, after TPKT and COTP
  struct Case {
    const char* what;
    Bytes frame;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"item count over the items", job_frame(counted_three), "04 01 | FF 04 00 08 00"},
      {"item cut short", job_frame(cut_item), "04 00 | "},
      {"parameter length over the packet", lying_header, "none"},
      {"write data length over the data",
       job_frame(items_param(kFuncWrite, {item(kTsByte, 2, 1, 0x84, 0)}), hex("00 04 01 00 11 22")), "05 01 | 07"},
      {"write data item header cut",
       job_frame(items_param(kFuncWrite, {item(kTsByte, 1, 1, 0x84, 0), item(kTsByte, 1, 1, 0x84, 8)}),
                 hex("00 04 00 08 11 00 00 04")),
       "05 02 | FF 07"},
      {"setup without its PDU length", job_frame(hex("F0 00 00 01 00 01 01")), "F0 00 00 01 00 01 01 | "},
      {"system state list request cut", job_frame(hex("00 01 12 04 11 44 01 00"), hex("FF 09 00 04 04 24"),
                                                  S7Rosctr::Userdata),
       "00 01 12 04 11 84 01 01 00 00 00 00 | FF 09 00 00"},
      {"user data parameter cut", job_frame(hex("00 01 12 04 11 44 01"), {}, S7Rosctr::Userdata),
       "00 01 12 04 11 44 01 | "},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.frame), c.want) << c.what;
}

TEST(SiemensServer, SystemStateListByCpu) {
  const Bytes szl_param = hex("00 01 12 04 11 44 01 00");
  const Bytes list_0424 = hex("FF 09 00 04 04 24 00 00");
  Served s1500(CpuType::S71500);
  auto r = s1500.ask(szl_param, list_0424, S7Rosctr::Userdata);
  EXPECT_EQ(r.type, S7Rosctr::Userdata);
  EXPECT_EQ(to_hex(r.parameter), "00 01 12 04 11 84 01 01 00 00 00 00");
  EXPECT_EQ(r.data.size(), 32u);
  EXPECT_EQ(to_hex(Bytes(r.data.begin(), r.data.begin() + 6)), "FF 09 00 1C 04 24");

  Served s300(CpuType::S7300);
  r = s300.ask(szl_param, list_0424, S7Rosctr::Userdata);
  EXPECT_EQ(r.type, S7Rosctr::AckData);
  EXPECT_EQ(r.parameter.size(), 8u);
  EXPECT_EQ(r.data.size(), 32u);
  EXPECT_EQ(to_hex(s300.ask(szl_param, hex("FF 09 00 04 00 11 00 00"), S7Rosctr::Userdata).data), "FF 09 00 00");
}

TEST(SiemensServer, RepliesOffInternalClientAndMalformedInput) {
  Served s;
  CotpPacket cr;
  cr.type = CotpPduType::ConnectionRequest;
  s.state->set_replies_enabled(false);
  EXPECT_TRUE(s.server.handle_frame(TpktPacket::encode(cr.encode()), false, s.client).empty());
  auto log = s.state->request_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].data.back(), (std::pair<std::string, std::string>{"DisabledReply", "true"}));
  s.state->set_replies_enabled(true);

  // The loopback client is answered but neither logged nor counted.
  EXPECT_FALSE(s.server.handle_frame(TpktPacket::encode(cr.encode()), true, s.client).empty());
  EXPECT_EQ(s.state->request_log_size(), 1u);
  EXPECT_EQ(s.state->ext_reads(), 1u);

  // Frames that do not parse get no reply and are not logged.
  for (const char* bad : {"03 00 00 05 01", "03 00 00 07 02 F0 80", "03 00 00 0C 02 F0 80 32 01 00 00 00",
                          "03 00 00 13 02 F0 80 32 01 00 00 00 01 00 01 00 00 09"}) {
    EXPECT_TRUE(s.server.handle_frame(hex(bad), false, s.client).empty()) << bad;
  }
  EXPECT_EQ(s.state->request_log_size(), 1u);
}

// Garbage on the stream does not end the client's loop; a client session then
// reads and writes through it, and the server's own poll shows the values.
TEST(SiemensServer, ServesSessionsOverTcpAndPipe) {
  test::run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<core::ServerState>();
    std::vector<core::Variable> vars;
    auto add = [&](std::string name, const char* area, const char* addr, std::uint32_t bits, std::string type,
                   const char* bit = "0") {
      core::Variable v;
      v.name = std::move(name);
      v.type_name = std::move(type);
      v.size_in_bits = bits;
      v.parameters = {{"SiemensDataType", area}, {"SiemensAddress", addr}, {"SiemensDb", "1"}, {"SiemensBit", bit}};
      vars.push_back(v);
    };
    add("speed", "DataBlock", "0", 32, "float");
    add("run", "Memory", "2", 1, "Bool", "5");
    add("c3", "Counter", "3", 16, "ushort");
    add("c4", "Counter", "4", 16, "ushort");
    auto server = std::make_shared<SiemensServer>(parse_s7_variables(vars), CpuType::S71500, state);

    test::LinkPair links = co_await test::tcp_pair();
    asio::co_spawn(ex, server->serve_client(std::move(links.server), false), asio::detached);
    // Frames that parse as nothing the controller answers: no reply, and the loop goes on.
    auto junk = co_await links.client->write(hex("03 00 00 06 FF FF 03 00 00 0A 02 F0 80 32 01 00"));
    CO_ASSERT(junk.has_value());
    const std::vector<std::uint8_t> tsap{0x01, 0x01};
    auto link = co_await connect_s7_tcp(std::move(links.client), tsap);
    CO_ASSERT(link.has_value());
    EXPECT_EQ((*link)->pdu_length(), 480);
    SiemensSession client(std::move(*link), parse_s7_variables(vars));

    auto pipe = comm::virtual_::make_virtual_pipe();
    asio::co_spawn(ex, server->serve_client(std::move(pipe.second), true), asio::detached);
    auto loop_link = co_await connect_s7_tcp(std::move(pipe.first), tsap);
    CO_ASSERT(loop_link.has_value());
    SiemensSession loopback(std::move(*loop_link), parse_s7_variables(vars));

    std::vector<core::WriteItem> writes{{"speed", 12.5}, {"run", true}, {"c3", 3}, {"c4", 4}};
    auto w = co_await client.write_pending(std::move(writes));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().display());
    CO_ASSERT(server->write("c4", 44).has_value());
    std::vector<std::vector<core::PollValue>> seen;
    seen.push_back(co_await client.poll());
    seen.push_back(co_await loopback.poll());
    seen.push_back(server->poll());
    for (const auto& values : seen) {
      CO_ASSERT(values.size() == 4);
      EXPECT_EQ(values[0].value, core::JsonValue(12.5));
      EXPECT_EQ(values[1].value, core::JsonValue(true));
      EXPECT_EQ(values[2].value, core::JsonValue(3));
      EXPECT_EQ(values[3].value, core::JsonValue(44));
    }
    // Bit 5 of M2 only; the other bits of the byte were not touched.
    auto lock = server->memory().lock();
    EXPECT_EQ(to_hex(*server->memory().read({1, 0x83}, 2, 1)), "20");
    EXPECT_GT(state->ext_reads(), 0u);
  });
}

}  // namespace
}  // namespace korvidane::io::siemens

KV_COROUTINE_FRAMES_END
