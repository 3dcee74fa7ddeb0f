/*
 * Carries RPC calls over one TCP socket, one exchange at a time. connect yields an open
 * connection, bind_ntlm authenticates it and stores the signing keys, alter_context adds further
 * interfaces, and call sends a request and collects its reply. These steps share the call id
 * counter, the list of accepted contexts, the server's receive limit and the security state, so
 * the bind has to come before signed calls. Every exchange runs through bounded, which races it
 * against a timer and closes the socket when the timer wins.
 */
#include "io/opc-da/rpc_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "core/wire.hpp"

#include "io/opc-da/trace.hpp"

namespace korvidane::io::opcda {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// Makes Asio operations return their error code as a value to unpack instead of throwing it, so
// I/O errors can be turned into Result values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A cancelled wait only comes back as an error code, which is ignored, so the timer ends quietly
// when the operation wins the race.
awaitable<void> sleep_for(std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  co_await t.async_wait(kTuple);
}

// Puts the result into `out` so that the spawned task itself returns nothing and its completion
// carries only an exception pointer.
template <class T>
awaitable<void> store(awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// Runs `op` against a timer; none when the time ran out first (the operation
// is then cancelled). Every object is named: g++ 12 mishandles temporaries
// inside a co_await expression.
template <class T>
awaitable<std::optional<T>> race(asio::any_io_executor ex, awaitable<T> op, std::chrono::milliseconds limit) {
  std::optional<T> result;
  auto op_task = asio::co_spawn(ex, store(std::move(op), result), asio::deferred);
  auto timer_task = asio::co_spawn(ex, sleep_for(limit), asio::deferred);
  // Deferred tasks do not start until the group is awaited. With wait_for_one the group cancels
  // the loser but still waits for it to finish, so neither task can touch `result` or the caller's
  // locals after race returns.
  auto group = asio::experimental::make_parallel_group(std::move(op_task), std::move(timer_task));
  auto [order, op_error, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] is the index of the task that finished first: 0 is the operation, 1 the timer. A
  // result that arrives after the timer is dropped.
  if (order[0] != 0) co_return std::nullopt;
  if (op_error) std::rethrow_exception(op_error);
  co_return result;
}

// Shows fractions of a second: 1500 ms reads "no answer within 1.5 s".
std::string timeout_text(std::chrono::milliseconds limit) {
  return fmt::format("no answer within {} s", static_cast<double>(limit.count()) / 1000.0);
}

std::vector<std::uint8_t> concat_ranges(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a request's signature covers: header H, body B (stub and padding) and
// sec_trailer T, in the order OPCDA_SIGN_RANGE picks; H, B, T by default.
std::vector<std::uint8_t> signed_data(std::span<const std::uint8_t> pdu, std::size_t header_len) {
  // The last 24 bytes are the 8-byte sec_trailer and the 16-byte signature slot, so the PDU must
  // be at least header_len + 24 long. In an 80-byte PDU with a 24-byte header, H is bytes 0 to 23,
  // B is 24 to 55 and T is 56 to 63; the slot from 64 on is never covered.
  const auto h = pdu.subspan(0, header_len);
  const auto b = pdu.subspan(header_len, pdu.size() - header_len - 24);
  const auto t = pdu.subspan(pdu.size() - 24, 8);
  const auto range = env_switch_value("OPCDA_SIGN_RANGE");
  // A missing value, or one that is not exactly one character long, gives the default order, as
  // does a letter without a case below.
  const char pick = range && range->size() == 1 ? (*range)[0] : 'A';
  switch (pick) {
    case 'B': return concat_ranges({h, b});
    case 'C': return concat_ranges({b});
    case 'E': return concat_ranges({h, t, b});
    case 'F': return concat_ranges({t, h, b});
    case 'G': return concat_ranges({b, h, t});
    default: return concat_ranges({h, b, t});
  }
}

}  // namespace

RpcConnection::RpcConnection(tcp::socket socket) : socket_(std::move(socket)) {}
RpcConnection::~RpcConnection() { close(); }

// The error codes are dropped on purpose: closing twice, or after the peer has gone, is harmless,
// and the destructor relies on this not throwing.
void RpcConnection::close() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

// Tells only whether this side still holds the socket open; a peer that has gone away shows up at
// the next read or write.
bool RpcConnection::is_open() const { return socket_.is_open(); }

awaitable<Result<std::unique_ptr<RpcConnection>>> RpcConnection::connect(std::string host, std::uint16_t port,
                                                                         std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // Captures nothing and takes its arguments by value, so the coroutine frame owns the host name
  // for as long as it runs.
  auto attempt = [](std::string host, std::uint16_t port) -> awaitable<Result<std::unique_ptr<RpcConnection>>> {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    if (rec || endpoints.empty()) co_return std::unexpected(OpcDaError::io("could not resolve to any address"));
    boost::system::error_code last;
    for (const auto& e : endpoints) {
      // Each address gets a fresh socket, because one whose connect failed is not reused. When all
      // of them fail, the error of the last one is reported.
      tcp::socket s(ex);
      auto [ec] = co_await s.async_connect(e.endpoint(), kTuple);
      if (!ec) {
        boost::system::error_code ignore;
        // Requests are small and each waits for its answer, so Nagle's delay would only slow them
        // down. A failure to set the option does not spoil the connection.
        s.set_option(tcp::no_delay(true), ignore);
        co_return std::make_unique<RpcConnection>(std::move(s));
      }
      last = ec;
    }
    co_return std::unexpected(OpcDaError::io(last.message()));
  };
  // One limit covers name resolution and all addresses together, so a silent first address can use
  // up the time of the others.
  auto r = co_await race(ex, attempt(std::move(host), port), limit);
  if (!r) co_return std::unexpected(OpcDaError::io("connect: " + timeout_text(limit)));
  co_return std::move(*r);
}

// Runs one complete exchange, every send and read of it, under a single time limit. The template
// is private and used only in this file, which is why its definition can stay out of the header.
template <class T>
awaitable<Result<T>> RpcConnection::bounded(awaitable<Result<T>> op) {
  // Copied at the start so that the timer and the error text use the same value; set_timeout
  // affects only exchanges begun later.
  const auto limit = timeout_;
  auto ex = co_await asio::this_coro::executor;
  auto r = co_await race(ex, std::move(op), limit);
  if (!r) {
    // A half-read reply leaves the stream useless; the owner drops it.
    close();
    co_return std::unexpected(OpcDaError::io(timeout_text(limit)));
  }
  co_return std::move(*r);
}

// async_write finishes only when all bytes are written or an error occurs, so there is no short
// write to handle. The span is not copied: the caller must keep the PDU alive until this returns.
awaitable<Result<void>> RpcConnection::send(std::span<const std::uint8_t> pdu) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pdu.data(), pdu.size()), kTuple);
  if (ec) co_return std::unexpected(OpcDaError::io(ec.message()));
  co_return Result<void>{};
}

// A fragment that cannot be read whole leaves the stream out of step (or the
// peer gone): the connection is closed, so that later calls fail at once
// instead of waiting out their time limit.
awaitable<Result<std::vector<std::uint8_t>>> RpcConnection::read_fragment() {
  // Reads the fixed 16-byte header first, since only its frag_length tells how much follows. With
  // frag_length 80, the second read fetches the remaining 64 bytes.
  std::vector<std::uint8_t> frag(16);
  auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(frag), kTuple);
  if (ec) {
    close();
    co_return std::unexpected(OpcDaError::io(ec == asio::error::eof ? "connection closed by peer" : ec.message()));
  }
  auto h = parse_pdu_header(frag);
  if (!h) {
    close();
    co_return std::unexpected(h.error());
  }
  // A smaller value would make the size of the second read, frag.size() - 16, wrap around to a
  // huge number.
  if (h->frag_length < 16) {
    close();
    co_return std::unexpected(OpcDaError::decode("frag_length < header"));
  }
  // Resizing keeps the header bytes, so the result is the fragment exactly as sent, which
  // signature checks need. The 16-bit length limits the buffer to 65535 bytes.
  frag.resize(h->frag_length);
  auto [ec2, n2] = co_await asio::async_read(socket_, asio::buffer(frag.data() + 16, frag.size() - 16), kTuple);
  if (ec2) {
    close();
    co_return std::unexpected(OpcDaError::io(ec2 == asio::error::eof ? "connection closed by peer" : ec2.message()));
  }
  co_return frag;
}

// Sends the NTLM negotiate message with the bind, takes the challenge from the bind_ack and
// answers with rpc_auth_3. The server sends no reply to that third leg, so success here means only
// that it was sent; a refused logon shows up at the first call.
awaitable<Result<void>> RpcConnection::bind_ntlm(std::vector<PresentationContextRequest> contexts,
                                                 const NtlmCredentials& credentials, std::uint8_t auth_level) {
  // The lambda is kept in a named variable because its coroutine reaches the captures through the
  // closure object, which must outlive the exchange.
  auto body = [&]() -> awaitable<Result<void>> {
    const core::Bytes negotiate = NtlmNegotiateMessage::build();
    const std::uint32_t call_id = next_call_id_++;
    AuthVerifier v{kAuthTypeNtlm, auth_level, 0, 0, negotiate};
    // Association group 0 asks the server for a new group; the id it assigns is kept below and
    // sent again with every alter_context.
    auto pdu = build_bind_pdu(ptype::Bind, call_id, contexts, 0, &v);
    if (auto s = co_await send(pdu); !s) co_return std::unexpected(s.error());
    auto frag = co_await read_fragment();
    if (!frag) co_return std::unexpected(frag.error());
    if (tracing()) trace(fmt::format("[rpc] multi bind_ack ({}B): {}", frag->size(), hex_dump(*frag)));
    auto ack = parse_bind_ack(*frag);
    if (!ack) co_return std::unexpected(ack.error());
    assoc_group_id_ = ack->assoc_group_id;
    header_sign_ = ack->header_sign;
    // The floor of 1024 keeps the fragment arithmetic in build_request positive: with an object
    // UUID and a signature, 1024 - 40 - 24 still leaves 960 bytes of body.
    max_recv_frag_ = std::max<std::uint16_t>(ack->max_recv_frag, 1024);
    contexts_.clear();
    // build_request looks the interface up here by context id when it writes the verification
    // trailer.
    for (const auto& c : contexts) contexts_.push_back({c.syntax.uuid, c.context_id, c.syntax.major, c.syntax.minor});
    if (ack->server_auth.empty()) co_return std::unexpected(OpcDaError::auth("server returned no NTLM challenge"));
    auto challenge = NtlmChallengeMessage::parse(ack->server_auth);
    if (!challenge) co_return std::unexpected(challenge.error());
    if (tracing()) {
      trace(fmt::format("[ntlm] negotiate ({}B): {}", negotiate.size(), hex_dump(negotiate)));
      trace(fmt::format("[ntlm] challenge flags=0x{:08X} ti_len={} ({}B): {}", challenge->flags,
                        challenge->target_info.size(), challenge->message.size(), hex_dump(challenge->message)));
    }
    // NTLM's integrity code spans the whole handshake, so the negotiate and challenge messages
    // must be the very bytes that were exchanged.
    const auto auth = NtlmAuthenticateMessage::build(negotiate, *challenge, credentials);
    if (tracing())
      trace(fmt::format("[ntlm] authenticate ({}B): {}", auth.message.size(), redacted_authenticate_hex(auth)));
    AuthVerifier v3{kAuthTypeNtlm, auth_level, 0, 0, auth.message};
    // The third leg belongs to the bind and repeats its call id. next_call_id_ has already moved
    // on by one, so after a bind with id 1 it is 2 and this gives 1 again.
    const std::uint32_t auth3_call = std::max<std::uint32_t>(1, next_call_id_ - 1);
    const auto auth3 = build_auth3_pdu(auth3_call, v3);
    if (auto s = co_await send(auth3); !s) co_return std::unexpected(s.error());
    // Set only after the third leg has gone out. Until then build_request finds no security state
    // and builds unsigned requests.
    security_.emplace(derive_sign_seal_keys(auth.exported_key, auth.flags));
    auth_level_ = auth_level;
    co_return Result<void>{};
  };
  co_return co_await bounded(body());
}

// Makes one more interface callable on the bound connection under `context_id`. The caller picks
// the id and must not reuse one, since build_request takes the first entry that matches.
awaitable<Result<void>> RpcConnection::alter_context(std::uint16_t context_id, const SyntaxId& interface) {
  auto body = [&]() -> awaitable<Result<void>> {
    const std::uint32_t call_id = next_call_id_++;
    const PresentationContextRequest ctx[] = {{interface, context_id}};
    const auto alter = build_bind_pdu(ptype::AlterContext, call_id, ctx, assoc_group_id_, nullptr);
    if (auto s = co_await send(alter); !s) co_return std::unexpected(s.error());
    auto frag = co_await read_fragment();
    if (!frag) co_return std::unexpected(frag.error());
    if (tracing()) trace(fmt::format("[rpc] alter_context_resp ({}B): {}", frag->size(), hex_dump(*frag)));
    auto ack = parse_bind_ack(*frag);
    if (!ack) co_return std::unexpected(ack.error());
    if (!ack->accepted)
      co_return std::unexpected(OpcDaError::other("alter_context rejected for " + interface.uuid.to_string()));
    // Recorded only after the server accepted it, so contexts_ lists no interface that was refused
    // here.
    contexts_.push_back({interface.uuid, context_id, interface.major, interface.minor});
    co_return Result<void>{};
  };
  co_return co_await bounded(body());
}

// Returns the PDUs of one request in sending order and reports through `is_signed` whether they
// carry signatures, which decides what read_reply demands of the answer.
std::vector<std::vector<std::uint8_t>> RpcConnection::build_request(std::uint32_t call_id, std::uint16_t context_id,
                                                                    std::uint16_t opnum,
                                                                    const std::optional<Guid>& object,
                                                                    std::span<const std::uint8_t> stub,
                                                                    bool& is_signed) {
  // The request header takes 24 bytes, plus 16 for an object UUID. Every fragment repeats the
  // object, so the length holds for all of them.
  const std::size_t header_len = object ? 40 : 24;
  is_signed = security_ && auth_level_ >= kAuthLevelPktIntegrity;
  std::vector<std::vector<std::uint8_t>> out;
  if (!is_signed) {
    if (header_len + stub.size() <= max_recv_frag_) {
      out.push_back(build_request_pdu(call_id, context_id, opnum, object, stub));
      return out;
    }
    // Rounded down to a multiple of 8 so that each fragment but the last ends on an 8-byte
    // boundary. With a limit of 5840 and no object there is room for 5816 bytes: a 12000-byte stub
    // goes out as 5816, 5816 and 368.
    const std::size_t room = (max_recv_frag_ - header_len) / 8 * 8;
    for (std::size_t pos = 0; pos < stub.size(); pos += room) {
      const std::size_t n = std::min(room, stub.size() - pos);
      const std::uint8_t flags = (pos == 0 ? pfc::FirstFrag : 0) | (pos + n == stub.size() ? pfc::LastFrag : 0);
      // The allocation hint is what remains from this fragment on: 12000, 6184 and 368 in that
      // example.
      out.push_back(build_request_fragment(flags, call_id, static_cast<std::uint32_t>(stub.size() - pos), context_id,
                                           opnum, object, stub.subspan(pos, n), std::nullopt, 0));
    }
    return out;
  }

  std::vector<std::uint8_t> body(stub.begin(), stub.end());
  // The verification trailer names the interface the call is meant for and goes in before the
  // padding, so that the signature covers it. It has to start on a 4-byte boundary; a context id
  // not in contexts_ gets no trailer.
  if (!env_switch("OPCDA_NO_VT")) {
    for (const auto& c : contexts_) {
      if (c.context_id != context_id) continue;
      while (body.size() % 4 != 0) body.push_back(0);
      const auto vt = build_verification_trailer({c.interface, c.major, c.minor});
      body.insert(body.end(), vt.begin(), vt.end());
      break;
    }
  }
  // Fills the body up to a multiple of 16: 100 bytes get 12 of padding, 96 get none.
  const auto pad = static_cast<std::uint8_t>((16 - body.size() % 16) % 16);
  body.resize(body.size() + pad, 0);

  // The 24 bytes are the sec_trailer and the signature, which also count towards the server's
  // limit.
  if (header_len + body.size() + 24 <= max_recv_frag_) {
    out.push_back(build_authenticated_request_pdu(call_id, context_id, opnum, object, body, auth_level_, pad, 0));
  } else {
    // Body and room are both multiples of 16, so every piece is aligned without padding of its
    // own. Only the last one reports `pad`, and it always holds at least 16 bytes, more than the
    // 15 that `pad` can reach.
    const std::size_t room = (max_recv_frag_ - header_len - 24) / 16 * 16;
    for (std::size_t pos = 0; pos < body.size(); pos += room) {
      const std::size_t n = std::min(room, body.size() - pos);
      const bool last = pos + n == body.size();
      const std::uint8_t flags = (pos == 0 ? pfc::FirstFrag : 0) | (last ? pfc::LastFrag : 0);
      out.push_back(build_request_fragment(flags, call_id, static_cast<std::uint32_t>(body.size() - pos), context_id,
                                           opnum, object, std::span(body).subspan(pos, n), auth_level_,
                                           last ? pad : 0));
    }
  }
  // Signed last, when flags, lengths and body are final, and in the order in which they are sent:
  // NTLM signatures carry a sequence number, so the fragments must not be reordered or skipped
  // afterwards.
  for (auto& pdu : out) {
    const auto sig = security_->sign(signed_data(pdu, header_len));
    std::copy(sig.begin(), sig.end(), pdu.end() - 16);
  }
  return out;
}

// Reads fragments until one carries LastFrag and joins their stubs. Faults, foreign call ids and
// missing first fragments end the call with an error instead of being skipped.
awaitable<Result<std::vector<std::uint8_t>>> RpcConnection::read_reply(std::uint32_t call_id, bool is_signed) {
  std::vector<std::uint8_t> stub;
  bool first = true;
  while (true) {
    auto frag = co_await read_fragment();
    if (!frag) co_return std::unexpected(frag.error());
    if (tracing()) trace(fmt::format("[rpc] resp ({}B): {}", frag->size(), hex_dump(*frag)));
    auto h = parse_pdu_header(*frag);
    auto r = parse_response_pdu(*frag);
    if (!r) co_return std::unexpected(r.error());
    if (r->fault) co_return std::unexpected(OpcDaError::rpc_fault(r->status));
    if (h->call_id != call_id)
      co_return std::unexpected(
          OpcDaError::decode(fmt::format("reply for call {} while waiting for call {}", h->call_id, call_id)));
    if (first && !(h->pfc_flags & pfc::FirstFrag))
      co_return std::unexpected(OpcDaError::decode("reply does not start with a first fragment"));
    if (is_signed) {
      if (r->auth_value.empty()) co_return std::unexpected(OpcDaError::auth("reply carries no signature"));
      std::span<const std::uint8_t> f(*frag);
      const std::size_t sig_at = f.size() - r->auth_value.size();
      // The bind asked for header signing; a server that declined it signs the
      // body and trailer only.
      std::vector<std::span<const std::uint8_t>> ranges{f.subspan(0, sig_at)};
      if (!header_sign_) ranges.push_back(f.subspan(24, sig_at - 24));
      if (auto ok = security_->unseal(auth_level_, r->stub, ranges, r->auth_value); !ok)
        co_return std::unexpected(ok.error());
    }
    // Padding belongs to the fragment, not to the data, so it has to go before the pieces are
    // joined: a 48-byte stub with 12 bytes of padding adds 36. Padding longer than the stub leaves
    // nothing.
    std::size_t keep = r->stub.size();
    if (h->auth_length != 0) keep = r->auth_pad_length > keep ? 0 : keep - r->auth_pad_length;
    // Checked before the append, so the joined reply never grows past the limit however many
    // fragments arrive.
    if (stub.size() + keep > kMaxReplySize)
      co_return std::unexpected(OpcDaError::decode(fmt::format("reply larger than {} bytes", kMaxReplySize)));
    stub.insert(stub.end(), r->stub.begin(), r->stub.begin() + static_cast<std::ptrdiff_t>(keep));
    first = false;
    if (h->pfc_flags & pfc::LastFrag) break;
  }
  co_return stub;
}

awaitable<Result<std::vector<std::uint8_t>>> RpcConnection::call(std::uint16_t context_id, std::uint16_t opnum,
                                                                 std::optional<Guid> object,
                                                                 std::span<const std::uint8_t> stub) {
  // Every call takes a new id, even one that fails later, so a late answer to an earlier call
  // cannot pass for this one.
  const std::uint32_t call_id = next_call_id_++;
  bool is_signed = false;
  const auto pdus = build_request(call_id, context_id, opnum, object, stub, is_signed);
  auto body = [&]() -> awaitable<Result<std::vector<std::uint8_t>>> {
    // All fragments are written before the first read. Sending and reading share one time limit,
    // while building and signing happen before it starts.
    for (const auto& pdu : pdus) {
      if (tracing())
        trace(fmt::format("[rpc] req opnum={} signed={} level={} ({}B): {}", opnum, is_signed, auth_level_, pdu.size(),
                          hex_dump(pdu)));
      if (auto s = co_await send(pdu); !s) co_return std::unexpected(s.error());
    }
    co_return co_await read_reply(call_id, is_signed);
  };
  co_return co_await bounded(body());
}

}  // namespace korvidane::io::opcda
