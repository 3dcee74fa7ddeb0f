/*
 * Runs request and reply calls over one net.tcp link inside a WS-ReliableMessaging sequence.
 * Opening resolves, connects, exchanges the preamble and creates the sequence; after that a call
 * numbers its message, writes it and reads envelopes until one is the reply. Incoming envelopes
 * are decoded with the connection's dictionary, and numbers from the offered sequence go into
 * session_, from which acknowledgements are built. Calls share the link and session_ without
 * locking, so one must finish before the next starts. Closing ends the sequence before the link,
 * and TesselClient wraps it all, turning opening failures into display texts.
 */
#include "wcf/nettcp/service_client.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/coroutine_frames.hpp"
#include "wcf/nettcp/framing.hpp"
#include "wcf/nettcp/messages.hpp"
#include "wcf/nettcp/utf.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::wcf {

namespace asio = boost::asio;

// The value is not compared with anything, so TESSEL_WIRE=0 switches the trace on just as 1 does.
bool env_switch(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  return strict_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v), std::strlen(v)))
      .has_value();
}

// Keeps received sorted and merged, so that no two ranges overlap or touch. With {1,3} and {5,7},
// m = 4 extends the first to {1,4} and then absorbs the second, leaving {1,7}; m = 9 would be
// appended as {9,9}, and m = 6 returns false.
bool ReliableSession::record_received(std::uint64_t m) {
  highest_received = std::max(highest_received, m);
  auto it = received.begin();
  while (it != received.end() && it->second + 1 < m) ++it;
  // The loop stopped at the first range ending at m - 1 or later, the only one that can hold m or
  // grow upward to it.
  if (it != received.end() && it->first <= m && m <= it->second) return false;
  if (it != received.end() && it->second + 1 == m) {
    it->second = m;
    auto next = std::next(it);
    if (next != received.end() && next->first == m + 1) {
      it->second = next->second;
      received.erase(next);
    }
  } else if (it != received.end() && it->first == m + 1) {
    // Ranges before this one end below m - 1, so growing downward cannot make it touch its
    // predecessor.
    it->first = m;
  } else {
    received.insert(it, {m, m});
  }
  return true;
}

namespace {

// An unsigned decimal with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_message_number(std::string_view s) {
  // from_chars accepts no plus sign, so one is stripped here; a second one makes the parse fail.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used: "12x" stops early and a value beyond 64 bits sets ec, and both
  // give nullopt.
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The Identifier and MessageNumber texts of the r:Sequence header, when there is one.
struct SequenceHeader {
  std::optional<std::string> identifier;
  std::optional<std::string> number;
};

// Counts depth so that only a Sequence directly under Header matches: the envelope is 1, Header 2,
// Sequence 3 and its children 4. An Identifier in the body is therefore ignored. The first
// Sequence wins, and within it the first Identifier and MessageNumber.
std::optional<SequenceHeader> sequence_header(const XmlEvents& events) {
  std::size_t depth = 0;
  bool in_header = false;
  std::size_t seq_depth = 0;
  std::optional<SequenceHeader> found;
  std::string* target = nullptr;
  std::size_t target_depth = 0;
  for (const auto& e : events) {
    switch (e.kind) {
      case XmlEvent::Kind::StartElement:
        ++depth;
        if (depth == 2 && e.name == "Header") in_header = true;
        if (in_header && depth == 3 && e.name == "Sequence" && !found) {
          found.emplace();
          seq_depth = depth;
        } else if (found && seq_depth != 0 && depth == seq_depth + 1) {
          if (e.name == "Identifier" && !found->identifier) {
            found->identifier.emplace();
            // Points into found, which is emplaced only once, so the pointer stays valid while
            // text is collected.
            target = &*found->identifier;
            target_depth = depth;
          } else if (e.name == "MessageNumber" && !found->number) {
            found->number.emplace();
            target = &*found->number;
            target_depth = depth;
          }
        }
        break;
      case XmlEvent::Kind::EndElement:
        // Compared before depth drops, so only the end of the collected element itself stops the
        // collection.
        if (target && depth == target_depth) target = nullptr;
        if (seq_depth != 0 && depth == seq_depth) return found;
        if (depth == 2) in_header = false;
        if (depth > 0) --depth;
        break;
      case XmlEvent::Kind::Text:
        if (target) *target += e.value;
        break;
      default: break;
    }
    if (depth < 2 && !in_header && found) return found;
  }
  // Also reached when the events stop before Sequence closes, as after a decoding error; what was
  // collected so far is returned.
  return found;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void trace_request(const std::string& sequence_id, std::uint64_t n, std::span<const std::uint8_t> doc) {
  SessionDictionary empty;
  const auto events = parse_nbfx(doc, empty);
  const std::string lines =
      fmt::format("[TESSEL_WIRE] REQ seq={} num={} elems={}\n[TESSEL_WIRE] REQ text={}\n", sequence_id, n,
                  trace_list(element_names(events)), trace_list(nonblank_texts(events)));
  std::fwrite(lines.data(), 1, lines.size(), stderr);
}

// A sequence fault becomes a reliable error and other faults an xml error, with "(no code)" in the
// text when the code is empty.
WcfError fault_error(const SoapFault& f) {
  std::string text = fmt::format("SOAP fault {}: {}", f.code.empty() ? "(no code)" : f.code, f.reason);
  WcfError e = f.sequence_fault ? WcfError::reliable(std::move(text)) : WcfError::xml(std::move(text));
  e.mark_fault(f.sequence_fault);
  return e;
}

}  // namespace

asio::awaitable<std::expected<ServiceConnection, OpenFailure>> ServiceConnection::open(std::string host,
                                                                                       std::uint16_t port,
                                                                                       std::string uri,
                                                                                       ClientLimits limits) {
  auto endpoint = co_await resolve_first(host, port);
  if (!endpoint) co_return std::unexpected(OpenFailure{"resolve", endpoint.error()});
  auto link = co_await connect_link(*endpoint, limits.silence);
  if (!link) co_return std::unexpected(OpenFailure{"connect", link.error().display()});
  {
    // Bound to *link, so it has to go out of scope before the link is moved into the connection
    // below; create_sequence sets up its own.
    const NetTcpLink::ExchangeLimit bound(*link, limits.silence);
    if (auto p = co_await exchange_preamble(*link, uri); !p)
      co_return std::unexpected(OpenFailure{"connect", p.error().display()});
  }
  ServiceConnection c(std::move(*link), std::move(uri), limits);
  if (auto s = co_await c.create_sequence(); !s) {
    // The TCP link is already up at this point, so it is closed here, without an End record.
    c.link_.close();
    co_return std::unexpected(OpenFailure{"create_sequence", s.error().display()});
  }
  co_return std::move(c);
}

asio::awaitable<std::expected<void, WcfError>> ServiceConnection::create_sequence() {
  const std::string message_id = new_message_id();
  // Stored in the session because call matches the Sequence identifier of replies against it and
  // acknowledgements name it.
  session_.offer_id = new_message_id();
  const NetTcpLink::ExchangeLimit bound(link_, limits_.silence);
  const auto doc = build_create_sequence(message_id, uri_, *session_.offer_id);
  if (auto w = co_await write_sized_envelope(link_, doc); !w) co_return std::unexpected(w.error());
  auto reply = co_await read_sized_envelope(link_, dict_);
  if (!reply) co_return std::unexpected(reply.error());
  const auto events = parse_nbfx(*reply, dict_);
  // Checked before Identifier, so that a refusal surfaces with the server's code and reason and
  // not as a missing element.
  if (auto fault = find_soap_fault(events)) co_return std::unexpected(fault_error(*fault));
  auto id = element_text_by_name(events, "Identifier");
  if (!id) co_return std::unexpected(WcfError::reliable("CreateSequenceResponse missing Identifier element"));
  session_.sequence_id = std::move(*id);
  co_return std::expected<void, WcfError>{};
}

asio::awaitable<std::expected<void, WcfError>> ServiceConnection::send_acknowledgement() {
  // With no message number recorded there is nothing to acknowledge, so this succeeds without
  // writing.
  if (session_.highest_received == 0 || !session_.offer_id) co_return std::expected<void, WcfError>{};
  // Reports all ranges so far, not just the latest number: after 1, 2 and 4 it sends {1,2} and
  // {4,4}.
  const auto doc = build_sequence_acknowledgement(*session_.offer_id, session_.received, uri_);
  co_return co_await write_sized_envelope(link_, doc);
}

asio::awaitable<std::expected<Reply, WcfError>> ServiceConnection::call(std::string_view action,
                                                                        std::span<const std::uint8_t> body) {
  if (!session_.sequence_id) co_return std::unexpected(WcfError::reliable("No active WS-RM sequence"));
  // The number is consumed before the write, so a failed call still uses it up and the next call
  // gets a higher one.
  const std::uint64_t n = session_.next_message_number++;
  const auto request = build_sequence_message(action, new_message_id(), uri_, *session_.sequence_id, n, body);
  if (env_switch("TESSEL_WIRE")) trace_request(*session_.sequence_id, n, request);
  // The whole call, acknowledgements and foreign messages included, has the
  // silence limit as its total: a reply trickled in never keeps it waiting longer.
  const NetTcpLink::ExchangeLimit bound(link_, limits_.silence);
  if (auto w = co_await write_sized_envelope(link_, request); !w) co_return std::unexpected(w.error());
  for (;;) {
    auto doc = co_await read_sized_envelope(link_, dict_);
    if (!doc) co_return std::unexpected(doc.error());
    Reply reply{std::move(*doc), {}};
    reply.events = parse_nbfx(reply.document, dict_);
    const std::string msg_action = element_text_by_name(reply.events, "Action").value_or("");
    // This only confirms receipt of messages; the reply itself is still to come.
    if (ends_with(msg_action, "/SequenceAcknowledgement")) continue;
    if (ends_with(msg_action, "/AckRequested")) {
      if (auto a = co_await send_acknowledgement(); !a) co_return std::unexpected(a.error());
      continue;
    }
    if (auto seq = sequence_header(reply.events)) {
      // Only the sequence we offered carries our replies.
      if (seq->identifier != session_.offer_id) continue;
      if (auto m = seq->number ? parse_message_number(*seq->number) : std::nullopt) {
        const bool fresh = session_.record_received(*m);
        // A duplicate is acknowledged again, since the server may have missed the first
        // acknowledgement, and then dropped so that it cannot pass for the reply to a newer
        // request.
        if (auto a = co_await send_acknowledgement(); !a) co_return std::unexpected(a.error());
        if (!fresh) continue;
      }
    }
    // Comes after the acknowledgement, so a fault numbered in the offered sequence is acknowledged
    // too.
    if (auto fault = find_soap_fault(reply.events)) co_return std::unexpected(fault_error(*fault));
    co_return std::move(reply);
  }
}

asio::awaitable<void> ServiceConnection::close() {
  // Taking the id out first makes a second close skip TerminateSequence and later calls fail with
  // "No active WS-RM sequence".
  auto sequence = std::exchange(session_.sequence_id, std::nullopt);
  if (sequence && link_.is_open()) {
    const auto doc = build_terminate_sequence(new_message_id(), uri_, *sequence);
    if (co_await write_sized_envelope(link_, doc)) {
      // WS-RM 2005/02 has no answer to TerminateSequence; a server may still send one.
      const auto limit = link_.silence_limit();
      // Replaces the link's limit for this one read, so a silent server delays closing by about a
      // second by default; the outcome of the read is ignored.
      link_.set_silence_limit(limits_.close_wait);
      (void)co_await read_sized_envelope(link_, dict_);
      link_.set_silence_limit(limit);
    }
  }
  // Tested again because the exchange above may have left the link closed.
  if (link_.is_open()) (void)co_await write_end_record(link_);
  link_.close();
}

asio::awaitable<std::expected<TesselClient, std::string>> TesselClient::connect(std::string host, std::uint16_t port,
                                                                                std::string service_path,
                                                                                bool port_is_default,
                                                                                ClientLimits limits) {
  std::string uri = endpoint_uri(host, port, service_path, port_is_default);
  // host and uri are passed as copies, since the error texts below still need them.
  auto c = co_await ServiceConnection::open(host, port, uri, limits);
  if (!c) {
    const auto& f = c.error();
    if (f.step == "resolve") {
      // Passed on unchanged, while other resolve errors get the host and port put in front.
      if (f.text.starts_with("no address for ")) co_return std::unexpected(f.text);
      co_return std::unexpected(fmt::format("resolve {}:{}: {}", host, port, f.text));
    }
    co_return std::unexpected(fmt::format("{} {}: {}", f.step, uri, f.text));
  }
  co_return TesselClient(std::move(*c));
}

asio::awaitable<std::expected<Reply, WcfError>> TesselClient::call(std::string_view action,
                                                                   std::span<const std::uint8_t> body) {
  if (!connection_) co_return std::unexpected(WcfError::reliable("No active WS-RM sequence"));
  co_return co_await connection_->call(action, body);
}

// connection_ stays set afterwards, so uri and dictionary remain usable.
asio::awaitable<void> TesselClient::close() {
  if (connection_) co_await connection_->close();
}

}  // namespace korvidane::wcf

KV_COROUTINE_FRAMES_END
