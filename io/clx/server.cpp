/*
 * Answers client links from a store of simulated tags that the host polls and writes too. The
 * constructor lays out the tags from the variables; serve_client cuts the stream into frames,
 * handle_frame runs the request a frame carries, and poll() and write() reach the same bytes from
 * the host's side. The store's own lock guards the tag data between them. poll() and write() also
 * take poller_mutex_, and take it first; keep that order, or two threads can block each other.
 */
#include "io/clx/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace korvidane::io::clx {

namespace asio = boost::asio;

namespace {

// What one read of a client's stream takes at most.
constexpr std::size_t kReadChunk = 4096;

// The service a request asks for: inside an Unconnected Send, the carried one.
std::uint8_t requested_service(std::span<const std::uint8_t> message) {
  if (message.empty()) return 0;
  // The path size counts 16-bit words. After the path come 4 bytes of timing and length, then the
  // carried message: a 2-word path puts its service at byte 2 + 4 + 4 = 10, so at least 11 bytes
  // are needed.
  const std::size_t path = 2 * static_cast<std::size_t>(message.size() > 1 ? message[1] : 0);
  if (message[0] == svc::kUnconnectedSend && message.size() >= 2 + path + 5 &&
      std::equal(kConnectionManagerPath.begin(), kConnectionManagerPath.end(), message.begin() + 2,
                 message.begin() + 2 + static_cast<std::ptrdiff_t>(path)))
    return message[2 + path + 4];
  return message[0];
}

// The tag a variable's tag text names: by name, else by the path it encodes
// (two spellings such as Grid[1,2] and Grid[1, 2] reach one tag).
ClxTag* tag_for(ClxTagStore& store, const std::string& text) {
  // The pointer leads into the store: once clients are served, hold the store's lock for as long
  // as it is used.
  if (ClxTag* tag = store.find_by_name(text)) return tag;
  auto path = parse_tag_path(text);
  return path ? store.find_by_path(encode_symbolic_path(path->parts)) : nullptr;
}

}  // namespace

ClxServer::ClxServer(std::vector<ClxVar> vars, std::shared_ptr<core::ServerState> state)
    : state_(std::move(state)), poller_(make_clx_poller(vars)) {
  for (const ClxVar& v : vars) {
    if (!v.left_out.empty()) continue;  // no tag to hold it
    ClxTag* tag = tag_for(store_, v.tag);
    if (!tag) {
      auto path = parse_tag_path(v.tag);  // the tag text came out of the parser
      if (!path) continue;
      // The type given here is provisional: a whole variable with a CIP type replaces it below,
      // while a tag reached only by bit variables keeps it.
      tag = store_.add(v.tag, encode_symbolic_path(path->parts), CipType{0xC4, 0});
      if (!tag) continue;
    }
    const std::size_t len =
        std::min<std::size_t>(core::var_span_bytes(v.bit.value_or(0), v.size_in_bits), kMaxTagBytes);
    store_.grow(*tag, len);
    if (!v.bit && v.cip_type) tag->type = *v.cip_type;
  }
  // A tag is at least one element of its type, also when only bit variables reach it.
  for (const ClxTag& t : store_.tags()) {
    ClxTag* tag = store_.find_by_name(t.name);
    const std::size_t elem = cip_element_size(tag->type);
    store_.grow(*tag, elem);
  }
}

// Counts and logs the request even when replies are off; the result tells handle_frame whether to
// answer.
bool ClxServer::log_request(std::uint16_t command, std::uint8_t service) {
  const bool send = state_->replies_enabled();
  std::vector<std::pair<std::string, std::string>> row{
      {"Command", fmt::format("0x{:04X}", command)},
      {"Service", fmt::format("0x{:02X}", service)},
  };
  if (!send) row.emplace_back("DisabledReply", "true");
  state_->count_ext_read();
  state_->push_log(std::move(row));
  return send;
}

core::Bytes ClxServer::handle_frame(const EncapHeader& request, bool internal) {
  EncapHeader reply;
  reply.command = request.command;
  reply.session_handle = request.session_handle;
  reply.sender_context = request.sender_context;
  switch (request.command) {
    case cmd::kRegisterSession:
      // Each client gets handle 1; later requests are not checked against it, their handle is
      // merely echoed.
      reply.session_handle = 1;
      reply.data = request.data;
      return reply.encode();
    case cmd::kSendRRData:
    case cmd::kSendUnitData: {
      const bool connected = request.command == cmd::kSendUnitData;
      CpfPacket in = CpfPacket::parse(request.data);
      std::span<const std::uint8_t> message;
      core::Bytes sequence{0, 0};
      core::Bytes address;
      if (connected) {
        if (const CpfItem* a = in.find_item(cpf::kConnectedAddress)) address = a->data;
        if (const CpfItem* d = in.find_item(cpf::kConnectedData)) {
          // Connected data starts with a 2-byte sequence count: 07 00 4C ... gives the sequence 07
          // 00 and a message from 4C on. The count goes back in front of the reply, so the client
          // can match the two.
          sequence.assign(d->data.begin(), d->data.begin() + std::min<std::ptrdiff_t>(2, std::ssize(d->data)));
          sequence.resize(2, 0);
          if (d->data.size() > 2) message = std::span(d->data).subspan(2);
        }
      } else if (const CpfItem* d = in.find_item(cpf::kUnconnectedData)) {
        message = d->data;
      }
      core::Bytes cip;
      {
        auto lock = store_.lock();
        cip = handle_cip_request(message, store_);
      }
      const std::uint8_t service = requested_service(message);
      // The request has already run: with replies off, a write still changes the tag and only the
      // answer is held back. An internal connection is neither logged nor silenced.
      if (!internal && !log_request(request.command, service)) return {};
      CpfPacket out;
      if (connected) {
        out.items.push_back({cpf::kConnectedAddress, std::move(address)});
        sequence.insert(sequence.end(), cip.begin(), cip.end());
        out.items.push_back({cpf::kConnectedData, std::move(sequence)});
      } else {
        out.items.push_back({cpf::kNullAddress, {}});
        out.items.push_back({cpf::kUnconnectedData, std::move(cip)});
      }
      reply.data = out.encode();
      return reply.encode();
    }
    default: return {};  // ListIdentity, UnRegisterSession, ...: no reply
  }
}

asio::awaitable<void> ClxServer::serve_client(core::CommPtr comm, bool internal) {
  core::ReceiveBuffer received;
  while (comm->is_ok()) {
    auto n = co_await comm->read(received.prepare(kReadChunk));
    received.commit(n ? *n : 0);
    if (!n || *n == 0) break;
    std::size_t used = 0;
    const core::ByteSpan pending = received.pending();
    // One read may bring several frames or part of one: 60 bytes with two 28-byte frames handle
    // both and keep 4 for the next read. pending views the buffer, so consume must wait until the
    // loop is done.
    while (auto size = complete_frame_size(pending.subspan(used))) {
      EncapHeader request = EncapHeader::parse(pending.subspan(used, *size));
      used += *size;
      if (request.command == cmd::kRegisterSession || request.command == cmd::kSendRRData ||
          request.command == cmd::kSendUnitData)
        comm->note_request();
      core::Bytes reply = handle_frame(request, internal);
      if (reply.empty()) continue;
      auto w = co_await comm->write(reply);
      if (!w) co_return;
    }
    received.consume(used);
  }
}

std::vector<core::PollValue> ClxServer::poll() {
  std::lock_guard guard(poller_mutex_);
  return poller_.poll_now([this](const core::VarRequest<std::string>& r) -> std::expected<core::Bytes, core::IoError> {
    // Bytes the tag lacks read as 0: 8 bytes asked of a 4-byte tag give its 4 and then 4 zeros,
    // and a missing tag gives zeros throughout.
    core::Bytes out(r.len, 0);
    auto lock = store_.lock();
    if (const ClxTag* tag = tag_for(store_, r.key)) {
      if (r.start < tag->data.size())
        std::copy_n(tag->data.begin() + static_cast<std::ptrdiff_t>(r.start),
                    std::min<std::size_t>(r.len, tag->data.size() - r.start), out.begin());
    }
    return out;
  });
}

std::expected<void, core::IoError> ClxServer::write(std::string_view name, const core::JsonValue& value) {
  std::lock_guard guard(poller_mutex_);
  const auto t0 = std::chrono::steady_clock::now();
  const ClxPollVar* found = poller_.find(name);
  // A name the poller does not know is ignored and counts as success.
  if (found == nullptr) return {};
  if (!found->v.left_out.empty()) {
    return std::unexpected(core::IoError::other(fmt::format("cannot write '{}': {}", name, found->v.left_out)));
  }
  const ClxVar& v = found->v;
  const std::uint8_t bit = v.bit.value_or(0);
  const std::size_t len = core::var_span_bytes(bit, v.size_in_bits);
  std::expected<void, core::IoError> result;
  {
    // Read, change and store under one lock, so bits around the variable
    // keep what clients wrote.
    auto lock = store_.lock();
    ClxTag* tag = tag_for(store_, v.tag);
    if (tag && len <= kMaxTagBytes) {
      core::Bytes image(len, 0);
      std::copy_n(tag->data.begin(), std::min(len, tag->data.size()), image.begin());
      // Works on the copy, so a value that cannot be placed leaves the tag as it was.
      auto placed = core::set_var(v.size_in_bits, v.type_name, 0, bit, 0, value, image, core::Endian::Little);
      if (!placed) {
        result = std::unexpected(core::IoError::other(placed.error().text));
      } else {
        // The tag must hold len bytes before the image is copied over its front; bytes past len
        // stay as they are.
        store_.grow(*tag, len);
        std::copy(image.begin(), image.end(), tag->data.begin());
      }
    }
  }
  poller_.poll_stats().advance_write(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), result.has_value());
  return result;
}

}  // namespace korvidane::io::clx
