// The JSON reader and every record read from text: a connection, a poll
// configuration, a create-connection input, a write request, variables and a
// signal program. A record that reads must write back to a text that reads
// again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/connection.hpp"
#include "core/decoded_value.hpp"
#include "core/json.hpp"
#include "core/session_config.hpp"
#include "core/signal_program.hpp"
#include "core/variable.hpp"

namespace {

using namespace korvidane::core;

template <class Record, class Read>
void round_trip(const Record& record, Read read) {
  const std::string once = write_compact(to_ordered_json(record));
  auto again = parse_json_document(once);
  if (!again) std::abort();
  auto reread = read(again->value, again->context());
  if (!reread) std::abort();
  if (write_compact(to_ordered_json(*reread)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = parse_json_document(text);
  if (!doc) return 0;
  const auto ctx = doc->context();
  const JsonValue& value = doc->value;

  if (auto c = connection_from_json(value, ctx)) {
    round_trip(*c, [](const JsonValue& v, const ReadContext& x) { return connection_from_json(v, x); });
    (void)endpoint_text(c->connection, c->comm_type);
  }
  if (auto p = poll_config_from_json(value, ctx)) (void)build_session_config(*p);
  (void)create_connection_input_from_json(value, ctx);
  (void)write_request_from_json(value, ctx);
  if (auto v = variable_defs_from_json(value, ctx))
    round_trip(*v, [](const JsonValue& j, const ReadContext& x) { return variable_defs_from_json(j, x); });
  if (auto s = signal_program_record_from_json(value, ctx))
    round_trip(*s, [](const JsonValue& j, const ReadContext& x) { return signal_program_record_from_json(j, x); });
  (void)decoded_from_json(value);
  (void)json_to_decoded(value);
  (void)write_pretty(value);
  return 0;
}
