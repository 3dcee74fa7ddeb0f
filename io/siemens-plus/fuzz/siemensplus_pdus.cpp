// The S7 Plus codec on what a controller sends once the TLS layer is off. The
// first byte picks the reader: 0 the stream of plaintext cut into pieces, framed
// as the connection frames it, with its PDU read as each response the client
// parses; 1 one value; 2 one object. A value or object that decodes encodes to
// bytes that decode to a value or object of the same encoding, and values become JSON.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "io/siemens-plus/frame.hpp"
#include "io/siemens-plus/pdu.hpp"
#include "io/siemens-plus/value.hpp"

using namespace korvidane::io::siemens_plus;

namespace {

void check_value(const S7pValue& v) {
  (void)plus_value_to_value(v);
  Bytes again;
  encode_value(again, v);
  S7pBuffer in(again);
  auto back = decode_value(in);
  // Compared by their encodings: a NaN is not equal to itself.
  Bytes third;
  if (back) encode_value(third, *back);
  if (!back || in.remaining() != 0 || back->type != v.type || back->kind != v.kind || third != again) std::abort();
}

void read_responses(const Bytes& pdu) {
  if (auto r = parse_get_variables_response(pdu))
    for (const auto& [item, value] : r->values) check_value(value);
  (void)parse_set_variables_response(pdu);
  if (auto c = parse_create_object_response(pdu)) {
    for (const auto& [id, value] : c->object.attributes) check_value(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  switch (data[0] % 3) {
    case 0: {
      // Pieces of 1 … data[1] bytes, as TLS records hand the plaintext over.
      const std::size_t piece = data[1] == 0 ? rest.size() : data[1];
      Bytes received;
      for (std::size_t at = 0; at < rest.size(); at += piece) {
        const auto chunk = rest.subspan(at, std::min(piece, rest.size() - at));
        received.insert(received.end(), chunk.begin(), chunk.end());
        auto frame = S7pFrame::take(received);
        if (!frame) return 0;
        if (!*frame) continue;
        if ((*frame)->size() > S7pFrame::kMaxData + 1) std::abort();
        read_responses(**frame);
        return 0;
      }
      return 0;
    }
    case 1: {
      S7pBuffer in(rest);
      if (auto v = decode_value(in)) check_value(*v);
      return 0;
    }
    default: {
      S7pBuffer in(rest);
      auto tag = in.get_u8();
      if (!tag || *tag != kStartOfObject) return 0;
      auto object = decode_object(in);
      if (!object) return 0;
      Bytes again;
      encode_object(again, *object);
      S7pBuffer back_in(again);
      if (back_in.get_u8().value_or(0) != kStartOfObject) std::abort();
      auto back = decode_object(back_in);
      Bytes third;
      if (back) encode_object(third, *back);
      if (!back || third != again) std::abort();
      return 0;
    }
  }
}
