// The RPC connection against Samba's samba-dcerpcd: an NTLM bind at packet
// integrity, signed calls on the server service (srvsvc): a share list long
// enough to come back in many fragments, a request large enough to be sent in
// several, a wrong password, and the capture decoded by tshark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/wire.hpp"
#include "io/opc-da/ndr.hpp"
#include "io/opc-da/rpc_connection.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/run.hpp"
#include "core/coroutine_frames.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::opcda {
namespace {

namespace peers = korvidane::testing::peers;

const char* kDcerpcd = "/usr/libexec/samba/samba-dcerpcd";
const char* kClassic = "/usr/libexec/samba/rpcd_classic";
const char* kWinreg = "/usr/libexec/samba/rpcd_winreg";  // srvsvc's worker reads the registry
const SyntaxId kSrvsvc{Guid::of("4B324FC8-1670-01D3-1278-5A47BF6EE188"), 3, 0};

std::vector<PresentationContextRequest> srvsvc_contexts() {
  std::vector<PresentationContextRequest> v;
  v.push_back({kSrvsvc, 0});
  return v;
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// samba-dcerpcd serving srvsvc over ncacn_ip_tcp on a free loopback port, with a
// local test user; all of it removed at the end.
class SambaPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_PEER(peers::have_program(kDcerpcd), kDcerpcd << " is not installed (samba): run scripts/setup");
    KV_REQUIRE_PEER(::geteuid() == 0, "samba-dcerpcd and its test user need root: run the tests as root");
    user_ = fmt::format("kvopc{}", ::getpid() % 100000);
    // samba-dcerpcd gives each worker a port of its dynamic range (srvsvc's
    // worker is the first) and binds them without SO_REUSEADDR: three ports
    // claimed for it, the range's two and the SMB port.
    ASSERT_NE(ports_.first(), 0);
    port_ = ports_.first();
    const auto& d = dir_.path;
    for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc"})
      std::filesystem::create_directories(d + "/" + sub);
    std::ofstream(d + "/smb.conf") << fmt::format(
        "[global]\n server role = standalone server\n workgroup = KVTEST\n netbios name = KVTEST\n"
        " interfaces = 127.0.0.1\n bind interfaces only = yes\n private dir = {0}/private\n"
        " lock directory = {0}/lock\n state directory = {0}/state\n cache directory = {0}/cache\n"
        " pid directory = {0}/pid\n ncalrpc dir = {0}/ncalrpc\n passdb backend = tdbsam:{0}/private/passdb.tdb\n"
        " rpc server dynamic port range = {1}-{3}\n rpc start on demand helpers = false\n smb ports = {2}\n"
        " load printers = no\n disable spoolss = yes\n log level = 3\n log file = {0}/log.%m\n",
        d, port_, port_ + 2, port_ + 1);
    // Enough shares with long comments that the share list spans many fragments.
    std::ofstream conf(d + "/smb.conf", std::ios::app);
    for (int i = 0; i < 150; ++i)
      conf << fmt::format("[share{:03}]\n path = {}\n comment = {}\n", i, d, std::string(90, 'a' + i % 26));
    ASSERT_EQ(shell(fmt::format("useradd -M -s /usr/sbin/nologin {} 2>/dev/null", user_)), 0);
    user_made_ = true;
    ASSERT_EQ(
        shell(fmt::format("printf '%s\\n%s\\n' '{1}' '{1}' | pdbedit -s {0}/smb.conf -a -t -u {2} >/dev/null 2>&1", d,
                          password_, user_)),
        0);
    capture_.emplace(fmt::format("tcp portrange {}-{}", port_, port_ + 1), d);
    samba_.emplace(std::vector<std::string>{kDcerpcd, "-F", "-s", d + "/smb.conf", "--debug-stdout", kClassic, kWinreg},
                   std::vector<std::string>{}, d + "/samba.log");
    // Ready once a worker of the range answers a bind for srvsvc; workers take
    // the ports of the range in the order they come up.
    bool ready = false;
    for (int i = 0; i < 600 && !ready && !samba_->wait(std::chrono::milliseconds(0)); ++i) {
      if (accepts_srvsvc(port_ + 1) && !accepts_srvsvc(port_)) port_ += 1;
      ready = accepts_srvsvc(port_);
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ready) << "samba-dcerpcd did not serve srvsvc:\n" << peers::tail(peers::read_file(d + "/samba.log"));
  }

  void TearDown() override {
    samba_.reset();
    if (HasFailure())
      for (const auto& e : std::filesystem::directory_iterator(dir_.path))
        if (e.path().filename().string().starts_with("log.") || e.path().filename() == "samba.log")
          std::cerr << peers::read_file(e.path().string());
    if (user_made_) shell(fmt::format("userdel {} >/dev/null 2>&1", user_));
  }

  // An unauthenticated bind probe: does this port's worker serve srvsvc?
  static bool accepts_srvsvc(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    const PresentationContextRequest ctx[] = {{kSrvsvc, 0}};
    boost::asio::write(s, boost::asio::buffer(build_bind_pdu(ptype::Bind, 1, ctx, 0, nullptr)), ec);
    core::Bytes head(16);
    boost::asio::read(s, boost::asio::buffer(head), ec);
    if (ec) return false;
    auto h = parse_pdu_header(head);
    if (!h || h->frag_length < 16) return false;
    head.resize(h->frag_length);
    boost::asio::read(s, boost::asio::buffer(head.data() + 16, head.size() - 16), ec);
    auto ack = parse_bind_ack(head);
    return !ec && ack && ack->accepted;
  }

  NtlmCredentials credentials(std::string password) const { return {"KVTEST", user_, std::move(password)}; }

  peers::TempDir dir_;
  std::string user_;
  std::string password_ = "Opc-Da.t3st";
  bool user_made_ = false;
  peers::PortRange ports_{3};
  std::uint16_t port_ = 0;
  std::optional<peers::Capture> capture_;
  std::optional<peers::Child> samba_;
};

// NetrShareEnum at level 1 with no server name and no size limit.
core::Bytes share_enum_stub() {
  NdrWriter w;
  w.write_null();
  w.write_u32(1);
  w.write_u32(1);
  w.write_ptr();
  w.write_u32(0);
  w.write_null();
  w.write_u32(0xFFFFFFFF);
  w.write_ptr();
  w.write_u32(0);
  return w.take();
}

// NetrShareGetInfo at level 1 for a share name of `n` characters.
core::Bytes share_info_stub(std::size_t n) {
  NdrWriter w;
  w.write_null();
  w.write_conformant_wstring(std::string(n, 'x'));
  w.write_u32(1);
  return w.take();
}

std::uint32_t status_of(const core::Bytes& stub) {
  if (stub.size() < 4) return 0xFFFFFFFF;
  const auto* p = stub.data() + stub.size() - 4;
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

TEST_F(SambaPeer, SignedCallsAndFragmentsOverAnNtlmBind) {
  testing::run(
      [&]() -> boost::asio::awaitable<void> {
        auto conn = co_await RpcConnection::connect("127.0.0.1", port_);
        CO_ASSERT(conn);
        auto& c = **conn;
        auto bound = co_await c.bind_ntlm(srvsvc_contexts(), credentials(password_), kAuthLevelPktIntegrity);
        CO_ASSERT(bound);
        EXPECT_EQ(c.next_call_id(), 2u);  // the bind and its AUTH3 both used call id 1
        EXPECT_EQ(c.auth_level(), kAuthLevelPktIntegrity);
        EXPECT_TRUE(c.header_signing());

        auto shares = co_await c.call(0, 15, std::nullopt, share_enum_stub());
        if (!shares) ADD_FAILURE() << shares.error().display();
        CO_ASSERT(shares);
        EXPECT_EQ(status_of(*shares), 0u);
        EXPECT_GT(shares->size(), 3u * c.server_max_recv_frag());
        const std::string first = "s\0h\0a\0r\0e\0000\0";  // "share000" in UTF-16LE
        EXPECT_NE(std::string(shares->begin(), shares->end()).find(first), std::string::npos);
        // Each fragment of the reply was verified: the receive sequence moved once for each.
        EXPECT_GT(c.security()->recv_seq(), 3u);

        const core::Bytes big = share_info_stub(6000);
        EXPECT_GT(big.size(), c.server_max_recv_frag());
        const auto sent_before = c.security()->send_seq();
        auto info = co_await c.call(0, 16, std::nullopt, big);
        if (!info) ADD_FAILURE() << info.error().display();
        CO_ASSERT(info);
        EXPECT_NE(status_of(*info), 0u);  // no such share: an answer, not a fault
        EXPECT_GE(c.security()->send_seq() - sent_before, 3u);

        // Still in step after both fragmented exchanges.
        auto again = co_await c.call(0, 15, std::nullopt, share_enum_stub());
        CO_ASSERT(again);
        EXPECT_EQ(status_of(*again), 0u);
      },
      std::chrono::seconds(60));

  KV_REQUIRE_CAPTURE(*capture_);
  auto result = capture_->check(fmt::format("tcp.port=={},dcerpc", port_), "dcerpc");
  EXPECT_GT(result.packets, 6);
  EXPECT_EQ(result.problems, "");
}

TEST_F(SambaPeer, WrongPasswordFailsAtTheFirstSignedCall) {
  testing::run(
      [&]() -> boost::asio::awaitable<void> {
        auto conn = co_await RpcConnection::connect("127.0.0.1", port_);
        CO_ASSERT(conn);
        auto bound = co_await (*conn)->bind_ntlm(srvsvc_contexts(), credentials("wrong"), kAuthLevelPktIntegrity);
        CO_ASSERT(bound);  // the AUTH3 leg has no answer
        auto open = co_await (*conn)->call(0, 15, std::nullopt, share_enum_stub());
        CO_ASSERT(!open);
        const auto kind = open.error().kind();
        EXPECT_TRUE(kind == OpcDaError::Kind::RpcFault || kind == OpcDaError::Kind::Io) << open.error().display();
      },
      std::chrono::seconds(30));
}

}  // namespace
}  // namespace korvidane::io::opcda

KV_COROUTINE_FRAMES_END
