/*
 * Carries OPC UA requests over a byte link and returns whole response bodies. A connection starts
 * with hello, which learns the server's buffer sizes, then one of the OPN exchanges, which sets
 * the channel and token ids that later MSG frames carry; service calls follow, and CLO ends it. A
 * service call passes from send_services, which builds the frames, to exchange, which paces them,
 * to recv_service, which joins the chunks that read_frame delivers. The half-read frame,
 * in_flight_ and abandoned_ outlive a call, so that one cancelled part way can be followed by
 * another on the same link.
 */
#include "io/opc-ua/channel.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/deadline.hpp"

#include <fmt/format.h>

#include "io/opc-ua/secure_channel.hpp"
#include "io/opc-ua/status.hpp"

namespace korvidane::io::opcua {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Bytes from 0x80 up become the three UTF-8 bytes of U+FFFD, so that a message type taken off the
// wire cannot put invalid UTF-8 into an error text. 'M', 0xFF, 'G' comes out as M, the replacement
// character and G.
std::string type_text(std::string_view t) {
  std::string out;
  for (unsigned char c : t) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

// Made as a link error and not a service fault, so that passing it to failed closes the link.
OpcUaError timed_out(std::chrono::milliseconds limit) {
  return OpcUaError::comm(core::CommError::io(fmt::format("no response within {} ms", limit.count())));
}

}  // namespace

UaChannel::UaChannel(std::string endpoint_url, core::CommPtr comm)
    : endpoint_url_(std::move(endpoint_url)), comm_(std::move(comm)) {}

// Defaulted here and not in the header, where SecureChannel is only declared: the unique_ptr needs
// the complete type to delete it. set_security is defined here for the same reason, as its
// assignment may delete an earlier object.
UaChannel::~UaChannel() = default;

void UaChannel::set_security(std::unique_ptr<SecureChannel> security) { security_ = std::move(security); }

// A service fault arrives as a well-formed answer, so the next frame can still be read; after
// other errors the position in the stream or the sequence is in doubt. Errors that were already
// through here in a called method are passed on with a plain std::unexpected. The template is
// private and defined in this file, so its uses have to stay here.
template <class T>
Result<T> UaChannel::failed(OpcUaError e) {
  if (e.kind() != OpcUaError::Kind::ServiceFault) close();
  return std::unexpected(std::move(e));
}

void UaChannel::close() {
  if (comm_) comm_->close();
}

std::optional<core::Bytes> UaChannel::client_certificate() const {
  if (!security_) return std::nullopt;
  return security_->client_certificate();
}

asio::awaitable<Result<std::unique_ptr<UaChannel>>> UaChannel::connect(std::string endpoint_url, core::CommPtr comm) {
  auto ch = std::make_unique<UaChannel>(std::move(endpoint_url), std::move(comm));
  // On failure the unique_ptr goes out of scope with the half-made channel, so callers get either
  // a channel past HEL/ACK or an error.
  auto r = co_await ch->hello();
  if (!r) co_return std::unexpected(r.error());
  co_return ch;
}

// The size is that of the whole frame, header included, and a frame exactly as large as the limit
// passes.
Result<void> check_chunk_size(std::size_t size, std::uint32_t limit) {
  if (size > limit)
    return std::unexpected(OpcUaError::other(fmt::format(
        "request ({} bytes) exceeds the server's chunk buffer ({} bytes); multi-chunk send is not implemented yet",
        size, limit)));
  return {};
}

OpcUaError parse_error_frame(std::span<const std::uint8_t> body) {
  Reader r(body);
  // Kept when the body is too short to hold a code. When only the reason fails to decode, the code
  // already read is kept and the reason stays empty, so a damaged ERR frame still yields an error
  // and not an exception.
  std::uint32_t code = 0x80000000u;
  std::string reason;
  try {
    code = r.u32();
    reason = r.string().value_or("");
  } catch (DecodeFailure&) {
  }
  return OpcUaError::protocol(fmt::format("server ERR 0x{:08X} ({}): {}", code, status_name(code), reason));
}

// Writes the first 16 bytes of the chunk: type and chunk letter, size, channel id, token id. The
// caller adds the sequence number and request id, and message_size has to count those and the
// header as well. The length 4 leaves out the literal's terminating zero.
void write_msg_chunk_header(Writer& w, std::uint32_t message_size, std::uint32_t channel_id, std::uint32_t token_id) {
  w.raw(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("MSGF"), 4));
  w.u32(message_size);
  w.u32(channel_id);
  w.u32(token_id);
}

// Header and body are joined in one buffer and handed to the link in a single write. The size
// field counts the header too: a 28-byte body is announced as 36.
asio::awaitable<Result<void>> UaChannel::write_frame(std::string_view type, char chunk,
                                                     std::span<const std::uint8_t> body) {
  core::Bytes frame;
  frame.reserve(body.size() + kFrameHeaderSize);
  core::WireWriter w(frame);
  w.chars(type);
  w.u8(static_cast<std::uint8_t>(chunk));
  w.u32le(static_cast<std::uint32_t>(body.size() + kFrameHeaderSize));
  w.bytes(body);
  auto sent = co_await comm_->write(frame);
  if (!sent) co_return failed<void>(OpcUaError::comm(sent.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<Frame>> UaChannel::exchange_frame(std::string_view type, std::span<const std::uint8_t> body,
                                                         std::string_view reply_type) {
  auto sent = co_await write_frame(type, 'F', body);
  if (!sent) co_return std::unexpected(sent.error());
  asio::steady_timer timer(co_await asio::this_coro::executor, request_limit_);
  // The reader and the timer race, and the first to finish cancels the other. Index 1 means the
  // timer side ended first.
  auto raced = co_await (read_frame() || core::deadline_wait(timer));
  if (raced.index() == 1) {
    // A cancelled call can also end on the timer side. It has to leave here as a cancellation,
    // before failed would report a timeout and close the link.
    core::throw_if_cancelled(std::get<1>(raced));
    co_return failed<Frame>(timed_out(request_limit_));
  }
  auto f = std::move(std::get<0>(raced));
  if (!f) co_return std::unexpected(f.error());
  if (f->type == "ERR") co_return failed<Frame>(parse_error_frame(f->body));
  if (f->type != reply_type)
    co_return failed<Frame>(OpcUaError::protocol(fmt::format("expected {}, got {}", reply_type, type_text(f->type))));
  co_return std::move(*f);
}

// Both loops go on from the member counters. With a size field of 20 the body is 12 bytes; if the
// call is abandoned after 5 of them, the next call finds header_got_ at 8, skips the header loop
// and reads on at body offset 5.
asio::awaitable<Result<Frame>> UaChannel::read_frame() {
  while (header_got_ < header_.size()) {
    auto n = co_await comm_->read(std::span(header_).subspan(header_got_));
    if (!n) co_return failed<Frame>(OpcUaError::comm(n.error()));
    if (*n == 0) co_return failed<Frame>(OpcUaError::protocol("connection closed during header read"));
    header_got_ += *n;
    // Reached once per frame, when the eighth header byte arrives. A resumed call must not run
    // this again, since assign would wipe the part of the body already read.
    if (header_got_ == header_.size()) {
      const std::uint32_t size = core::WireReader(header_).u32le_at(kFrameSizeAt);
      // Has to come before the subtractions below: a size of 5 would wrap round to a huge unsigned
      // length. A size of exactly 8 is valid and gives an empty body.
      if (size < kFrameHeaderSize) {
        header_got_ = 0;
        co_return failed<Frame>(OpcUaError::protocol(fmt::format("frame size {} < header", size)));
      }
      // The limit is what the client announced, whatever the ACK said.
      if (size - kFrameHeaderSize > kMaxMessageSize) {
        header_got_ = 0;
        co_return failed<Frame>(OpcUaError::protocol(fmt::format("frame body {} too large", size - kFrameHeaderSize)));
      }
      frame_body_.assign(size - kFrameHeaderSize, 0);
      body_got_ = 0;
    }
  }
  while (body_got_ < frame_body_.size()) {
    auto n = co_await comm_->read(std::span(frame_body_).subspan(body_got_));
    if (!n) co_return failed<Frame>(OpcUaError::comm(n.error()));
    if (*n == 0) co_return failed<Frame>(OpcUaError::protocol("connection closed during body read"));
    body_got_ += *n;
  }
  Frame f;
  f.type.assign(header_.begin(), header_.begin() + 3);
  f.chunk = static_cast<char>(header_[3]);
  f.body = std::move(frame_body_);
  frame_body_ = {};
  // The counters go back to zero only when the frame is complete; this is what makes the next call
  // start on a new header.
  header_got_ = 0;
  body_got_ = 0;
  co_return f;
}

// Offers the client's limits and the endpoint URL, and keeps two numbers of the answer: the
// server's receive buffer, which bounds the requests sent later, and its send buffer.
asio::awaitable<Result<void>> UaChannel::hello() {
  Writer w;
  w.u32(0);
  w.u32(kClientBufferSize);
  w.u32(kClientBufferSize);
  w.u32(kMaxMessageSize);
  w.u32(kMaxChunkCount);
  w.string(std::string_view(endpoint_url_));
  auto f = co_await exchange_frame("HEL", w.bytes(), "ACK");
  if (!f) co_return std::unexpected(f.error());
  // All five numbers of the ACK are read though two are used, so that a truncated ACK fails here.
  auto ack = guarded([&] {
    Reader r(f->body);
    (void)r.u32();
    std::uint32_t receive = r.u32();
    std::uint32_t send = r.u32();
    (void)r.u32();
    (void)r.u32();
    return std::make_pair(receive, send);
  });
  if (!ack) co_return failed<void>(ack.error());
  // An answer below 8192 is raised to it, so 4096 is stored as 8192. The lower bound also keeps
  // the subtraction of 24 in max_request_size from wrapping.
  server_receive_buffer_ = std::max(ack->first, kMinBufferSize);
  server_send_buffer_ = std::max(ack->second, kMinBufferSize);
  co_return Result<void>{};
}

// With security installed, unprotect_msg does the opening. Otherwise the body starts with channel
// id, token id, sequence number and request id, 16 bytes in all, and the service data follows. The
// four reads come before the assign, so a shorter body fails to decode before begin() + 16 is
// formed.
Result<Chunk> UaChannel::open_chunk(const Frame& frame) {
  if (security_) return security_->unprotect_msg(frame.chunk, frame.body);
  return guarded([&] {
    Reader r(frame.body);
    Chunk c;
    (void)r.u32();
    (void)r.u32();
    c.sequence_number = r.u32();
    c.request_id = r.u32();
    c.body.assign(frame.body.begin() + 16, frame.body.end());
    return c;
  });
}

// The first number received is taken as it is and sets the baseline; later ones have to be larger.
// After 100, another 100 is refused; after 4294966300, a 5 is accepted as a wrap. The stored
// number changes only on success.
Result<void> UaChannel::check_sequence(std::uint32_t s) {
  if (last_received_sequence_) {
    std::uint32_t last = *last_received_sequence_;
    // Sequence numbers wrap after UInt32 max - 1024 to a small number.
    bool wrapped = last >= 4294966271u && s < 1024;
    if (s <= last && !wrapped)
      return std::unexpected(OpcUaError::protocol(fmt::format("sequence number {} does not follow {}", s, last)));
  }
  last_received_sequence_ = s;
  return {};
}

// Returns one complete response and sets `which` to its position in `wanted`. Chunks of abandoned
// requests are dropped on the way and count neither towards the chunk limit nor the size limit.
asio::awaitable<Result<core::Bytes>> UaChannel::recv_service(std::span<const std::uint32_t> wanted, std::size_t& which) {
  // The request whose response is being gathered: the chunks of one response come together.
  std::optional<std::uint32_t> current;
  // Before the first chunk any wanted id will do; afterwards only the id in `current`, so chunks
  // of two responses that arrive interleaved are a protocol error.
  auto match = [&](std::uint32_t id) -> Result<std::size_t> {
    auto it = std::find(wanted.begin(), wanted.end(), id);
    if (it == wanted.end() || (current && id != *current))
      return std::unexpected(OpcUaError::protocol(
          fmt::format("response to request {} while waiting for {}", id, current.value_or(wanted.front()))));
    return static_cast<std::size_t>(it - wanted.begin());
  };
  // Taking the id out of in_flight_ keeps the next send_services call from listing it as abandoned
  // and expecting a response that has already come.
  auto answered = [&](std::uint32_t id) { std::erase(in_flight_, id); };
  core::Bytes body;
  std::size_t chunks = 0;
  for (;;) {
    auto f = co_await read_frame();
    if (!f) co_return std::unexpected(f.error());
    if (f->type == "MSG") {
      if (f->chunk == 'A') {
        if (security_) co_return failed<core::Bytes>(OpcUaError::protocol("secure channel aborted by server"));
        auto head = guarded([&] {
          Reader r(f->body);
          (void)r.u32();
          (void)r.u32();
          std::uint32_t seq = r.u32();
          std::uint32_t id = r.u32();
          // The status code follows the four leading numbers; an abort without one is reported as
          // 0x80000000.
          std::uint32_t code = r.remaining() >= 4 ? r.u32() : 0x80000000u;
          return std::make_tuple(seq, id, code);
        });
        if (!head) co_return failed<core::Bytes>(head.error());
        auto [seq, id, code] = *head;
        // Checked before the abandoned test, because responses that are dropped use up sequence
        // numbers too. Skipping them would leave last_received_sequence_ behind.
        if (auto s = check_sequence(seq); !s) co_return failed<core::Bytes>(s.error());
        if (abandoned_.erase(id)) continue;
        auto at = match(id);
        if (!at) co_return failed<core::Bytes>(at.error());
        which = *at;
        answered(id);
        // Returned without failed: an abort ends this one response and leaves the link in step, so
        // the link stays open.
        co_return std::unexpected(service_error(code));
      }
      auto c = open_chunk(*f);
      if (!c) co_return failed<core::Bytes>(c.error());
      if (auto s = check_sequence(c->sequence_number); !s) co_return failed<core::Bytes>(s.error());
      if (f->chunk != 'C' && f->chunk != 'F')
        co_return failed<core::Bytes>(
            OpcUaError::protocol(fmt::format("unknown chunk type 0x{:02X}", static_cast<std::uint8_t>(f->chunk))));
      // The id stays listed until the final chunk, since a dropped response may span several: C,
      // C, F are all skipped, and F removes the id.
      if (abandoned_.contains(c->request_id)) {
        if (f->chunk == 'F') abandoned_.erase(c->request_id);
        continue;
      }
      auto at = match(c->request_id);
      if (!at) co_return failed<core::Bytes>(at.error());
      current = c->request_id;
      // These two limits bound the memory one response can take. The 5000th chunk still passes and
      // the 5001st fails; a body of exactly kMaxMessageSize bytes passes.
      if (++chunks > kMaxChunkCount) co_return failed<core::Bytes>(OpcUaError::protocol("too many response chunks"));
      if (body.size() + c->body.size() > kMaxMessageSize)
        co_return failed<core::Bytes>(OpcUaError::protocol(fmt::format("response larger than {} bytes", kMaxMessageSize)));
      // The first chunk is moved in, so a response of a single chunk is not copied.
      if (body.empty())
        body = std::move(c->body);
      else
        body.insert(body.end(), c->body.begin(), c->body.end());
      if (f->chunk == 'F') {
        which = *at;
        answered(c->request_id);
        co_return body;
      }
      continue;
    }
    if (f->type == "ERR") co_return failed<core::Bytes>(parse_error_frame(f->body));
    co_return failed<core::Bytes>(OpcUaError::protocol(fmt::format("expected MSG chunk, got {}", type_text(f->type))));
  }
}

// The link carries one operation at a time, so requests and answers take
// turns: one request is kept ahead of the answer awaited, so that the server
// finds the next request waiting when it has answered one, while the bytes
// left unread on the link stay within one chunk each way.
asio::awaitable<Result<std::vector<core::Bytes>>> UaChannel::exchange(std::span<const std::uint8_t> frames,
                                                                std::span<const std::size_t> ends,
                                                                std::vector<std::uint32_t> ids) {
  // The number of requests that may be unanswered at once. With three requests, the first two go
  // out together, the third follows the first answer, and the later calls of send_up_to find
  // nothing left to send.
  constexpr std::size_t kAhead = 2;
  std::vector<core::Bytes> out(ids.size());
  std::size_t sent = 0;
  std::vector<std::uint32_t> pending;
  // Sends requests until `count` of them are out in total, not `count` more. The frames lie back
  // to back, so those due go out in one write, from the end of the last one sent to ends[count -
  // 1]. Their ids become pending only after the write succeeds.
  auto send_up_to = [&](std::size_t count) -> asio::awaitable<Result<void>> {
    count = std::min(count, ids.size());
    if (count <= sent) co_return Result<void>{};
    const std::size_t from = sent == 0 ? 0 : ends[sent - 1];
    auto w = co_await comm_->write(frames.subspan(from, ends[count - 1] - from));
    if (!w) co_return failed<void>(OpcUaError::comm(w.error()));
    const auto first = ids.begin() + static_cast<std::ptrdiff_t>(sent);
    const auto last = ids.begin() + static_cast<std::ptrdiff_t>(count);
    pending.insert(pending.end(), first, last);
    in_flight_.insert(in_flight_.end(), first, last);
    sent = count;
    co_return Result<void>{};
  };
  if (auto w = co_await send_up_to(kAhead); !w) co_return std::unexpected(w.error());
  while (!pending.empty()) {
    std::size_t which = 0;
    auto body = co_await recv_service(pending, which);
    if (!body) co_return std::unexpected(body.error());
    // Request ids are consecutive (modulo 2^32) in the order of the requests.
    out[pending[which] - ids.front()] = std::move(*body);
    // Answers may come in either order among the pending requests, so the entry is removed by
    // position. The body was stored by id above, which has to happen while pending[which] still
    // holds it.
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(which));
    // sent - pending.size() is the number answered so far, so the total allowed out is always two
    // more than that. After one answer of two sent it is 2 - 1 + 2 = 3.
    if (auto w = co_await send_up_to(sent - pending.size() + kAhead); !w) co_return std::unexpected(w.error());
  }
  co_return out;
}

// Without security the overhead is 24 bytes: the 8-byte frame header and four u32 numbers for
// channel, token, sequence and request. The result has to match what send_services writes, which
// uses it to check and reserve.
std::size_t UaChannel::frame_size(std::size_t body) const {
  return security_ ? security_->msg_frame_size(body) : body + 24;
}

// The type id is encoded to learn its length, as it shares the chunk with the request. Without
// security and with a buffer of 65535, 65511 bytes remain; a type id of 4 bytes leaves 65507.
// Gives 0 when nothing would fit.
std::size_t UaChannel::max_request_size(std::uint32_t type_id) const {
  Writer id;
  id.node_id(NodeId::num(0, type_id));
  const std::size_t limit = server_receive_buffer_;
  std::size_t body = security_ ? security_->max_msg_body(limit) : limit - 24;
  return body > id.bytes().size() ? body - id.bytes().size() : 0;
}

asio::awaitable<Result<core::Bytes>> UaChannel::send_service(std::uint32_t type_id, std::span<const std::uint8_t> request,
                                                       std::optional<std::chrono::milliseconds> wanted) {
  const std::span<const std::uint8_t> one[] = {request};
  auto r = co_await send_services(type_id, one, wanted);
  if (!r) co_return std::unexpected(r.error());
  // One request gives exactly one body on success, so front() exists.
  co_return std::move(r->front());
}

asio::awaitable<Result<std::vector<core::Bytes>>> UaChannel::send_services(
    std::uint32_t type_id, std::span<const std::span<const std::uint8_t>> requests,
    std::optional<std::chrono::milliseconds> wanted) {
  auto limit = wanted.value_or(request_limit_);
  if (!is_ok()) co_return std::unexpected(OpcUaError::comm(core::CommError::io("link is down")));
  if (requests.empty()) co_return std::vector<core::Bytes>{};
  // A call abandoned before its responses came (a cancelled Publish) leaves
  // them on the link: they are read and dropped later.
  for (std::uint32_t id : in_flight_) abandoned_.insert(id);
  // The ids have to be moved before a renewal below: read_opn_answer skips late MSG chunks only if
  // their ids are in abandoned_, and takes others as an error.
  in_flight_.clear();
  Writer type;
  type.node_id(NodeId::num(0, type_id));
  // Refused before any sequence number is spent: the server sees no gap.
  for (const auto& request : requests)
    if (auto c = check_chunk_size(frame_size(type.bytes().size() + request.size()), server_receive_buffer_); !c)
      co_return std::unexpected(c.error());
  // A server drops a channel whose token outlived its lifetime.
  if (security_ && renew_at_ && std::chrono::steady_clock::now() >= *renew_at_) {
    // Renewed before any frame is built, because the frames carry the token id and are protected
    // with its keys.
    auto renewed = co_await renew_secure_channel();
    if (!renewed) co_return std::unexpected(renewed.error());
  }
  // The frames go into a buffer kept from call to call: a large Read needs the same room every poll.
  Writer frames;
  // Takes over the kept buffer; clear then empties it but leaves its capacity. The early return
  // below swaps it back so that the room is not lost.
  frames.bytes().swap(send_buffer_);
  frames.bytes().clear();
  std::size_t total = 0;
  for (const auto& request : requests) total += frame_size(type.bytes().size() + request.size());
  frames.bytes().reserve(total);
  std::vector<std::size_t> ends;
  std::vector<std::uint32_t> ids;
  ends.reserve(requests.size());
  ids.reserve(requests.size());
  Writer body;
  for (const auto& request : requests) {
    // Ids are drawn in the order of the requests with nothing else drawing in between; exchange
    // relies on this when it turns an id into a position.
    std::uint32_t request_id = next_request_id();
    std::uint32_t seq = next_sequence_number();
    if (security_) {
      body.bytes().clear();
      body.raw(type.bytes());
      body.raw(request);
      auto protected_frame = security_->protect_msg("MSG", channel_id_, token_id_, seq, request_id, body.bytes());
      if (!protected_frame) {
        frames.bytes().swap(send_buffer_);
        co_return std::unexpected(protected_frame.error());
      }
      frames.raw(*protected_frame);
    } else {
      write_msg_chunk_header(frames, static_cast<std::uint32_t>(type.bytes().size() + request.size() + 24),
                             channel_id_, token_id_);
      frames.u32(seq);
      frames.u32(request_id);
      frames.raw(type.bytes());
      frames.raw(request);
    }
    // Ends are offsets into the joined buffer: frames of 100 and 60 bytes give 100 and 160.
    ends.push_back(frames.bytes().size());
    ids.push_back(request_id);
  }
  // From here the member owns the bytes that exchange writes from, so send_buffer_ must not change
  // until it returns.
  frames.bytes().swap(send_buffer_);
  // One limit for the whole batch, not for each request.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (exchange(send_buffer_, ends, std::move(ids)) || core::deadline_wait(timer));
  if (raced.index() == 1) {
    core::throw_if_cancelled(std::get<1>(raced));
    co_return failed<std::vector<core::Bytes>>(timed_out(limit));
  }
  co_return std::move(std::get<0>(raced));
}

// Builds the OPN by hand: the channel id, then the policy URI with null certificate and
// thumbprint, then sequence number and request id, then the service request. The answer has the
// same layout, and its ids are stored only when all of it has decoded.
asio::awaitable<Result<void>> UaChannel::open_secure_channel_none() {
  std::uint32_t request_id = next_request_id();
  std::uint32_t seq = next_sequence_number();
  Writer w;
  w.u32(channel_id_);
  w.string(kPolicyNoneUri);
  w.null_string();
  w.null_string();
  w.u32(seq);
  w.u32(request_id);
  w.node_id(NodeId::num(0, encoding_id::OpenSecureChannelRequest));
  write_request_header(w, NodeId{}, request_id, 10000);
  w.u32(0);         // client protocol version
  w.u32(0);         // Issue
  w.u32(1);         // security mode None
  w.null_string();  // client nonce
  w.u32(3600000);   // requested lifetime
  auto f = co_await exchange_frame("OPN", w.bytes(), "OPN");
  if (!f) co_return std::unexpected(f.error());
  auto head = guarded([&] {
    Reader r(f->body);
    (void)r.u32();
    (void)r.string();
    (void)r.bytestring();
    (void)r.bytestring();
    std::uint32_t s = r.u32();
    std::uint32_t id = r.u32();
    // The position marks where the service response starts, after strings of varying length;
    // open_response is given the body from there.
    return std::make_tuple(s, id, r.position());
  });
  if (!head) co_return failed<void>(head.error());
  auto [rseq, rid, offset] = *head;
  if (rid != request_id)
    co_return failed<void>(
        OpcUaError::protocol(fmt::format("response to request {} while waiting for {}", rid, request_id)));
  if (auto s = check_sequence(rseq); !s) co_return failed<void>(s.error());
  auto r = open_response(std::span(f->body).subspan(offset), encoding_id::OpenSecureChannelResponse);
  if (!r) co_return failed<void>(r.error());
  auto ids = guarded([&] {
    (void)r->u32();
    std::uint32_t channel = r->u32();
    std::uint32_t token = r->u32();
    (void)r->i64();
    (void)r->u32();
    (void)r->bytestring();
    return std::make_pair(channel, token);
  });
  if (!ids) co_return failed<void>(ids.error());
  channel_id_ = ids->first;
  token_id_ = ids->second;
  co_return Result<void>{};
}

// Write results are ignored, as the link is closed right after in any case. A keyed channel sends
// only the service body through protect_msg, which is given the ids and numbers separately;
// otherwise `w` already holds them in front of the body.
asio::awaitable<void> UaChannel::close_secure_channel() {
  if (!comm_) co_return;
  std::uint32_t request_id = next_request_id();
  std::uint32_t seq = next_sequence_number();
  Writer w;
  w.u32(channel_id_);
  w.u32(token_id_);
  w.u32(seq);
  w.u32(request_id);
  w.node_id(NodeId::num(0, encoding_id::CloseSecureChannelRequest));
  write_request_header(w, NodeId{}, request_id, 10000);
  if (comm_->is_ok()) {
    if (security_ && security_->keyed()) {
      Writer body;
      body.node_id(NodeId::num(0, encoding_id::CloseSecureChannelRequest));
      write_request_header(body, NodeId{}, request_id, 10000);
      auto frame = security_->protect_msg("CLO", channel_id_, token_id_, seq, request_id, body.bytes());
      if (frame) (void)co_await comm_->write(*frame);
    } else {
      (void)co_await write_frame("CLO", 'F', w.bytes());
    }
  }
  comm_->close();
}

// The argument is the request type put into the OPN: 0 issues the first token, 1 renews it.
asio::awaitable<Result<void>> UaChannel::open_secure_channel_secured() { co_return co_await secured_opn(0); }

asio::awaitable<Result<void>> UaChannel::renew_secure_channel() { co_return co_await secured_opn(1); }

// Needs security_ to be set, which secured_opn checks. The keys of a new token are derived only
// after this returns, so late MSG chunks met here are opened with the keys in use before it.
asio::awaitable<Result<Chunk>> UaChannel::read_opn_answer(std::uint32_t request_id) {
  for (;;) {
    auto f = co_await read_frame();
    if (!f) co_return std::unexpected(f.error());
    if (f->type == "ERR") co_return failed<Chunk>(parse_error_frame(f->body));
    if (f->type == "OPN") {
      auto c = security_->unprotect_opn(f->chunk, f->body);
      if (!c) co_return failed<Chunk>(c.error());
      if (auto s = check_sequence(c->sequence_number); !s) co_return failed<Chunk>(s.error());
      if (c->request_id != request_id)
        co_return failed<Chunk>(OpcUaError::protocol(
            fmt::format("response to request {} while waiting for {}", c->request_id, request_id)));
      co_return std::move(*c);
    }
    // Responses to requests whose callers gave up may still come first.
    if (f->type == "MSG" && f->chunk != 'A' && !abandoned_.empty()) {
      auto c = open_chunk(*f);
      if (!c) co_return failed<Chunk>(c.error());
      if (auto s = check_sequence(c->sequence_number); !s) co_return failed<Chunk>(s.error());
      if (abandoned_.contains(c->request_id)) {
        if (f->chunk == 'F') abandoned_.erase(c->request_id);
        continue;
      }
    }
    co_return failed<Chunk>(OpcUaError::protocol(fmt::format("expected OPN, got {}", type_text(f->type))));
  }
}

asio::awaitable<Result<void>> UaChannel::secured_opn(std::uint32_t request_type) {
  if (!security_) co_return std::unexpected(OpcUaError::other("the channel has no security to open"));
  if (!is_ok()) co_return std::unexpected(OpcUaError::comm(core::CommError::io("link is down")));
  SecureChannel& sec = *security_;
  // A renewal takes a new nonce before the request is built, since the nonce is sent in the body
  // and the new keys come from both sides' nonces.
  if (request_type == 1) {
    if (auto n = sec.new_client_nonce(); !n) co_return failed<void>(n.error());
  }
  std::uint32_t request_id = next_request_id();
  std::uint32_t seq = next_sequence_number();
  Writer body;
  body.node_id(NodeId::num(0, encoding_id::OpenSecureChannelRequest));
  write_request_header(body, NodeId{}, request_id, 10000);
  body.u32(0);  // client protocol version
  body.u32(request_type);
  body.u32(mode_number(sec.mode()));
  body.bytestring(std::span<const std::uint8_t>(sec.client_nonce()));
  body.u32(3600000);
  auto chunk = sec.protect_opn(channel_id_, seq, request_id, body.bytes());
  if (!chunk) co_return failed<void>(chunk.error());
  auto w = co_await comm_->write(*chunk);
  if (!w) co_return failed<void>(OpcUaError::comm(w.error()));
  asio::steady_timer timer(co_await asio::this_coro::executor, request_limit_);
  auto raced = co_await (read_opn_answer(request_id) || core::deadline_wait(timer));
  if (raced.index() == 1) {
    core::throw_if_cancelled(std::get<1>(raced));
    co_return failed<void>(timed_out(request_limit_));
  }
  auto answer = std::move(std::get<0>(raced));
  if (!answer) co_return std::unexpected(answer.error());
  auto r = open_response(answer->body, encoding_id::OpenSecureChannelResponse);
  if (!r) co_return failed<void>(r.error());
  struct Token {
    std::uint32_t channel, id, lifetime;
    core::Bytes nonce;
  };
  auto token = guarded([&] {
    Token t;
    (void)r->u32();
    t.channel = r->u32();
    t.id = r->u32();
    (void)r->i64();
    t.lifetime = r->u32();
    t.nonce = r->bytestring().value_or(core::Bytes{});
    return t;
  });
  if (!token) co_return failed<void>(token.error());
  // A renewal replaces the token and not the channel, so the answer has to name the same channel.
  // On the first open the server's id is simply adopted.
  if (request_type == 1 && token->channel != channel_id_)
    co_return failed<void>(OpcUaError::protocol(
        fmt::format("renewed token names secure channel {}, not {}", token->channel, channel_id_)));
  channel_id_ = token->channel;
  token_id_ = token->id;
  // Runs after the checks above, so a refused answer leaves the old ids and keys in place. The
  // server's nonce is wiped as soon as the keys are derived from it.
  sec.derive_keys(token->id, token->nonce);
  wipe(token->nonce);
  revised_lifetime_ms_ = token->lifetime;
  // A lifetime of 3600000 ms sets the renewal 2700000 ms, or 45 minutes, from now. A lifetime of 0
  // clears the time, and send_services then starts no renewal.
  if (token->lifetime > 0)
    renew_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(token->lifetime) * 3 / 4;
  else
    renew_at_.reset();
  co_return Result<void>{};
}

}  // namespace korvidane::io::opcua
