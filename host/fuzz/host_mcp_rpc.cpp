// The MCP server's JSON-RPC dispatcher on any JSON a client may post: one
// request (or notification) a text, answered against a live state of five
// variables, with the text of a write value held as a double read again from
// the request. An answer, when there is one, is a JSON-RPC 2.0 envelope.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "host/app_state.hpp"
#include "host/mcp/rpc.hpp"

using namespace korvidane;
using namespace korvidane::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AppState& state = *[] {
    auto* s = new AppState;
    auto variable = [](std::string name, std::string type, bool write) {
      core::VariableDef v;
      v.name = std::move(name);
      v.type_name = std::move(type);
      v.size_in_bits = 16;
      v.write = write;
      return v;
    };
    s->variables.set({variable("x", "MyOwnType", true), variable("ro", "short", false), variable("i16", "short", true),
                      variable("b", "Bool", true), variable("u128", "UInt128 BigEndian", true)});
    s->live.values.put_latest(ValueUpdate{"x", 12.5, true, ""});
    s->live.values.put_latest(ValueUpdate{"ro", nullptr, false, "timeout"});
    return s;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = core::parse_json(text);
  if (!request) return 0;
  const auto value_texts = mcp::write_value_texts(text, *request);
  auto answer = mcp::handle_jsonrpc(*request, state, value_texts.empty() ? std::string_view() : value_texts.front());
  if (answer && (!answer->is_object() || answer->value("jsonrpc", "") != "2.0")) std::abort();
  if (answer) (void)answer->dump();
  (void)state.live.pending_writes.take();  // written values are not applied here
  return 0;
}
