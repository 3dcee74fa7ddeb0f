// The OPC DA client's RPC connection beside impacket's DCE/RPC client, measured
// in one run against the same samba-dcerpcd on loopback: N signed NetrShareEnum
// calls on one association bound with NTLM at packet integrity. Prints both
// rates and the ratio (impacket's time / ours, higher is better).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "io/opc-da/ndr.hpp"
#include "io/opc-da/rpc_connection.hpp"

namespace asio = boost::asio;
using namespace korvidane::io::opcda;

namespace {

// Sets up a private Samba RPC server with a temporary user and directory, then times two clients
// against it, one after the other. Main picks a pair of ports, writes the configuration, adds the
// user and forks the server, then probes both ports until one accepts a srvsvc bind. Our client
// runs in this process and impacket's in a Python child, each giving its time in seconds or -1.
// The server, user and directory are removed before the results are judged, so a failed client run
// is cleaned up too.
const std::string kSource = KV_SOURCE_DIR;
const SyntaxId kSrvsvc{Guid::of("4B324FC8-1670-01D3-1278-5A47BF6EE188"), 3, 0};
// Placed between single quotes in the shell commands below, so it must not contain a single quote.
const std::string kPassword = "Opc-Da.b3nch";

// Binding to port 0 makes the system pick a port. The acceptor closes on return, which frees the
// port for the server to take.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool port_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v4(), ec);
  a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Sends a bind for srvsvc without credentials and reads the answer in two steps: the 16-byte
// header, then the rest by its frag_length. A refused connection, a broken answer or a rejected
// context all give false, so main can use this to wait for the server as well as to find the right
// port.
bool accepts_srvsvc(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  const PresentationContextRequest ctx[] = {{kSrvsvc, 0}};
  asio::write(s, asio::buffer(build_bind_pdu(ptype::Bind, 1, ctx, 0, nullptr)), ec);
  std::vector<std::uint8_t> pdu(16);
  asio::read(s, asio::buffer(pdu), ec);
  auto h = parse_pdu_header(pdu);
  // A length below 16 would make the subtraction in the second read wrap round to a huge size.
  if (ec || !h || h->frag_length < 16) return false;
  pdu.resize(h->frag_length);
  asio::read(s, asio::buffer(pdu.data() + 16, pdu.size() - 16), ec);
  auto ack = parse_bind_ack(pdu);
  return !ec && ack && ack->accepted;
}

// The arguments of NetrShareEnum in wire order: no server name, level 1 written twice (the level
// itself and the tag of the union), an empty container, the largest preferred length, and a resume
// handle of 0.
std::vector<std::uint8_t> share_enum_stub() {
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

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (::geteuid() != 0 || ::access("/usr/libexec/samba/samba-dcerpcd", X_OK) != 0) {
    // Without root or the server program the benchmark is skipped, and the exit status stays 0.
    std::puts("opcda_compare needs root and samba-dcerpcd (a test user is made and removed)");
    return 0;
  }
  const std::string dir = fmt::format("/tmp/kv-opcda-bench-{}", ::getpid());
  for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc"})
    std::filesystem::create_directories(dir + "/" + sub);
  std::uint16_t port = 0;
  for (int i = 0; i < 50 && port == 0; ++i) {
    auto p = free_port();
    // The server gets a range of two ports, so the next one must be free too; 65535 has no next
    // port.
    if (p < 65535 && port_free(p + 1)) port = p;
  }
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // pdbedit reads it.
  std::ofstream(dir + "/smb.conf") << fmt::format(
      "[global]\n server role = standalone server\n workgroup = KVTEST\n netbios name = KVTEST\n"
      " interfaces = 127.0.0.1\n bind interfaces only = yes\n private dir = {0}/private\n"
      " lock directory = {0}/lock\n state directory = {0}/state\n cache directory = {0}/cache\n"
      " pid directory = {0}/pid\n ncalrpc dir = {0}/ncalrpc\n passdb backend = tdbsam:{0}/private/passdb.tdb\n"
      " rpc server dynamic port range = {1}-{2}\n rpc start on demand helpers = false\n smb ports = {3}\n"
      " load printers = no\n disable spoolss = yes\n log level = 0\n[data]\n path = {0}\n",
      dir, port, port + 1, free_port());
  const std::string user = fmt::format("kvbench{}", ::getpid() % 100000);
  // The system account comes first, because pdbedit adds a Samba user only for an existing Unix
  // one.
  std::system(fmt::format("useradd -M -s /usr/sbin/nologin {} 2>/dev/null", user).c_str());
  // With -t, pdbedit reads the password and its repetition from standard input, hence the two
  // lines.
  std::system(fmt::format("printf '%s\\n%s\\n' '{1}' '{1}' | pdbedit -s {0}/smb.conf -a -t -u {2} >/dev/null 2>&1", dir,
                          kPassword, user)
                  .c_str());
  const pid_t samba = ::fork();
  // The child leads a process group of its own, so that the kill of -samba below also reaches the
  // helpers it starts.
  if (samba == 0) {
    ::setpgid(0, 0);
    std::freopen("/dev/null", "w", stdout);
    const std::string conf = dir + "/smb.conf";
    ::execl("/usr/libexec/samba/samba-dcerpcd", "samba-dcerpcd", "-F", "-s", conf.c_str(),
            "/usr/libexec/samba/rpcd_classic", "/usr/libexec/samba/rpcd_winreg", nullptr);
    ::_exit(127);
  }
  std::uint16_t srvsvc = 0;
  // Up to 100 rounds with a pause of 100 ms, so about ten seconds of waiting. If neither port
  // answers, srvsvc stays 0 and both clients are skipped.
  for (int i = 0; i < 100 && srvsvc == 0; ++i) {
    if (accepts_srvsvc(port))
      srvsvc = port;
    else if (accepts_srvsvc(port + 1))
      srvsvc = port + 1;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  double ours = -1;
  if (srvsvc != 0) {
    asio::io_context io;
    auto f = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<double> {
          auto conn = co_await RpcConnection::connect("127.0.0.1", srvsvc);
          if (!conn) co_return -1.0;
          std::vector<PresentationContextRequest> ctx;
          ctx.push_back({kSrvsvc, 0});
          const NtlmCredentials credentials{"KVTEST", user, kPassword};
          auto bound = co_await (*conn)->bind_ntlm(ctx, credentials, kAuthLevelPktIntegrity);
          if (!bound) co_return -1.0;
          const auto stub = share_enum_stub();
          // Connect and NTLM bind are done by now, so the time covers the calls alone.
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; i < calls; ++i) {
            // Context 0 is the id given to srvsvc in the bind, and 15 is the operation number of
            // NetrShareEnum.
            auto reply = co_await (*conn)->call(0, 15, std::nullopt, stub);
            if (!reply) co_return -1.0;
          }
          co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        },
        asio::use_future);
    io.run();
    ours = f.get();
  }
  double theirs = -1;
  if (srvsvc != 0) {
    const std::string cmd = fmt::format("/usr/bin/python3 {}/tests/peers/opcda/impacket_calls.py {} {} '{}' KVTEST {}",
                                        kSource, srvsvc, user, kPassword, calls);
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      // The script's first output must be its time in seconds; anything else counts as a failure.
      if (std::fscanf(p, "%lf", &theirs) != 1) theirs = -1;
      ::pclose(p);
    }
  }
  ::kill(-samba, SIGTERM);
  ::waitpid(samba, nullptr, 0);
  std::system(fmt::format("userdel {} >/dev/null 2>&1", user).c_str());
  std::filesystem::remove_all(dir);

  if (ours <= 0 || theirs <= 0) {
    std::printf("opcda_compare: a client failed (ours %.3f s, impacket %.3f s)\n", ours, theirs);
    return 1;
  }
  std::printf("signed NetrShareEnum calls against samba-dcerpcd, %d calls each\n", calls);
  std::printf("  korvidane RpcConnection: %8.0f calls/s\n", calls / ours);
  std::printf("  impacket DCE/RPC:        %8.0f calls/s\n", calls / theirs);
  // Both clients make the same number of calls, so the ratio of times is also that of the rates: 3
  // s against 1.5 s gives 2.00.
  std::printf("  ratio (impacket time / ours): %.2f\n", theirs / ours);
  return 0;
}
