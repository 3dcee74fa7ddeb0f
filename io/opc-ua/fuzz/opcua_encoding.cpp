// The OPC UA binary decoding of what a server sends: the first byte picks what
// the rest is read as (a Variant, a DataValue, the head of each service
// response, a DataChangeNotification, an ERR body, or the structured
// built-in types). Values that decode must encode, and their encoding must
// decode and encode to the same bytes; every Variant must convert to JSON.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "io/opc-ua/channel.hpp"
#include "io/opc-ua/convert.hpp"
#include "io/opc-ua/encoding.hpp"
#include "io/opc-ua/services.hpp"

using namespace korvidane::io::opcua;

namespace {

// A value whose encoding differs on a second trip was read or written wrong.
template <class Read, class Write>
void round_trip(std::span<const std::uint8_t> bytes, Read read, Write write) {
  auto value = guarded([&] {
    Reader r(bytes);
    return read(r);
  });
  if (!value) return;
  Writer first;
  write(first, *value);
  auto again = guarded([&] {
    Reader r(first.bytes());
    auto v = read(r);
    if (r.remaining() != 0) std::abort();
    return v;
  });
  if (!again) std::abort();
  Writer second;
  write(second, *again);
  if (second.bytes() != first.bytes()) std::abort();
}

bool writable(const Variant& v) { return !std::holds_alternative<Unsupported>(v.value); }

constexpr std::uint32_t kResponses[] = {
    encoding_id::ServiceFault,
    encoding_id::ReadResponse,
    encoding_id::WriteResponse,
    encoding_id::BrowseResponse,
    encoding_id::CreateSubscriptionResponse,
    encoding_id::CreateMonitoredItemsResponse,
    encoding_id::PublishResponse,
    encoding_id::CloseSessionResponse,
    encoding_id::OpenSecureChannelResponse,
    encoding_id::CreateSessionResponse,
    encoding_id::ActivateSessionResponse,
    encoding_id::GetEndpointsResponse,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto v = guarded([&] {
        Reader r(bytes);
        return r.variant();
      });
      if (!v) return 0;
      (void)variant_to_json(*v);
      if (!writable(*v)) return 0;
      round_trip(
          bytes, [](Reader& r) { return r.variant(); }, [](Writer& w, const Variant& x) { w.variant(x); });
      return 0;
    }
    case 1: {
      auto d = guarded([&] {
        Reader r(bytes);
        return r.data_value();
      });
      if (d) (void)variant_to_json(d->value);
      return 0;
    }
    case 2: {
      const std::uint32_t type = kResponses[(data[0] / 6) % std::size(kResponses)];
      (void)open_response(bytes, type);
      return 0;
    }
    case 3: {
      auto changes = parse_data_change(bytes);
      if (changes) {
        for (const auto& c : *changes) (void)variant_to_json(c.value.value);
      }
      return 0;
    }
    case 4: (void)parse_error_frame(bytes).text(); return 0;
    default: {
      switch ((data[0] / 6) % 5) {
        case 0:
          round_trip(
              bytes, [](Reader& r) { return r.node_id(); }, [](Writer& w, const NodeId& n) { w.node_id(n); });
          break;
        case 1:
          round_trip(
              bytes, [](Reader& r) { return r.qualified_name(); },
              [](Writer& w, const QualifiedName& q) { w.qualified_name(q); });
          break;
        case 2:
          round_trip(
              bytes, [](Reader& r) { return r.localized_text(); },
              [](Writer& w, const LocalizedText& t) { w.localized_text(t); });
          break;
        case 3:
          round_trip(
              bytes, [](Reader& r) { return r.extension_object(); },
              [](Writer& w, const ExtensionObject& e) { w.extension_object(e); });
          break;
        default:
          (void)guarded([&] {
            Reader r(bytes);
            (void)r.expanded_node_id();
            r.skip_diagnostic_info();
            return read_response_header(r);
          });
      }
      return 0;
    }
  }
}
