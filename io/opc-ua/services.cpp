#include "io/opc-ua/services.hpp"

namespace korvidane::io::opcua {

namespace asio = boost::asio;

namespace {

// Decodes a response after open_response; a response that does not decode
// leaves the client out of step with the server, so the link is closed.
template <class F>
auto decode_body(UaChannel& channel, const Result<Bytes>& body, std::uint32_t type, F f)
    -> Result<decltype(f(std::declval<Reader&>()))> {
  if (!body) return std::unexpected(body.error());
  auto r = open_response(*body, type);
  if (!r) {
    if (r.error().kind() != OpcUaError::Kind::ServiceFault) channel.close();
    return std::unexpected(r.error());
  }
  auto out = guarded([&] { return f(*r); });
  if (!out) channel.close();
  return out;
}

void write_read_value_id(Writer& w, const NodeId& node) {
  w.node_id(node);
  w.u32(13);
  w.null_string();
  w.qualified_name(QualifiedName{});
}

}  // namespace

asio::awaitable<Result<std::vector<DataValue>>> read_values(UaChannel& channel, const NodeId& token,
                                                            const std::vector<NodeId>& nodes) {
  Writer w;
  write_request_header(w, token, 10, 10000);
  w.f64(0.0);
  w.u32(3);
  w.i32(static_cast<std::int32_t>(nodes.size()));
  for (const auto& n : nodes) write_read_value_id(w, n);
  auto body = co_await channel.send_service(encoding_id::ReadRequest, w.bytes());
  co_return decode_body(channel, body, encoding_id::ReadResponse, [](Reader& r) {
    std::vector<DataValue> out;
    std::size_t n = r.count(1);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(r.data_value());
    return out;
  });
}

asio::awaitable<Result<std::vector<std::uint32_t>>> write_values(UaChannel& channel, const NodeId& token,
                                                                 const std::vector<WriteValue>& values) {
  Writer w;
  write_request_header(w, token, 11, 10000);
  w.i32(static_cast<std::int32_t>(values.size()));
  for (const auto& v : values) {
    w.node_id(v.node);
    w.u32(13);
    w.null_string();
    w.data_value(v.value);
  }
  auto body = co_await channel.send_service(encoding_id::WriteRequest, w.bytes());
  co_return decode_body(channel, body, encoding_id::WriteResponse, [](Reader& r) {
    std::vector<std::uint32_t> out;
    std::size_t n = r.count(4);
    for (std::size_t i = 0; i < n; ++i) out.push_back(r.u32());
    return out;
  });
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
    c.subscription_id = r.u32();
    c.revised_publishing_interval = r.f64();
    (void)r.u32();
    c.revised_max_keep_alive_count = r.u32();
    return c;
  });
}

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
    w.u32(handle);
    w.f64(-1.0);
    w.extension_object(ExtensionObject{});
    w.u32(10);
    w.boolean(true);
  }
  auto body = co_await channel.send_service(encoding_id::CreateMonitoredItemsRequest, w.bytes());
  co_return decode_body(channel, body, encoding_id::CreateMonitoredItemsResponse, [](Reader& r) {
    std::vector<MonitoredItemResult> out;
    std::size_t n = r.count(23);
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

Result<std::vector<ValueChange>> parse_data_change(std::span<const std::uint8_t> body) {
  return guarded([&] {
    Reader r(body);
    std::vector<ValueChange> out;
    std::size_t n = r.count(5);
    for (std::size_t i = 0; i < n; ++i) {
      ValueChange c;
      c.client_handle = r.u32();
      c.value = r.data_value();
      out.push_back(std::move(c));
    }
    return out;
  });
}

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
      if (!e.body || e.type_id.ns != 0 || e.type_id.kind != NodeId::Kind::Numeric) continue;
      if (e.type_id.numeric == encoding_id::DataChangeNotification) {
        auto changes = parse_data_change(*e.body);
        if (!changes) throw DecodeFailure{changes.error()};
        p.has_data_change = true;
        for (auto& c : *changes) p.changes.push_back(std::move(c));
      } else if (e.type_id.numeric == encoding_id::StatusChangeNotification) {
        Reader s(*e.body);
        std::uint32_t status = s.u32();
        if (!status_is_good(status)) p.subscription_ended = status;
      }
    }
    return p;
  });
}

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
    std::size_t n = r.count(12);
    for (std::size_t i = 0; i < n; ++i) {
      BrowseResultSet set;
      set.status = r.u32();
      (void)r.bytestring();
      std::size_t refs = r.count(15);
      for (std::size_t k = 0; k < refs; ++k) {
        BrowseReference ref;
        (void)r.node_id();
        (void)r.boolean();
        ref.node = r.expanded_node_id();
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
