/*
 * Opens an S7 Plus connection over TLS and carries reads and writes across it. open() does the
 * COTP and InitSsl exchanges in plain TPKT frames, hands the link to a TlsBridge, checks the
 * certificate pin and lets set_up() create the session and ask for the item limits. After that,
 * requests go through exchange(), which bounds the time and checks that the answer belongs to the
 * request. Sequence number, integrity id and session id are shared state that each request builds
 * on, and an answer is matched to the request just sent, so exchanges must run one after another.
 */
#include "io/siemens-plus/connection.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/deadline.hpp"

#include "io/siemens-plus/cert_pin.hpp"
#include "io/siemens-plus/frame.hpp"
#include "io/siemens/cotp.hpp"
#include "io/siemens/tpkt.hpp"

namespace korvidane::io::siemens_plus {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using siemens::CotpPacket;
using siemens::CotpPduType;

namespace {

constexpr std::size_t kPlainPass = 16384;
// Sizes of one read, not limits on a message: both reading loops collect pieces until a frame is
// complete.
constexpr std::size_t kOpeningRead = 1024;

// Runs `op`; when it has not ended within `limit`, abandons it and closes the
// link, so that nobody waits for ever on a silent controller.
template <class T>
asio::awaitable<std::expected<T, S7pError>> bounded(asio::awaitable<std::expected<T, S7pError>> op,
                                                    std::chrono::milliseconds limit, core::Comm& link) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever side ends first wins and the other is cancelled; index 1 means that the timer side
  // ended.
  auto r = co_await (std::move(op) || core::deadline_wait(timer));
  if (r.index() == 1) {
    // A wait that ended because the caller was cancelled must not be reported as a missing reply.
    core::throw_if_cancelled(std::get<1>(r));
    // The abandoned exchange may have sent its request already; on an open link, the late answer
    // would be read as the answer to the next one.
    link.close();
    co_return std::unexpected(S7pError::protocol(fmt::format("no reply within {} ms", limit.count())));
  }
  co_return std::move(std::get<0>(r));
}

// Whole TPKT frames of the opening sequence; what arrives after the last one
// stays in `pending` for TLS.
struct OpeningReader {
  core::Comm& link;
  Bytes pending;

  asio::awaitable<std::expected<CotpPacket, S7pError>> next() {
    Bytes buffer(kOpeningRead);
    for (;;) {
      // One read can bring more than one frame, so what is already in `pending` is examined before
      // the link is read again.
      if (pending.size() >= siemens::TpktPacket::kHeaderSize) {
        if (pending[0] != 3)
          co_return std::unexpected(
              S7pError::protocol(fmt::format("expected a TPKT frame (version 3), got 0x{:02x}", pending[0])));
        // The length field counts the 4-byte header too: a length of 22 leaves 18 bytes for the
        // TPDU.
        const std::size_t len = siemens::TpktPacket::length_field(pending);
        // A TPKT header and at least a COTP length indicator and code.
        if (len < siemens::TpktPacket::kHeaderSize + 2)
          co_return std::unexpected(S7pError::protocol(fmt::format("TPKT length {} too short", len)));
        if (pending.size() >= len) {
          auto tpdu = CotpPacket::parse(std::span<const std::uint8_t>(pending).subspan(4, len - 4));
          // Exactly one frame is removed, even when its content did not parse; the bytes behind it
          // may already belong to TLS.
          pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len));
          if (!tpdu) co_return std::unexpected(S7pError::protocol(tpdu.error().text()));
          co_return std::move(*tpdu);
        }
      }
      auto n = co_await link.read(buffer);
      if (!n) co_return std::unexpected(S7pError::comm(n.error()));
      // A read of zero bytes means that the peer has closed; without this test the loop would
      // spin.
      if (*n == 0) co_return std::unexpected(S7pError::connection_closed());
      pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
};

asio::awaitable<std::expected<CotpPacket, S7pError>> send_and_read(OpeningReader& reader, Bytes message) {
  if (auto w = co_await reader.link.write(message); !w) co_return std::unexpected(S7pError::comm(w.error()));
  co_return co_await reader.next();
}

std::expected<void, S7pError> check_return_value(std::uint64_t return_value, std::string_view what) {
  // Only a negative code is a refusal; zero and positive codes pass.
  if (const auto code = return_code(return_value); code < 0)
    return std::unexpected(S7pError::protocol(
        fmt::format("{} refused by the controller: return value {} (0x{:x})", what, code, return_value)));
  return {};
}

std::string too_big(std::size_t bytes) {
  return fmt::format("a request of {} bytes does not fit one frame (at most {})", bytes, S7pFrame::kMaxData);
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<PlusConnection>, S7pError>> PlusConnection::open(core::CommPtr link,
                                                                                               PlusOptions options) {
  // The same limit applies to each step separately, so a slow opening can take several times this
  // long in total.
  const auto limit = options.reply_timeout;
  OpeningReader reader{*link, {}};

  // The COTP connection has to be confirmed before InitSsl may be sent, and InitSsl has to be
  // answered before the TLS handshake starts.
  auto cc = co_await bounded(send_and_read(reader, cotp_connection_request()), limit, *link);
  if (!cc) co_return std::unexpected(cc.error());
  if (cc->type != CotpPduType::ConnectionConfirm)
    co_return std::unexpected(
        S7pError::protocol("expected COTP ConnectionConfirm, got " + siemens::cotp_type_name(*cc)));

  auto answer = co_await bounded(send_and_read(reader, init_ssl_tpkt()), limit, *link);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->type != CotpPduType::Data)
    co_return std::unexpected(
        S7pError::protocol("expected a COTP Data TPDU answering InitSsl, got " + siemens::cotp_type_name(*answer)));

  // `link` is moved from in the next statement, but the time limit and the close calls below still
  // need the Comm behind it.
  core::Comm& raw = *link;
  // The reader may have picked up bytes beyond the InitSsl answer; the bridge gets them first, or
  // the TLS stream would start with a gap.
  auto bridge = TlsBridge::create(std::move(link), std::move(reader.pending));
  if (!bridge) co_return std::unexpected(bridge.error());
  if (auto h = co_await bounded((*bridge)->handshake(), limit, raw); !h) co_return std::unexpected(h.error());

  // The pin is checked between the handshake and the first S7 Plus request, so a controller with a
  // changed certificate gets no session request.
  auto der = (*bridge)->peer_certificate();
  if (!der) {
    raw.close();
    co_return std::unexpected(S7pError::tls("the controller presented no certificate"));
  }
  if (auto pinned =
          check_certificate_pin(options.pin_file, options.pin_entry, certificate_fingerprint(*der), options.note);
      !pinned) {
    raw.close();
    co_return std::unexpected(S7pError::tls(pinned.error()));
  }

  auto conn = std::make_unique<PlusConnection>(std::move(*bridge), limit);
  // A session that was only partly set up is of no use, so the link is closed before the error is
  // returned.
  if (auto s = co_await conn->set_up(); !s) {
    conn->close();
    co_return std::unexpected(s.error());
  }
  co_return conn;
}

asio::awaitable<std::expected<void, S7pError>> PlusConnection::set_up() {
  // The counters start afresh, and the default item limits hold until the controller has named its
  // own at the end of this method.
  sequence_number_ = 2;
  integrity_id_ = 0;
  max_read_items_ = max_write_items_ = kDefaultLimit;

  // Only this request goes out in a frame of version 1; the later ones use version 2.
  auto created = co_await exchange(create_object_request(), 1);
  if (!created) co_return std::unexpected(created.error());
  auto object = parse_create_object_response(*created);
  if (!object) co_return std::unexpected(object.error());
  if (auto rv = check_return_value(object->return_value, "CreateObject"); !rv) co_return rv;
  if (object->object_ids.empty())
    co_return std::unexpected(S7pError::protocol("CreateObject response had no object ids"));
  // The first object id names the session in the requests that follow, so nothing but CreateObject
  // can be sent before this point.
  session_id_ = object->object_ids.front();
  const auto& attributes = object->object.attributes;
  // The controller's own version attribute is sent back to it unchanged in the next request, so a
  // response without it cannot be continued.
  auto version = std::find_if(attributes.begin(), attributes.end(),
                              [](const auto& a) { return a.first == kServerSessionVersion; });
  if (version == attributes.end())
    co_return std::unexpected(S7pError::protocol("missing ServerSessionVersion attribute"));

  sequence_number_ = next_sequence();
  auto confirmed = co_await exchange(set_session_version_request(sequence_number_, session_id_, version->second), 2);
  if (!confirmed) co_return std::unexpected(confirmed.error());
  auto set = parse_set_variables_response(*confirmed);
  if (!set) co_return std::unexpected(set.error());
  if (auto rv = check_return_value(set->return_value, "the session version"); !rv) co_return rv;

  // The first address asks for the read limit, the second for the write limit; `targets` below has
  // the same order. This read already runs through the ordinary path, with the default limit and
  // the first use of the integrity id.
  const S7pItemAddress limits[] = {{0, 201, 1037, {1000}}, {0, 201, 1037, {1001}}};
  auto read = co_await get_multi_variables(limits);
  if (!read) co_return std::unexpected(read.error());
  std::size_t* targets[] = {&max_read_items_, &max_write_items_};
  for (std::size_t i = 0; i < 2; ++i) {
    // The limits are optional: a missing value, a value that is no integer, zero or a negative
    // number leaves the default in place.
    if (!(*read)[i].value) continue;
    const core::JsonValue v = plus_value_to_value(*(*read)[i].value);
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > 0) {
      *targets[i] = static_cast<std::size_t>(v.get<std::uint64_t>());
    } else if (v.is_number_integer() && v.get<std::int64_t>() > 0) {
      *targets[i] = static_cast<std::size_t>(v.get<std::int64_t>());
    }
  }
  co_return std::expected<void, S7pError>{};
}

asio::awaitable<std::expected<Bytes, S7pError>> PlusConnection::exchange(const Bytes& request, std::uint8_t version) {
  // Refused before anything is sent, so the link stays usable.
  if (request.size() > S7pFrame::kMaxData) co_return std::unexpected(S7pError::protocol(too_big(request.size())));
  // The limit covers sending and receiving together, not each read.
  auto response = co_await bounded(exchange_untimed(request, version), reply_timeout_, bridge_->link());
  if (!response) co_return response;
  if (auto ok = check_answer(request, *response); !ok) co_return std::unexpected(ok.error());
  co_return response;
}

std::expected<void, S7pError> PlusConnection::check_answer(const Bytes& request, const Bytes& response) {
  S7pBuffer in(response);
  auto head = parse_response_head(in);
  if (!head) return std::unexpected(head.error());
  // The request's head: version, opcode, reserved, function, reserved, sequence.
  core::WireReader sent(request);
  // Function and sequence are read back from the encoded request, at bytes 3 and 7, so the check
  // compares with what was really sent and not with a member that may have moved on.
  const std::uint16_t function = sent.u16be_at(3);
  const std::uint16_t sequence = sent.u16be_at(7);
  // Without request identifiers a stray or late answer would be taken for
  // the next one; once answers and requests are out of step, the link goes.
  if (head->function != function) {
    close();
    return std::unexpected(S7pError::protocol(
        fmt::format("response function code 0x{:04x} does not answer request 0x{:04x}", head->function, function)));
  }
  if (head->sequence != sequence) {
    close();
    return std::unexpected(S7pError::protocol(
        fmt::format("response sequence number {} does not answer request {}", head->sequence, sequence)));
  }
  return {};
}

asio::awaitable<std::expected<Bytes, S7pError>> PlusConnection::exchange_untimed(const Bytes& request,
                                                                                 std::uint8_t version) {
  // write_plain only hands the frame to TLS; write_records then sends the encrypted records over
  // the link.
  if (auto w = bridge_->write_plain(S7pFrame::encode(version, request)); !w) co_return std::unexpected(w.error());
  if (auto w = co_await bridge_->write_records(); !w) co_return std::unexpected(w.error());
  Bytes received;
  Bytes pass(kPlainPass);
  for (;;) {
    // Decrypted bytes may already be waiting, so they are read first; the link is pumped only when
    // there are none. Pumping first could wait for data that has already arrived.
    auto n = bridge_->read_plain(pass);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      if (auto p = co_await bridge_->pump(); !p) co_return std::unexpected(p.error());
      // TLS may want to answer what it has just received, for example a key update, so its records
      // are sent before the next wait.
      if (auto w = co_await bridge_->write_records(); !w) co_return std::unexpected(w.error());
      continue;
    }
    received.insert(received.end(), pass.begin(), pass.begin() + static_cast<std::ptrdiff_t>(*n));
    // An empty result means that the frame is not complete yet; `received` keeps growing over as
    // many passes as it takes.
    auto frame = S7pFrame::take(received);
    if (!frame) {
      // After a malformed frame there is no telling where the next one starts, so the link cannot
      // be used further.
      close();
      co_return std::unexpected(frame.error());
    }
    if (*frame) co_return std::move(**frame);
  }
}

// Reads the addresses in batches and returns one slot for each, in the order given. With 50
// addresses and a limit of 20 the batches are 20, 20 and 10. An error in one batch fails the whole
// call, and the values already read are dropped.
asio::awaitable<std::expected<std::vector<ReadSlot>, S7pError>> PlusConnection::get_multi_variables(
    std::span<const S7pItemAddress> addresses) {
  std::vector<ReadSlot> out(addresses.size());
  std::size_t start = 0;
  while (start < addresses.size()) {
    // At least one item a batch, since a count of zero would keep the loop from moving on.
    std::size_t count = std::min(std::max<std::size_t>(max_read_items_, 1), addresses.size() - start);
    Bytes request;
    for (;;) {
      // The request is built to learn its size. While it is too big the count is halved, for
      // example 20, 10, 5, and the next batch starts from the full limit again. Sequence number
      // and integrity id are stored only after this loop, so discarded attempts use up neither.
      request = get_variables_request(next_sequence(), session_id_, integrity_id_ + 1, addresses.subspan(start, count));
      if (request.size() <= S7pFrame::kMaxData) break;
      if (count == 1) co_return std::unexpected(S7pError::protocol(too_big(request.size())));
      count /= 2;
    }
    // Stored before the exchange, so the numbers count as used even when no answer comes.
    sequence_number_ = next_sequence();
    ++integrity_id_;
    auto response = co_await exchange(request, 2);
    if (!response) co_return std::unexpected(response.error());
    auto parsed = parse_get_variables_response(*response);
    if (!parsed) co_return std::unexpected(parsed.error());
    if (auto rv = check_return_value(parsed->return_value, "GetMultiVariables"); !rv)
      co_return std::unexpected(rv.error());
    auto slot = [&](std::uint32_t item) -> std::expected<ReadSlot*, S7pError> {
      // The controller counts items from 1 within the batch: with `start` at 20, item 3 is index
      // 22. A number outside the batch would write to another batch's slot or past the end of
      // `out`.
      if (item == 0 || item > count)
        return std::unexpected(S7pError::protocol(
            fmt::format("the answer names item {}, outside the {} items of the request", item, count)));
      return &out[start + item - 1];
    };
    // Values and errors come as separate lists and are merged by item number. An address named in
    // neither keeps its default slot.
    for (auto& [item, value] : parsed->values) {
      auto s = slot(item);
      if (!s) co_return std::unexpected(s.error());
      (*s)->value = std::move(value);
    }
    for (const auto& e : parsed->errors) {
      auto s = slot(e.item);
      if (!s) co_return std::unexpected(s.error());
      (*s)->error = e.code;
    }
    start += count;
  }
  co_return out;
}

// Batches work as in get_multi_variables, but the result differs: a failure is returned together
// with the refusals collected so far, because earlier batches may already have changed the
// controller. Once `failure` is set, an item without a refusal code is not thereby known to be
// written.
asio::awaitable<PlusConnection::WriteOutcome> PlusConnection::set_multi_variables(std::span<const WriteEntry> items) {
  WriteOutcome outcome;
  outcome.refused.resize(items.size());
  std::size_t start = 0;
  while (start < items.size()) {
    std::size_t count = std::min(std::max<std::size_t>(max_write_items_, 1), items.size() - start);
    Bytes request;
    for (;;) {
      request = set_variables_request(next_sequence(), session_id_, integrity_id_ + 1, items.subspan(start, count));
      if (request.size() <= S7pFrame::kMaxData) break;
      if (count == 1) {
        // One item too big for a frame ends the call here, so the items after it are not sent
        // either.
        outcome.failure = S7pError::protocol(too_big(request.size()));
        co_return outcome;
      }
      count /= 2;
    }
    sequence_number_ = next_sequence();
    ++integrity_id_;
    auto response = co_await exchange(request, 2);
    if (!response) {
      outcome.failure = response.error();
      co_return outcome;
    }
    auto parsed = parse_set_variables_response(*response);
    if (!parsed) {
      outcome.failure = parsed.error();
      co_return outcome;
    }
    // This covers the request as a whole; refusals of single items are in the error list below and
    // do not stop the later batches.
    if (auto rv = check_return_value(parsed->return_value, "SetMultiVariables"); !rv) {
      outcome.failure = rv.error();
      co_return outcome;
    }
    for (const auto& e : parsed->errors) {
      if (e.item == 0 || e.item > count) {
        outcome.failure = S7pError::protocol(
            fmt::format("the answer names item {}, outside the {} items of the request", e.item, count));
        co_return outcome;
      }
      // Same numbering as for reads: from 1 within the batch, so `start` is added and 1 taken off.
      outcome.refused[start + e.item - 1] = e.code;
    }
    start += count;
  }
  co_return outcome;
}

}  // namespace korvidane::io::siemens_plus
