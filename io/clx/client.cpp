/*
 * Carries CIP requests to a controller as encapsulation frames, one at a time, and turns the
 * answers into values or errors. Tag reads and writes build a CIP message and pass it to
 * `send_request`, which wraps it for connected or unconnected transport and hands it to
 * `transact`; that writes the frame, skips frames that do not match and returns the reply.
 * `transact` shares a `Watch` with a detached task that closes the link when the deadline passes,
 * which is what ends a stuck read. Register the session before `forward_open`, and open the
 * connection before sending connected requests, since both rely on the stored session handle and
 * connection id.
 */
#include "io/clx/client.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>
#include <variant>

#include "core/split.hpp"

namespace korvidane::io::clx {

namespace asio = boost::asio;

namespace {

// Value bytes that one Write Tag carries before the value goes in fragments;
// keeps each request well inside an unconnected message.
constexpr std::size_t kWriteChunk = 400;

// One engine per thread and per `T`, seeded on first use. The cast keeps the low bits of the
// 64-bit output, so a `std::uint16_t` gets the lowest 16.
template <class T>
T random_value() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<T>(rng());
}

}  // namespace

// `link_` is a plain pointer taken before the body moves ownership of the link into `watch_`. The
// shared `Watch` therefore keeps the link alive for the task even when the client goes first.
ClxClient::ClxClient(core::CommPtr link, core::Bytes route, bool connected, std::chrono::milliseconds reply_timeout)
    : watch_(std::make_shared<Watch>()),
      link_(link.get()),
      route_(std::move(route)),
      connected_(connected),
      timeout_(reply_timeout) {
  watch_->link = std::move(link);
  fo_.route = route_;
}

ClxClient::~ClxClient() {
  // The task may hold the link a moment longer; it ends on its own executor.
  watch_->gone = true;
  // The timer is cancelled on the task's own executor, not here, because a timer must not be used
  // from two threads at once. The handler holds its own reference to the state, and checks the
  // timer because the task may have ended and reset it by then.
  if (watch_->running)
    asio::post(watch_->executor, [w = watch_] {
      if (w->timer) w->timer->cancel();
    });
}

// One task per client sleeps until the deadline of the request in flight. A
// request moves the deadline on and the task, when it wakes, sleeps again to
// the new one; so a run of requests costs no timer of its own each (no timer
// to arm and cancel, no race of two coroutines), only a wake-up per time-out
// span. The task ends when it finds no request waiting, and the next request
// starts it again.
asio::awaitable<void> ClxClient::watch(std::shared_ptr<Watch> w) {
  // (The request that started the task may have ended before the task ran.)
  while (!w->gone && w->waiting) {
    // With a 10 s time-out, a request at 0 s sets the deadline to 10 s; if it is answered and
    // another starts at 2 s, the deadline becomes 12 s. The wake-up at 10 s then finds the
    // deadline still ahead and sleeps 2 s more.
    if (std::chrono::steady_clock::now() >= w->deadline) {
      // A reply that may still arrive would be taken for the next request's.
      w->fired = true;
      // Closing the link makes the pending read in `read_frame` fail, and so lets `transact` go
      // on. `fired` is set first so that the failure is reported as a time-out.
      w->link->close();
      break;
    }
    w->timer->expires_at(w->deadline);
    boost::system::error_code ec;
    // A cancelled wait lands in `ec`, which is ignored on purpose: whatever the reason for waking,
    // the loop looks again at `gone`, `waiting` and `deadline`.
    co_await w->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Nothing suspends between the loop's last check and these two lines, so a request on the same
  // executor sees either a task that will check again or none, and then starts a new one.
  w->running = false;
  w->timer.reset();
}

// `waiting` must fall before the cancel, or the woken task would go back to sleep until the old
// deadline.
void ClxClient::stop_watch() {
  watch_->waiting = false;
  if (watch_->running) watch_->timer->cancel();
}

asio::awaitable<std::expected<EncapHeader, ClxError>> ClxClient::read_frame() {
  core::Bytes frame(kEncapHeaderSize);
  auto r = co_await core::read_full(*link_, frame);
  if (!r) co_return std::unexpected(ClxError::transport(r.error()));
  if (!*r) co_return std::unexpected(ClxError::closed());
  // The length field has 16 bits, so a frame body is at most 65535 bytes and the resize below is
  // bounded.
  const std::size_t len = core::WireReader(frame).u16le_at(kEncapLengthAt);
  if (len) {
    frame.resize(kEncapHeaderSize + len);
    auto b = co_await core::read_full(*link_, std::span<std::uint8_t>(frame).subspan(kEncapHeaderSize));
    if (!b) co_return std::unexpected(ClxError::transport(b.error()));
    if (!*b) co_return std::unexpected(ClxError::closed());
  }
  co_return EncapHeader::parse(frame);
}

// Has no time limit of its own: the loop ends on a match or on a read error, and the watch task
// forces the latter. Both references point into the frame of `transact`, which outlives this call.
asio::awaitable<std::expected<EncapHeader, ClxError>> ClxClient::exchange(
    const EncapHeader& request, const std::function<bool(const EncapHeader&)>& matches) {
  core::Bytes frame = request.encode();
  auto w = co_await link_->write(frame);
  if (!w) co_return std::unexpected(ClxError::transport(w.error()));
  for (;;) {
    auto reply = co_await read_frame();
    if (!reply || matches(*reply)) co_return reply;
  }
}

asio::awaitable<std::expected<EncapHeader, ClxError>> ClxClient::transact(
    EncapHeader request, std::function<bool(const EncapHeader&)> matches) {
  if (!link_ || !link_->is_ok()) co_return std::unexpected(ClxError::closed());
  Watch& w = *watch_;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  w.waiting = true;
  w.fired = false;
  if (!w.running) {
    // Deadline, executor and timer must all be set before the task is spawned, since it reads them
    // as soon as it runs.
    w.deadline = deadline;
    w.executor = co_await asio::this_coro::executor;
    w.timer.emplace(w.executor);
    w.running = true;
    // Left to itself: its one wait reports errors as values and cannot throw,
    // and `running` falls when it ends.
    asio::co_spawn(w.executor, watch(watch_), asio::detached);
  } else {
    // A shorter time-out than the one the task sleeps to wakes it now.
    const bool sooner = deadline < w.timer->expiry();
    w.deadline = deadline;
    // Needed when `close` cuts the time-out, say from 10 s to 2 s: without the cancel the task
    // would sleep on to the old expiry and the short limit would not hold. A later deadline needs
    // no cancel.
    if (sooner) w.timer->cancel();
  }
  // Also when this coroutine is dropped half-way: the task then ends at its next wake-up.
  struct Done {
    Watch& w;
    ~Done() { w.waiting = false; }
  } done{w};
  auto reply = co_await exchange(request, matches);
  // Tested before the reply, so the caller gets the time-out and not the transport error that
  // closing the link caused.
  if (w.fired)
    co_return std::unexpected(
        ClxError::other(fmt::format("no reply within {} s", std::chrono::duration<double>(timeout_).count())));
  // On a dead link the task is ended now; otherwise it would hold the link until its next wake-up.
  if (!reply && !link_->is_ok()) stop_watch();
  co_return reply;
}

// `cip` is read before the first suspension, but the awaitable starts lazily, so the bytes must
// live until it is awaited. A temporary inside the `co_await` expression does.
asio::awaitable<std::expected<core::Bytes, ClxError>> ClxClient::send_request(std::span<const std::uint8_t> cip,
                                                                        bool routed) {
  CpfPacket packet;
  EncapHeader h;
  h.session_handle = session_handle_;
  std::function<bool(const EncapHeader&)> matches;
  const std::uint16_t data_item = connected_ ? cpf::kConnectedData : cpf::kUnconnectedData;
  if (connected_) {
    // Counts up before use and wraps from 65535 to 0; the match below tests equality only, so the
    // wrap does no harm.
    sequence_ = static_cast<std::uint16_t>(sequence_ + 1);
    core::Bytes payload;
    payload.reserve(2 + cip.size());
    core::WireWriter w(payload);
    w.u16le(sequence_);
    w.bytes(cip);
    packet.items.push_back({cpf::kConnectedAddress, connection_id_});
    packet.items.push_back({cpf::kConnectedData, std::move(payload)});
    h.command = cmd::kSendUnitData;
    const std::uint16_t seq = sequence_;
    matches = [seq](const EncapHeader& r) {
      if (r.command != cmd::kSendUnitData) return false;
      // A refusal carries no sequence count; only one request is out.
      if (r.status != 0) return true;
      const CpfPacket packet = CpfPacket::parse(r.data);
      const CpfItem* item = packet.find_item(cpf::kConnectedData);
      if (!item) return false;
      core::WireReader sequence(item->data);
      const std::uint16_t got = sequence.u16le();
      return sequence.ok() && got == seq;
    };
  } else {
    packet.items.push_back({cpf::kNullAddress, {}});
    packet.items.push_back({cpf::kUnconnectedData, routed && !route_.empty() ? encode_unconnected_send(cip, route_)
                                                                             : core::Bytes(cip.begin(), cip.end())});
    h.command = cmd::kSendRRData;
    h.sender_context = ++context_;
    const std::uint64_t ctx = context_;
    matches = [ctx](const EncapHeader& r) { return r.command == cmd::kSendRRData && r.sender_context == ctx; };
  }
  h.data = packet.encode();
  auto reply = co_await transact(std::move(h), std::move(matches));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != 0)
    co_return std::unexpected(
        ClxError::protocol(fmt::format("request refused with encapsulation status {:#06x}", reply->status)));
  CpfPacket rp = CpfPacket::parse(reply->data);
  if (rp.cut)
    co_return std::unexpected(
        ClxError::protocol(fmt::format("reply's item list claims more than its {} bytes", reply->data.size())));
  const CpfItem* item = rp.find_item(data_item);
  if (!item) co_return std::unexpected(ClxError::protocol("reply has no data item"));
  // Connected data starts with the 2-byte sequence count, which is dropped here so that both
  // transports return a bare CIP reply. The minimum keeps the start inside an item shorter than
  // that.
  if (connected_)
    co_return core::Bytes(item->data.begin() + std::min<std::ptrdiff_t>(2, std::ssize(item->data)), item->data.end());
  co_return item->data;
}

asio::awaitable<std::expected<void, ClxError>> ClxClient::register_session() {
  EncapHeader h;
  h.command = cmd::kRegisterSession;
  h.sender_context = ++context_;
  h.data = {0x01, 0x00, 0x00, 0x00};
  const std::uint64_t ctx = context_;
  auto reply = co_await transact(std::move(h), [ctx](const EncapHeader& r) {
    return r.command == cmd::kRegisterSession && r.sender_context == ctx;
  });
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != 0)
    co_return std::unexpected(
        ClxError::protocol(fmt::format("RegisterSession refused with encapsulation status {:#06x}", reply->status)));
  // Zero stands for "no session" in this class: `close` skips UnRegisterSession when the handle is
  // 0.
  if (reply->session_handle == 0)
    co_return std::unexpected(ClxError::protocol("RegisterSession reply carries no session handle"));
  session_handle_ = reply->session_handle;
  co_return std::expected<void, ClxError>{};
}

asio::awaitable<std::expected<CipReply, ClxError>> ClxClient::send_unconnected(std::span<const std::uint8_t> cip) {
  // `send_request` reads `connected_` both before sending and after the reply, so the flag must
  // stay false for the whole exchange and is restored only afterwards.
  const bool was = connected_;
  connected_ = false;
  // Forward Open and Close go to the Connection Manager of the device we talk
  // to; the route is in their connection path.
  auto reply = co_await send_request(cip, false);
  connected_ = was;
  if (!reply) co_return std::unexpected(reply.error());
  co_return parse_cip_reply(*reply);
}

asio::awaitable<std::expected<void, ClxError>> ClxClient::forward_open() {
  // Fresh serial numbers each time, so that a reconnect or a second
  // workstation never collides with a connection the controller still holds.
  fo_.connection_serial = random_value<std::uint16_t>();
  fo_.originator_serial = random_value<std::uint32_t>();
  auto reply = co_await send_unconnected(encode_large_forward_open(fo_));
  if (!reply) {
    // Compares the displayed text, so it depends on the exact wording of the "no data item" error
    // in `send_request`; change both together.
    if (reply.error().display() == "protocol error: reply has no data item")
      co_return std::unexpected(ClxError::protocol("Forward Open reply has no data item"));
    co_return std::unexpected(reply.error());
  }
  if (reply->status != 0) co_return std::unexpected(ClxError::cip(reply->status));
  if (reply->data.size() < 4)
    co_return std::unexpected(ClxError::protocol("Forward Open reply missing O->T connection id"));
  // Kept as the raw bytes from the wire, which `send_request` puts unchanged into the address item
  // of each connected request.
  connection_id_.assign(reply->data.begin(), reply->data.begin() + 4);
  open_ = true;
  co_return std::expected<void, ClxError>{};
}

asio::awaitable<void> ClxClient::close(std::chrono::milliseconds limit) {
  if (!is_ok()) {
    stop_watch();
    co_return;
  }
  const auto saved = timeout_;
  timeout_ = limit;
  if (open_) {
    // Cleared before the await, so a second `close` does not send another Forward Close. The link
    // is tested again afterwards because this request may have timed out and closed it.
    open_ = false;
    (void)co_await send_unconnected(encode_forward_close(fo_));
  }
  if (is_ok() && session_handle_ != 0) {
    EncapHeader h;
    h.command = cmd::kUnRegisterSession;
    h.session_handle = session_handle_;
    core::Bytes frame = h.encode();
    (void)co_await link_->write(frame);  // no reply comes to this one
  }
  timeout_ = saved;
  link_->close();
  stop_watch();
}

// Builds each path once per distinct text and returns a copy. Only the name parts are encoded: a
// trailing bit number is not in the path, so the caller must handle it. Invalid texts are not
// cached.
std::expected<core::Bytes, ClxError> ClxClient::tag_path(const std::string& text) {
  if (auto it = paths_.find(text); it != paths_.end()) return it->second;
  auto parsed = parse_tag_path(text);
  if (!parsed) return std::unexpected(ClxError::protocol("bad tag path '" + text + "'"));
  core::Bytes epath = encode_symbolic_path(parsed->parts);
  paths_.emplace(text, epath);
  return epath;
}

asio::awaitable<std::expected<void, ClxError>> ClxClient::read_rest(std::span<const std::uint8_t> epath,
                                                                    std::uint16_t count, std::size_t want,
                                                                    ReadTagReply& got) {
  // The bytes gathered so far are the next offset: with `want` at 1000 and a first part of 480
  // bytes, the next request asks from 480. The result is not trimmed, so it may exceed `want`, and
  // `partial` may still be true when enough has arrived.
  while (got.partial && got.value.size() < want) {
    if (got.value.size() >= core::kMaxBlockBytes)
      co_return std::unexpected(ClxError::protocol("read reply larger than any value"));
    auto raw =
        co_await send_request(encode_read_tag_fragmented(epath, count, static_cast<std::uint32_t>(got.value.size())));
    if (!raw) co_return std::unexpected(raw.error());
    auto reply = parse_cip_reply(*raw);
    if (!reply) co_return std::unexpected(reply.error());
    auto part = parse_read_tag_reply(*reply);
    if (!part) co_return std::unexpected(part.error());
    // A fragment that adds nothing would repeat for ever.
    if (part->partial && part->value.empty())
      co_return std::unexpected(ClxError::protocol("partial transfer without data"));
    got.type = part->type;
    got.value.insert(got.value.end(), part->value.begin(), part->value.end());
    got.partial = part->partial;
  }
  co_return std::expected<void, ClxError>{};
}

asio::awaitable<std::expected<ReadTagReply, ClxError>> ClxClient::read_tag(std::span<const std::uint8_t> epath,
                                                                           std::uint16_t count, std::size_t want) {
  // Starts with the fragmented service at offset 0, so the first part and those fetched by
  // `read_rest` are requested and parsed alike.
  auto raw = co_await send_request(encode_read_tag_fragmented(epath, count, 0));
  if (!raw) co_return std::unexpected(raw.error());
  auto reply = parse_cip_reply(*raw);
  if (!reply) co_return std::unexpected(reply.error());
  auto got = parse_read_tag_reply(*reply);
  if (!got) co_return std::unexpected(got.error());
  if (auto rest = co_await read_rest(epath, count, want, *got); !rest) co_return std::unexpected(rest.error());
  co_return std::move(*got);
}

asio::awaitable<std::expected<void, ClxError>> ClxClient::write_tag(std::span<const std::uint8_t> epath, CipType type,
                                                                    std::uint16_t count,
                                                                    std::span<const std::uint8_t> value,
                                                                    core::BlockProgress* progress) {
  const bool pieces = value.size() > kWriteChunk;
  // A value of 1000 bytes goes as 0-400, 400-800 and 800-1000, each with the type and count of the
  // whole value. The `offset == 0` test lets an empty value still send one plain Write Tag.
  for (std::size_t offset = 0; offset == 0 || offset < value.size(); offset += kWriteChunk) {
    const auto piece = value.subspan(offset, std::min(kWriteChunk, value.size() - offset));
    core::Bytes request =
        pieces ? encode_write_tag_fragmented(epath, type, count, static_cast<std::uint32_t>(offset), piece)
               : encode_write_tag(epath, type, count, value);
    std::expected<void, ClxError> sent;
    auto raw = co_await send_request(request);
    if (!raw) {
      sent = std::unexpected(raw.error());
    } else if (auto reply = parse_cip_reply(*raw); !reply) {
      sent = std::unexpected(reply.error());
    } else if (reply->status != 0) {
      sent = std::unexpected(ClxError::cip(reply->status));
    }
    // Noted for failures too, in bits: the second piece of 400 bytes covers 3200 to 6400.
    // Unfragmented writes are not noted, so their caller goes by the result alone.
    if (pieces && progress != nullptr) progress->note(sent.has_value(), offset * 8, (offset + piece.size()) * 8);
    // The first failure ends the write, and pieces accepted before it stay written in the
    // controller.
    if (!sent || !pieces) co_return sent;
  }
  co_return std::expected<void, ClxError>{};
}

asio::awaitable<std::expected<void, ClxError>> ClxClient::read_modify_write(std::span<const std::uint8_t> epath,
                                                                            std::span<const std::uint8_t> or_mask,
                                                                            std::span<const std::uint8_t> and_mask) {
  auto raw = co_await send_request(encode_read_modify_write(epath, or_mask, and_mask));
  if (!raw) co_return std::unexpected(raw.error());
  auto reply = parse_cip_reply(*raw);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != 0) co_return std::unexpected(ClxError::cip(reply->status));
  co_return std::expected<void, ClxError>{};
}

}  // namespace korvidane::io::clx
