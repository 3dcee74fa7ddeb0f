// The RPC connection's wire behaviour against a scripted server in the test:
// call ids of the bind legs, the request body (verification trailer and
// padding), signatures both ways, reply padding, fragments, faults, a silent
// server and a closed stream.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/wire.hpp"
#include "io/opc-da/rpc_connection.hpp"
#include "tests/support/run.hpp"

namespace korvidane::io::opcda {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

const SyntaxId kIface{Guid::of("39C13A52-011E-11D0-9675-0020AFD8ADB3"), 0, 0};
const NtlmCredentials kCred{"D", "user", "pw"};

core::Bytes challenge_head() { return {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0}; }

// The server half of one association: NTLM from the client's messages (the
// password is known), replies signed with the server keys.
class FakeServer {
 public:
  explicit FakeServer(tcp::socket s) : sock_(std::move(s)) {}

  awaitable<core::Bytes> read_pdu() {
    core::Bytes pdu(16);
    co_await asio::async_read(sock_, asio::buffer(pdu), asio::use_awaitable);
    pdu.resize(core::WireReader(pdu).u16le_at(8));
    co_await asio::async_read(sock_, asio::buffer(pdu.data() + 16, pdu.size() - 16), asio::use_awaitable);
    co_return pdu;
  }
  awaitable<void> send(const core::Bytes& pdu) { co_await asio::async_write(sock_, asio::buffer(pdu), asio::use_awaitable); }

  // Answers the bind and reads the AUTH3; returns both PDUs' call ids.
  awaitable<std::pair<std::uint32_t, std::uint32_t>> accept_bind(std::uint8_t header_flags = 0x07) {
    const core::Bytes bind = co_await read_pdu();
    const std::size_t auth_len = core::WireReader(bind).u16le_at(10);
    negotiate_.assign(bind.end() - static_cast<std::ptrdiff_t>(auth_len), bind.end());
    challenge_ = challenge_head();
    core::WireWriter(challenge_).u32le(0xE2888235);
    for (int i = 0; i < 8; ++i) challenge_.push_back(static_cast<std::uint8_t>(0x10 + i));
    challenge_.insert(challenge_.end(), 16, 0);  // reserved, empty target info
    core::Bytes ack = write_pdu_header(ptype::BindAck, header_flags, core::WireReader(bind).u32le_at(12));
    core::WireWriter(ack).u16le(5840);
    core::WireWriter(ack).u16le(5840);
    core::WireWriter(ack).u32le(0x4242);
    core::WireWriter(ack).u16le(0);
    core::WireWriter(ack).u16le(0);               // pad to 4
    core::WireWriter(ack).u32le(1);               // one result
    ack.insert(ack.end(), 24, 0);  // accepted
    AuthVerifier v{10, 5, 0, 0, challenge_};
    write_auth_trailer(ack, std::span<const std::uint8_t>(), &v);
    co_await send(ack);
    const core::Bytes auth3 = co_await read_pdu();
    const std::size_t len3 = core::WireReader(auth3).u16le_at(10);
    const core::Bytes msg(auth3.end() - static_cast<std::ptrdiff_t>(len3), auth3.end());
    // Exported key: the session base key from the proof, then RC4 of the sent key.
    auto field = [&](int i) {
      const std::size_t l = core::WireReader(msg).u16le_at(12 + 8 * i), off = core::WireReader(msg).u32le_at(16 + 8 * i);
      return core::Bytes(msg.begin() + static_cast<std::ptrdiff_t>(off), msg.begin() + static_cast<std::ptrdiff_t>(off + l));
    };
    const Key16 key = ntowf_v2(kCred.username, kCred.password, kCred.domain);
    const core::Bytes nt = field(1);
    const Key16 base = hmac_md5(key, std::span(nt).subspan(0, 16));
    flags_ = core::WireReader(msg).u32le_at(60);
    core::Bytes exported = field(5);
    Key16 k{};
    if (exported.empty()) {
      k = base;
    } else {
      Rc4(base).apply(exported);
      std::copy(exported.begin(), exported.end(), k.begin());
    }
    keys_.emplace(k, flags_);
    seal_.emplace(keys_->server_seal_key());
    client_seal_.emplace(keys_->client_seal_key());
    co_return std::pair{core::WireReader(bind).u32le_at(12), core::WireReader(auth3).u32le_at(12)};
  }

  // Checks a request's signature over header, body and trailer.
  bool verify(const core::Bytes& pdu) {
    core::Bytes in;
    core::WireWriter(in).u32le(recv_seq_++);
    in.insert(in.end(), pdu.begin(), pdu.end() - 16);
    const Key16 mac = hmac_md5(keys_->client_sign_key(), in);
    core::Bytes ck(mac.begin(), mac.begin() + 8);
    if (flags_ & ntlm_flag::KeyExch) client_seal_->apply(ck);
    return std::equal(ck.begin(), ck.end(), pdu.end() - 12);
  }

  // A signed response fragment with `pad` bytes of auth padding.
  core::Bytes response(std::uint32_t call_id, core::Bytes stub, std::uint8_t pad, std::uint8_t flags = 3) {
    core::Bytes pdu = write_pdu_header(ptype::Response, flags, call_id);
    core::WireWriter(pdu).u32le(static_cast<std::uint32_t>(stub.size()));
    core::WireWriter(pdu).u32le(0);
    stub.insert(stub.end(), pad, 0);
    AuthVerifier v{10, 5, pad, 0, core::Bytes(16, 0)};
    write_auth_trailer(pdu, stub, &v);
    core::Bytes in;
    core::WireWriter(in).u32le(send_seq_++);
    in.insert(in.end(), pdu.begin(), pdu.end() - 16);
    const Key16 mac = hmac_md5(keys_->server_sign_key(), in);
    core::Bytes ck(mac.begin(), mac.begin() + 8);
    if (flags_ & ntlm_flag::KeyExch) seal_->apply(ck);
    std::copy(ck.begin(), ck.end(), pdu.end() - 12);
    pdu[pdu.size() - 16] = 1;
    for (int i = 0; i < 4; ++i) pdu[pdu.size() - 4 + i] = static_cast<std::uint8_t>((send_seq_ - 1) >> (8 * i));
    return pdu;
  }

  tcp::socket& socket() { return sock_; }

 private:
  tcp::socket sock_;
  core::Bytes negotiate_, challenge_;
  std::uint32_t flags_ = 0, recv_seq_ = 0, send_seq_ = 0;
  std::optional<NtlmSecurity> keys_;
  std::optional<Rc4> seal_, client_seal_;
};

// Runs `server` on an accepted socket and `client` against it.
template <class S, class C>
void exchange(S server, C client, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  testing::run(
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = acc.local_endpoint().port();
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
              FakeServer fake(co_await acc.async_accept(asio::use_awaitable));
              co_await server(fake);
            },
            asio::detached);
        auto conn = co_await RpcConnection::connect("127.0.0.1", port);
        CO_ASSERT(conn);
        co_await client(**conn);
      },
      limit);
}

// Byte lists built outside the coroutines (g++ 12 rejects braced lists in them).
core::Bytes counting(std::size_t n) {
  core::Bytes b;
  for (std::size_t i = 1; i <= n; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

core::Bytes rejected_alter_body() {
  core::Bytes b{0xB0, 0x16, 0xB0, 0x16, 0x42, 0x42, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  core::WireWriter(b).u16le(2);  // provider rejection
  b.insert(b.end(), 22, 0);
  return b;
}

std::vector<PresentationContextRequest> contexts() {
  std::vector<PresentationContextRequest> v;
  v.push_back({kIface, 3});
  return v;
}

TEST(RpcConnection, SignedRequestLayoutAndReplyPadding) {
  struct Seen {
    std::pair<std::uint32_t, std::uint32_t> bind_ids;
    std::vector<core::Bytes> requests;
    std::vector<bool> verified;
  } seen;
  ::unsetenv("OPCDA_NO_VT");
  ::unsetenv("OPCDA_SIGN_RANGE");
  exchange(
      [&](FakeServer& s) -> awaitable<void> {
        seen.bind_ids = co_await s.accept_bind();
        for (int i = 0; i < 3; ++i) {
          auto req = co_await s.read_pdu();
          seen.verified.push_back(s.verify(req));
          seen.requests.push_back(req);
          auto reply = s.response(core::WireReader(req).u32le_at(12), counting(8), 8);
          co_await s.send(reply);
        }
      },
      [&](RpcConnection& c) -> awaitable<void> {
        CO_ASSERT(co_await c.bind_ntlm(contexts(), kCred, kAuthLevelPktIntegrity));
        EXPECT_EQ(c.assoc_group_id(), 0x4242u);
        const core::Bytes ten(10, 0xAB), four(4, 0xCD);
        auto r1 = co_await c.call(3, 3, std::nullopt, ten);
        CO_ASSERT(r1);
        EXPECT_EQ(*r1, counting(8));  // the 8 padding bytes are gone
        const std::optional<Guid> object = Guid::of("00000000-0000-0000-0000-000000000001");
        auto r2 = co_await c.call(9, 3, object, four);  // unknown context
        CO_ASSERT(r2);
        ::setenv("OPCDA_NO_VT", "", 1);
        auto r3 = co_await c.call(3, 3, std::nullopt, ten);
        ::unsetenv("OPCDA_NO_VT");
        CO_ASSERT(r3);
        EXPECT_EQ(c.security()->send_seq(), 3u);
      });
  EXPECT_EQ(seen.bind_ids, (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  ASSERT_EQ(seen.requests.size(), 3u);
  for (bool v : seen.verified) EXPECT_TRUE(v);
  const auto& r1 = seen.requests[0];
  EXPECT_EQ(core::WireReader(r1).u32le_at(12), 2u);                // the first request after the bind
  EXPECT_EQ(core::WireReader(r1).u32le_at(16), 64u);               // alloc_hint: 10 + 2 + 52
  EXPECT_EQ(r1[24 + 64 + 2], 0);                 // auth_pad_length
  EXPECT_EQ(core::WireReader(r1).u32le_at(24 + 12), 0x7113E38Au);  // the trailer's signature after 12 bytes
  EXPECT_EQ(core::WireReader(r1).u32le_at(r1.size() - 4), 0u);     // sequence number 0
  const auto& r2 = seen.requests[1];
  EXPECT_EQ(r2[3], 0x83);
  EXPECT_EQ(core::WireReader(r2).u32le_at(16), 16u);  // 4 bytes + 12 of padding, no trailer
  EXPECT_EQ(r2[40 + 16 + 2], 12);
  const auto& r3 = seen.requests[2];
  EXPECT_EQ(core::WireReader(r3).u32le_at(16), 16u);  // OPCDA_NO_VT: padded only
  EXPECT_EQ(r3[24 + 16 + 2], 6);
  EXPECT_EQ(core::WireReader(r3).u32le_at(r3.size() - 4), 2u);
}

TEST(RpcConnection, FragmentedRepliesFaultsAndBrokenServers) {
  enum class Mode { Fragments, WrongCallId, Fault, Silent, Close, AlterRejected };
  struct Case {
    Mode mode;
    std::string error;  // empty: the call succeeds
  };
  const Case cases[] = {
      {Mode::Fragments, ""},
      {Mode::WrongCallId, "decode error: reply for call 99 while waiting for call 2"},
      {Mode::Fault, "RPC fault 0x1C010003"},
      {Mode::Silent, "io error: no answer within 1 s"},
      {Mode::Close, "io error: connection closed by peer"},
      {Mode::AlterRejected, "alter_context rejected for 39C13A52-011E-11D0-9675-0020AFD8ADB3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    exchange(
        [&](FakeServer& s) -> awaitable<void> {
          co_await s.accept_bind();
          if (c.mode == Mode::AlterRejected) {
            auto alter = co_await s.read_pdu();
            core::Bytes ack = write_pdu_header(ptype::AlterContextResp, 3, core::WireReader(alter).u32le_at(12));
            const core::Bytes body = rejected_alter_body();
            write_auth_trailer(ack, body, nullptr);
            co_await s.send(ack);
            co_return;
          }
          auto req = co_await s.read_pdu();
          const auto id = core::WireReader(req).u32le_at(12);
          switch (c.mode) {
            case Mode::Fragments: {
              auto first = s.response(id, core::Bytes(32, 1), 0, 0x01);
              auto middle = s.response(id, core::Bytes(16, 2), 0, 0x00);
              auto last = s.response(id, core::Bytes(4, 3), 12, 0x02);
              co_await s.send(first);
              co_await s.send(middle);
              co_await s.send(last);
              break;
            }
            case Mode::WrongCallId: {
              auto wrong = s.response(99, core::Bytes(4, 0), 12);
              co_await s.send(wrong);
              break;
            }
            case Mode::Fault: {
              core::Bytes f = write_pdu_header(ptype::Fault, 3, id);
              core::WireWriter(f).u32le(32);
              core::WireWriter(f).u32le(0);
              core::WireWriter(f).u32le(0x1C010003);
              core::WireWriter(f).u32le(0);
              write_auth_trailer(f, std::span<const std::uint8_t>(), nullptr);
              co_await s.send(f);
              break;
            }
            case Mode::Silent: {
              asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(3));
              co_await t.async_wait(asio::use_awaitable);
              break;
            }
            case Mode::Close: s.socket().close(); break;
            default: break;
          }
        },
        [&](RpcConnection& conn) -> awaitable<void> {
          CO_ASSERT(co_await conn.bind_ntlm(contexts(), kCred, kAuthLevelPktIntegrity));
          conn.set_timeout(std::chrono::seconds(1));
          if (c.mode == Mode::AlterRejected) {
            auto a = co_await conn.alter_context(4, kIface);
            CO_ASSERT(!a);
            EXPECT_EQ(a.error().display(), c.error);
            co_return;
          }
          const core::Bytes stub(8, 0);
          auto r = co_await conn.call(3, 3, std::nullopt, stub);
          EXPECT_EQ(r ? std::string() : r.error().display(), c.error);
          if (c.mode == Mode::Close) {
            // The connection is done with: the next call fails at once, not at its time limit.
            EXPECT_FALSE(conn.is_open());
            auto again = co_await conn.call(3, 3, std::nullopt, stub);
            CO_ASSERT(!again);
            EXPECT_NE(again.error().display(), "io error: no answer within 1 s");
          }
          if (c.mode == Mode::Fragments && r) {
            EXPECT_EQ(r->size(), 32u + 16 + 4);
            EXPECT_EQ(conn.security()->recv_seq(), 3u);
          }
        });
  }
}

}  // namespace
}  // namespace korvidane::io::opcda
