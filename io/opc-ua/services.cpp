/*
 * Encodes the session's service calls, sends them over a UaChannel and decodes the answers. Each
 * call writes a request header and its fields, awaits the channel, and passes the answer through
 * decode_response, which also decides whether the link survives an error. Reads and writes may
 * hold more elements than one chunk takes, so split_request cuts them into several requests and
 * the answers are joined again in request order. The other services send a single request. Fields
 * must be written and read in wire order, including those whose value is dropped.
 */
#include "io/opc-ua/services.hpp"

namespace korvidane::io::opcua {

namespace asio = boost::asio;

namespace {

// Decodes a response after open_response; a response that does not decode
// leaves the client out of step with the server, so the link is closed.
template <class F>
auto decode_response(UaChannel& channel, std::span<const std::uint8_t> body, std::uint32_t type, F f)
    -> Result<decltype(f(std::declval<Reader&>()))> {
  auto r = open_response(body, type);
  if (!r) {
    // A service fault is a well-formed refusal, so both sides are still in step and the link stays
    // open.
    if (r.error().kind() != OpcUaError::Kind::ServiceFault) channel.close();
    return std::unexpected(r.error());
  }
  // guarded turns a decode failure thrown inside f into an error result, so the readers passed in
  // need no error paths of their own.
  auto out = guarded([&] { return f(*r); });
  if (!out) channel.close();
  return out;
}

template <class F>
auto decode_body(UaChannel& channel, const Result<core::Bytes>& body, std::uint32_t type, F f)
    -> Result<decltype(f(std::declval<Reader&>()))> {
  // A failed send is passed on as it is; closing the link is decided here only for answers that
  // arrived.
  if (!body) return std::unexpected(body.error());
  return decode_response(channel, *body, type, std::move(f));
}

// Shared by reads and monitored items. write_values starts its elements the same way but puts the
// data value where the qualified name stands here.
void write_read_value_id(Writer& w, const NodeId& node) {
  w.node_id(node);
  w.u32(13);
  w.null_string();
  w.qualified_name(QualifiedName{});
}

// The elements of a request's array, encoded one after the other, with where each ends.
struct Elements {
  Writer w;
  std::vector<std::size_t> ends;
  // Call this once after each element. An end left out would merge two elements and make the
  // counts wrong.
  void done() { ends.push_back(w.bytes().size()); }
};

// A service's requests with its array cut so that each fits one chunk: every
// request is `head`, the count and as many whole elements as fit. An element
// too large for any chunk goes alone, and the channel refuses it. `counts`
// gets the number of elements of each request.
std::vector<core::Bytes> split_request(std::span<const std::uint8_t> head, const Elements& elements, std::size_t capacity,
                                 std::vector<std::size_t>& counts) {
  std::vector<core::Bytes> out;
  const auto& bytes = elements.w.bytes();
  // The 4 bytes are the element count. When the head alone fills the capacity, room is 0 and each
  // element travels alone.
  const std::size_t room = capacity > head.size() + 4 ? capacity - head.size() - 4 : 0;
  std::size_t first = 0;
  // The body runs at least once, so an empty array still gives one request with count 0.
  do {
    const std::size_t from = first == 0 ? 0 : elements.ends[first - 1];
    // The first element is taken whatever its size, which guarantees progress; more follow while
    // they fit. With ends 40, 80 and 120, a head of 60 and a capacity of 150, room is 86: the
    // first request takes two elements and is 144 bytes long, the second takes the third element.
    std::size_t last = first;
    while (last < elements.ends.size() && (last == first || elements.ends[last] - from <= room)) ++last;
    const std::size_t to = last == 0 ? 0 : elements.ends[last - 1];
    Writer w;
    w.bytes().reserve(head.size() + 4 + (to - from));
    w.raw(head);
    w.i32(static_cast<std::int32_t>(last - first));
    w.raw(std::span<const std::uint8_t>(bytes).subspan(from, to - from));
    out.push_back(w.take());
    // Counts are appended, so the vector must come in empty to line up with the requests.
    counts.push_back(last - first);
    first = last;
  } while (first < elements.ends.size());
  return out;
}

// The spans only view the requests, which must stay alive until the send has finished.
std::vector<std::span<const std::uint8_t>> spans_of(const std::vector<core::Bytes>& requests) {
  return {requests.begin(), requests.end()};
}

}  // namespace

// Encodes a read once so that it can be sent again without repeating the work. The requests carry
// the given token and are cut for the given capacity, so a change of either calls for a new
// preparation.
ReadRequests prepare_read(const NodeId& token, const std::vector<NodeId>& nodes, std::size_t capacity) {
  Writer head;
  write_request_header(head, token, 10, 10000);
  head.f64(0.0);
  head.u32(3);
  Elements elements;
  elements.ends.reserve(nodes.size());
  for (const auto& n : nodes) {
    write_read_value_id(elements.w, n);
    elements.done();
  }
  ReadRequests out;
  out.capacity = capacity;
  out.requests = split_request(head.bytes(), elements, capacity, out.counts);
  return out;
}

asio::awaitable<Result<void>> read_values(UaChannel& channel, const ReadRequests& prepared,
                                          std::vector<std::optional<DataValue>>& out) {
  // Clearing keeps the storage, so a caller that polls can pass the same vector each time. After
  // an error it may hold the values of the earlier answers.
  out.clear();
  auto bodies = co_await channel.send_services(encoding_id::ReadRequest, spans_of(prepared.requests));
  if (!bodies) co_return std::unexpected(bodies.error());
  std::size_t total = 0;
  for (std::size_t c : prepared.counts) total += c;
  out.reserve(total);
  for (std::size_t b = 0; b < bodies->size(); ++b) {
    auto decoded = decode_response(channel, (*bodies)[b], encoding_id::ReadResponse, [&](Reader& r) {
      // A response short of values leaves its nodes without one; one with more has them dropped.
      const std::size_t n = r.count(1, sizeof(DataValue));
      // Each answer fills exactly the slots of its own request, which keeps out[i] the value of
      // node i. With counts 2 and 1 and a first answer of one value, slot 1 stays empty and the
      // second answer still starts at slot 2.
      const std::size_t expected = out.size() + prepared.counts[b];
      for (std::size_t i = 0; i < n && out.size() < expected; ++i) out.emplace_back(r.data_value());
      out.resize(expected);
      return true;
    });
    if (!decoded) co_return std::unexpected(decoded.error());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<std::optional<DataValue>>>> read_values(UaChannel& channel,
                                                                           const ReadRequests& prepared) {
  std::vector<std::optional<DataValue>> out;
  auto read = co_await read_values(channel, prepared, out);
  if (!read) co_return std::unexpected(read.error());
  co_return out;
}

asio::awaitable<Result<std::vector<std::optional<DataValue>>>> read_values(UaChannel& channel, const NodeId& token,
                                                                           const std::vector<NodeId>& nodes) {
  // The prepared requests are a temporary held by reference in the awaited coroutine. They live
  // until this full expression ends, so the call and its co_await must stay in one expression.
  co_return co_await read_values(channel,
                                 prepare_read(token, nodes, channel.max_request_size(encoding_id::ReadRequest)));
}

// Returns status codes in the order of the values, possibly fewer than were passed. A value
// without a status may still have been written, because the requests are sent before the answers
// are decoded.
asio::awaitable<Result<std::vector<std::uint32_t>>> write_values(UaChannel& channel, const NodeId& token,
                                                                 const std::vector<WriteValue>& values) {
  Writer head;
  write_request_header(head, token, 11, 10000);
  Elements elements;
  for (const auto& v : values) {
    elements.w.node_id(v.node);
    elements.w.u32(13);
    elements.w.null_string();
    elements.w.data_value(v.value);
    elements.done();
  }
  std::vector<std::size_t> counts;
  auto requests =
      split_request(head.bytes(), elements, channel.max_request_size(encoding_id::WriteRequest), counts);
  auto bodies = co_await channel.send_services(encoding_id::WriteRequest, spans_of(requests));
  if (!bodies) co_return std::unexpected(bodies.error());
  std::vector<std::uint32_t> out;
  out.reserve(values.size());
  for (std::size_t b = 0; b < bodies->size(); ++b) {
    bool whole = false;
    auto decoded = decode_response(channel, (*bodies)[b], encoding_id::WriteResponse, [&](Reader& r) {
      const std::size_t n = r.count(4);
      for (std::size_t i = 0; i < n && i < counts[b]; ++i) out.push_back(r.u32());
      // A short answer must end the list, since appending the next answer's codes would attach
      // them to the wrong values. With counts 3 and 2 and a first answer of two codes, the result
      // is those two. read_values can go on in that case because it leaves empty slots.
      whole = n >= counts[b];
      return true;
    });
    if (!decoded) co_return std::unexpected(decoded.error());
    // The results end at the first value without one.
    if (!whole) break;
  }
  co_return out;
}

asio::awaitable<Result<CreatedSubscription>> create_subscription(UaChannel& channel, const NodeId& token,
                                                                 double publishing_interval_ms) {
  Writer w;
  write_request_header(w, token, 20, 10000);
  w.f64(publishing_interval_ms);
  w.u32(60);
  w.u32(5);
  w.u32(0);
  w.boolean(true);
  w.u8(0);
  auto body = co_await channel.send_service(encoding_id::CreateSubscriptionRequest, w.bytes());
  co_return decode_body(channel, body, encoding_id::CreateSubscriptionResponse, [](Reader& r) {
    CreatedSubscription c;
    // The server may revise what was asked for, so callers should work with the returned interval
    // and keep-alive count. The number between them is dropped but still has to be read.
    c.subscription_id = r.u32();
    c.revised_publishing_interval = r.f64();
    (void)r.u32();
    c.revised_max_keep_alive_count = r.u32();
    return c;
  });
}

// All items go into one request, without split_request, so the caller has to keep their number
// within what the channel can send. Results are matched to items by position, and their number is
// not compared with the number of items here.
asio::awaitable<Result<std::vector<MonitoredItemResult>>> create_monitored_items(
    UaChannel& channel, const NodeId& token, std::uint32_t subscription_id,
    const std::vector<std::pair<std::uint32_t, NodeId>>& items) {
  Writer w;
  write_request_header(w, token, 21, 10000);
  w.u32(subscription_id);
  w.u32(3);
  w.i32(static_cast<std::int32_t>(items.size()));
  for (const auto& [handle, node] : items) {
    write_read_value_id(w, node);
    w.u32(2);
    // The handle is chosen by the caller and comes back as client_handle in each change, which is
    // how a value finds its item.
    w.u32(handle);
    w.f64(-1.0);
    w.extension_object(ExtensionObject{});
    w.u32(10);
    w.boolean(true);
  }
  auto body = co_await channel.send_service(encoding_id::CreateMonitoredItemsRequest, w.bytes());
  co_return decode_body(channel, body, encoding_id::CreateMonitoredItemsResponse, [](Reader& r) {
    std::vector<MonitoredItemResult> out;
    // 23 is the smallest encoding of one result: status 4, id 4, interval 8, queue size 4 and an
    // empty extension object 3.
    std::size_t n = r.count(23, sizeof(MonitoredItemResult));
    for (std::size_t i = 0; i < n; ++i) {
      MonitoredItemResult m;
      m.status = r.u32();
      m.monitored_item_id = r.u32();
      (void)r.f64();
      (void)r.u32();
      (void)r.extension_object();
      out.push_back(m);
    }
    return out;
  });
}

// For a notification decoded by itself, with a fresh budget.
Result<std::vector<ValueChange>> parse_data_change(std::span<const std::uint8_t> body) {
  DecodeBudget budget;
  return parse_data_change(body, budget);
}

// The caller's budget is shared, so a notification nested in a larger answer draws on the same
// allowance as that answer. Reading stops after the items, and any bytes behind them are ignored.
Result<std::vector<ValueChange>> parse_data_change(std::span<const std::uint8_t> body, DecodeBudget& budget) {
  return guarded([&] {
    Reader r(body, budget);
    std::vector<ValueChange> out;
    std::size_t n = r.count(5, sizeof(ValueChange));
    for (std::size_t i = 0; i < n; ++i) {
      ValueChange c;
      c.client_handle = r.u32();
      c.value = r.data_value();
      out.push_back(std::move(c));
    }
    return out;
  });
}

// Acknowledges earlier notifications and waits up to the given limit for the next one. Decoding
// stops after the notifications, so the server's verdict on the acknowledgements is not reported.
asio::awaitable<Result<PublishResult>> publish(UaChannel& channel, const NodeId& token,
                                               const std::vector<Acknowledgement>& acks,
                                               std::chrono::milliseconds limit) {
  Writer w;
  write_request_header(w, token, 22, 0);
  w.i32(static_cast<std::int32_t>(acks.size()));
  for (const auto& a : acks) {
    w.u32(a.subscription_id);
    w.u32(a.sequence_number);
  }
  auto body = co_await channel.send_service(encoding_id::PublishRequest, w.bytes(), limit);
  co_return decode_body(channel, body, encoding_id::PublishResponse, [](Reader& r) {
    PublishResult p;
    p.subscription_id = r.u32();
    std::size_t available = r.count(4);
    for (std::size_t i = 0; i < available; ++i) (void)r.u32();
    (void)r.boolean();
    p.sequence_number = r.u32();
    (void)r.i64();
    std::size_t n = r.count(3);
    for (std::size_t i = 0; i < n; ++i) {
      ExtensionObject e = r.extension_object();
      // The numeric id means something only for a numeric node id in namespace 0, so this is
      // tested before the comparisons. Notifications of other kinds are skipped without failing
      // the answer.
      if (!e.body || e.type_id.ns != 0 || e.type_id.kind != NodeId::Kind::Numeric) continue;
      if (e.type_id.numeric == encoding_id::DataChangeNotification) {
        auto changes = parse_data_change(*e.body, r.budget());
        // The inner parser returns its error as a result; throwing it again makes the whole answer
        // fail, and decode_response then closes the link.
        if (!changes) throw DecodeFailure{changes.error()};
        // Set even when the notification holds no changes. Several data changes in one answer are
        // appended in the order they arrive.
        p.has_data_change = true;
        for (auto& c : *changes) p.changes.push_back(std::move(c));
      } else if (e.type_id.numeric == encoding_id::StatusChangeNotification) {
        Reader s(*e.body);
        std::uint32_t status = s.u32();
        // A good status leaves the subscription running; any other is stored as the reason it
        // ended.
        if (!status_is_good(status)) p.subscription_ended = status;
      }
    }
    return p;
  });
}

// Asks for a single node but returns the result sets as a list, since the answer is an array on
// the wire. Callers should check the list's length and each set's status before using the
// references.
asio::awaitable<Result<std::vector<BrowseResultSet>>> browse_node(UaChannel& channel, const NodeId& token,
                                                                  const NodeId& node) {
  Writer w;
  write_request_header(w, token, 12, 10000);
  w.node_id(NodeId{});
  w.i64(0);
  w.u32(0);
  w.u32(0);
  w.i32(1);
  w.node_id(node);
  w.u32(0);
  w.node_id(NodeId::num(0, 33));
  w.boolean(true);
  w.u32(0);
  w.u32(63);
  auto body = co_await channel.send_service(encoding_id::BrowseRequest, w.bytes());
  co_return decode_body(channel, body, encoding_id::BrowseResponse, [](Reader& r) {
    std::vector<BrowseResultSet> out;
    // 12 is the smallest result: a status, the length of an absent byte string and a reference
    // count, 4 bytes each.
    std::size_t n = r.count(12, sizeof(BrowseResultSet));
    for (std::size_t i = 0; i < n; ++i) {
      BrowseResultSet set;
      set.status = r.u32();
      (void)r.bytestring();
      std::size_t refs = r.count(15, sizeof(BrowseReference));
      for (std::size_t k = 0; k < refs; ++k) {
        BrowseReference ref;
        (void)r.node_id();
        (void)r.boolean();
        ref.node = r.expanded_node_id();
        // An absent name becomes an empty string, so callers need not handle a missing one.
        ref.browse_name = r.qualified_name().name.value_or("");
        ref.display_name = r.localized_text().text.value_or("");
        ref.node_class = r.u32();
        (void)r.expanded_node_id();
        set.references.push_back(std::move(ref));
      }
      out.push_back(std::move(set));
    }
    return out;
  });
}

}  // namespace korvidane::io::opcua
