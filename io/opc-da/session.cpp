/*
 * Runs an OPC DA server as a polled session over DCOM. start_opc_da_session finds the class id,
 * connects, adds a group with the configured items and obtains the synchronous I/O interface,
 * gathering in one Parts value whatever must be given back later. The finished Parts moves into
 * the session, where poll and write_pending address items by the handles the server assigned, over
 * the same connection. When the session is destroyed, Parts moves on to a background coroutine
 * that releases the remote references. Browsing uses a connection of its own and hands everything
 * back before it returns.
 */
#include "io/opc-da/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/coroutine_frames.hpp"
#include "core/session_config.hpp"
#include "core/write_batch.hpp"
#include "io/opc-da/settings.hpp"
#include "io/opc-da/trace.hpp"

KV_COROUTINE_FRAMES_BEGIN

namespace korvidane::io::opcda {

namespace asio = boost::asio;
using asio::awaitable;
using core::IoError;

namespace {

// Limits each exchange during clean-up, so an unresponsive server cannot hold up a release for the
// full call timeout.
constexpr std::chrono::milliseconds kReleaseTimeout{5'000};
constexpr std::chrono::milliseconds kBrowseTimeout{60'000};

// Text made only of blanks becomes empty, which the callers treat as a setting that was not given.
std::string trimmed(std::string s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// A JSON integer in the signed 64-bit range as its 64-bit pattern; else the default.
std::uint64_t setting_u64(const core::JsonValue& s, std::string_view key, std::uint64_t fallback) {
  if (!s.is_object()) return fallback;
  auto it = s.find(std::string(key));
  if (it == s.end() || !it->is_number_integer()) return fallback;
  // Integers parsed from JSON without a minus sign are stored as unsigned, so they are checked
  // against the signed maximum: 9223372036854775808 gives the default.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? u : fallback;
  }
  // Only negative or signed values get here; -1 becomes a pattern with all 64 bits set.
  return static_cast<std::uint64_t>(it->get<std::int64_t>());
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes the parts by value, so the connection lives in this coroutine's frame until the release is
// done. Failures are only traced, because nobody can act on them any more.
awaitable<void> release_parts(OpcDaSession::Parts parts) {
  auto& conn = *parts.server.connection;
  // Without a link there is nothing to send the release over.
  if (!conn.is_open()) co_return;
  conn.set_timeout(kReleaseTimeout);
  const auto& remunk = parts.server.rem_unknown_ipid;
  // The order matters: first the references on the group, then the group itself, and the server's
  // references last, because RemoveGroup still needs the server interface.
  if (auto r = co_await rem_release(conn, remunk, parts.group_refs.refs); !r && tracing())
    trace("[rpc] release of group references failed: " + r.error().display());
  // A handle of 0 means that no group was added yet. The link is tested again because a timed-out
  // exchange closes the connection.
  if (parts.server_group != 0 && conn.is_open()) {
    if (auto r = co_await remove_group(conn, parts.server_ipid, parts.server_group); !r && tracing())
      trace("[rpc] RemoveGroup failed: " + r.error().display());
  }
  if (conn.is_open()) {
    if (auto r = co_await rem_release(conn, remunk, parts.server.ledger.refs); !r && tracing())
      trace("[rpc] release of server references failed: " + r.error().display());
  }
  conn.close();
}

// `requests` and `names` run in parallel: the server answers by index, and the same index gives
// the variable's name.
struct ItemRequests {
  std::vector<ItemRequest> requests;
  std::vector<core::SharedName> names;
  std::vector<core::LeftOutVariable> left_out;
};

// Splits the variables into those that can be requested and those without an item id, which are
// kept with a reason instead of being dropped.
ItemRequests item_requests(const std::vector<core::Variable>& variables) {
  ItemRequests out;
  std::uint32_t position = 0;
  for (const auto& v : variables) {
    // Counts skipped variables too, so the number is the place in the configuration: when the
    // second of three has no item id, the requests carry 1 and 3.
    ++position;
    auto id = v.param("OpcItemId");
    if (!id) {
      out.left_out.push_back(core::LeftOutVariable{v.name, "no OpcItemId parameter"});
      continue;
    }
    out.requests.push_back({std::string(*id), position});
    out.names.push_back(std::make_shared<const std::string>(v.name));
  }
  return out;
}

}  // namespace

// A class id takes precedence over a ProgID. Three outcomes: the parsed id, an empty optional when
// only a ProgID is set and the server must be asked, or an error when neither is there or the
// class id is malformed.
std::expected<std::optional<Guid>, IoError> configured_clsid(const core::JsonValue& settings) {
  const std::string clsid = trimmed(core::json_setting_str(settings, kClsid.key).value_or(kClsid.default_value));
  if (!clsid.empty()) {
    auto g = Guid::parse(clsid);
    if (!g) return std::unexpected(opc_da_error_context("clsid", g.error()));
    return *g;
  }
  const std::string prog_id = trimmed(core::json_setting_str(settings, kProgId.key).value_or(""));
  if (prog_id.empty())
    return std::unexpected(opc_da_error_text("config", "set either a CLSID or a ProgID in the connection settings"));
  return std::nullopt;
}

// Goes to the network only for a ProgID, which it looks up through the server list object on the
// remote machine. That connection is separate from the one the session uses later and ends with
// this function.
awaitable<std::expected<Guid, IoError>> resolve_clsid(const core::JsonValue& settings, const DcomSettings& dcom) {
  auto configured = configured_clsid(settings);
  if (!configured) co_return std::unexpected(configured.error());
  if (*configured) co_return **configured;
  const std::string prog_id = trimmed(core::json_setting_str(settings, kProgId.key).value_or(""));
  auto list = co_await connect_dcom_server(dcom, iid::CLSID_OPCServerList);
  if (!list) co_return std::unexpected(list.error());
  auto& conn = *list->connection;
  const std::vector<Guid> list_iids{iid::IOPCServerList2};
  auto list_ipid =
      co_await rem_query_interface(conn, list->rem_unknown_ipid, list->unknown_ipid, list_iids, &list->ledger);
  if (!list_ipid) co_return std::unexpected(list_ipid.error());
  const SyntaxId list_syntax{iid::IOPCServerList2, 0, 0};
  // An interface can be called only under a presentation context negotiated for it, so
  // alter_context precedes the first call on each new interface.
  if (auto a = co_await conn.alter_context(1, list_syntax); !a)
    co_return std::unexpected(opc_da_error_context("alter IOPCServerList", a.error()));
  auto clsid = co_await clsid_from_progid(conn, *list_ipid, prog_id);
  if (!clsid) co_return std::unexpected(opc_da_error_context("CLSIDFromProgID", clsid.error()));
  // The server list has done its job: give its references back before it goes.
  conn.set_timeout(kReleaseTimeout);
  (void)co_await rem_release(conn, list->rem_unknown_ipid, list->ledger.refs);
  // The outcome of the release above is ignored: the class id is already known, and a failed
  // clean-up should not cost the caller the result.
  co_return *clsid;
}

// Checks the configuration first, then sets up the remote objects step by step. Once the server is
// connected, every failure passes through fail_after_group, so that what was obtained so far is
// released before the error is returned.
awaitable<std::expected<core::ProtocolSessionPtr, IoError>> start_opc_da_session(
    const core::SessionConfig& config, std::chrono::milliseconds ping_period) {
  const auto update_rate =
      static_cast<std::uint32_t>(setting_u64(config.settings, kUpdateRateMs.key, kUpdateRateMs.default_value));
  const DcomSettings dcom = DcomSettings::from(config.settings, config.connection);
  // Repeats the check that resolve_clsid makes, so that a faulty class id is reported before the
  // complaint about missing item ids.
  if (auto c = configured_clsid(config.settings); !c) co_return std::unexpected(c.error());
  // Item ids are known before any traffic; without one there is nothing to start.
  const ItemRequests items = item_requests(config.variables);
  if (items.requests.empty())
    co_return std::unexpected(opc_da_error_text("config", "no variables have an OPC item id"));

  auto clsid = co_await resolve_clsid(config.settings, dcom);
  if (!clsid) co_return std::unexpected(clsid.error());
  auto server = co_await connect_dcom_server(dcom, *clsid);
  if (!server) co_return std::unexpected(server.error());

  OpcDaSession::Parts parts;
  parts.settings = dcom;
  parts.ping_period = ping_period;
  parts.server = std::move(*server);
  auto& conn = *parts.server.connection;
  const Guid remunk = parts.server.rem_unknown_ipid;
  // Moves `parts` away, so neither `parts` nor `conn`, which refers into it, may be used
  // afterwards. The error reaches the caller only after the release has finished or timed out.
  auto fail_after_group = [&](IoError error) -> awaitable<std::expected<core::ProtocolSessionPtr, IoError>> {
    co_await release_parts(std::move(parts));
    co_return std::unexpected(std::move(error));
  };

  const std::vector<Guid> server_iids{iid::IOPCServer};
  auto server_ipid =
      co_await rem_query_interface(conn, remunk, parts.server.unknown_ipid, server_iids, &parts.server.ledger);
  if (!server_ipid) {
    auto failure = server_ipid.error();
    co_return co_await fail_after_group(std::move(failure));
  }
  parts.server_ipid = *server_ipid;
  const SyntaxId server_syntax{iid::IOPCServer, 0, 0};
  if (auto a = co_await conn.alter_context(1, server_syntax); !a) {
    auto failure = opc_da_error_context("alter IOPCServer", a.error());
    co_return co_await fail_after_group(std::move(failure));
  }
  auto group = co_await add_group(conn, parts.server_ipid, update_rate);
  if (!group) {
    auto failure = opc_da_error_context("AddGroup", group.error());
    co_return co_await fail_after_group(std::move(failure));
  }
  // From here on a failure also removes the group, since release_parts acts on this handle.
  parts.server_group = group->server_group;
  // Notes the reference that came with AddGroup itself, so that it is given back together with
  // those gained by later queries on the group.
  parts.group_refs.hold(group->item_mgt.std);
  const Guid item_mgt = group->item_mgt.std.ipid;
  const SyntaxId item_mgt_syntax{iid::IOPCItemMgt, 0, 0};
  if (auto a = co_await conn.alter_context(2, item_mgt_syntax); !a) {
    auto failure = opc_da_error_context("alter IOPCItemMgt", a.error());
    co_return co_await fail_after_group(std::move(failure));
  }

  auto results = co_await add_items(conn, item_mgt, items.requests);
  if (!results) {
    auto failure = opc_da_error_context("AddItems", results.error());
    co_return co_await fail_after_group(std::move(failure));
  }
  parts.left_out = items.left_out;
  // Results are matched to requests by position. An accepted item keeps the server's handle for
  // reads and writes and its canonical type for converting written values; a refused one joins
  // left_out with its code.
  for (std::size_t i = 0; i < results->size() && i < items.requests.size(); ++i) {
    if ((*results)[i].code == 0) {
      parts.items.push_back({items.names[i], (*results)[i].server_handle, (*results)[i].canonical_vt});
    } else {
      parts.left_out.push_back(core::LeftOutVariable{
          *items.names[i],
          fmt::format("the server refused item '{}': hr=0x{:08X}", items.requests[i].item_id, (*results)[i].code)});
    }
  }
  // Some refused items are acceptable, but a group without a single item would leave nothing to
  // poll, so the start fails.
  if (parts.items.empty()) {
    auto failure = opc_da_error_text("AddItems", "no items were accepted by the server");
    co_return co_await fail_after_group(std::move(failure));
  }

  const std::vector<Guid> sync_iids{iid::IOPCSyncIO};
  // IOPCSyncIO is another interface of the group object, so it is asked for on the group's
  // interface and counted among the group's references.
  auto sync = co_await rem_query_interface(conn, remunk, item_mgt, sync_iids, &parts.group_refs);
  if (!sync) {
    auto failure = sync.error();
    co_return co_await fail_after_group(std::move(failure));
  }
  parts.sync_ipid = *sync;
  const SyntaxId sync_syntax{iid::IOPCSyncIO, 0, 0};
  if (auto a = co_await conn.alter_context(3, sync_syntax); !a) {
    auto failure = opc_da_error_context("alter IOPCSyncIO", a.error());
    co_return co_await fail_after_group(std::move(failure));
  }
  // The session now owns the connection and all references; its destructor takes over the duty to
  // release them.
  co_return std::make_unique<OpcDaSession>(std::move(parts));
}

// Lets a destructor, which cannot await, give the remote objects back. Parts without a connection,
// or with a closed one, need no release and are simply dropped.
void release_in_background(OpcDaSession::Parts&& parts) {
  if (!parts.server.connection || !parts.server.connection->is_open()) return;
  // Fetched before `parts` is moved into the coroutine, because afterwards the connection can no
  // longer be reached from here.
  auto ex = parts.server.connection->executor();
  // Left to itself: it gives back the server's objects on a link nobody reads
  // any more; whatever ends it, the session is gone and nothing waits for it.
  asio::co_spawn(ex, release_parts(std::move(parts)), asio::detached);
}

namespace {
// Server and group may list the same object id; each is kept once, so the pinger gets a set
// without repeats.
std::vector<std::uint64_t> all_oids(const OpcDaSession::Parts& p) {
  auto oids = p.server.ledger.ping_oids;
  for (auto oid : p.group_refs.ping_oids)
    if (std::find(oids.begin(), oids.end(), oid) == oids.end()) oids.push_back(oid);
  return oids;
}
}  // namespace

// The pinger is built from parts_, as the parameter has already been moved from. Members are
// initialized in order of declaration, so parts_ must be declared before pinger_.
OpcDaSession::OpcDaSession(Parts parts)
    : parts_(std::move(parts)), pinger_(parts_.settings, all_oids(parts_), parts_.ping_period) {}

OpcDaSession::~OpcDaSession() { release_in_background(std::move(parts_)); }

// Called before every read and write, so pings go out only while the session is in use. A failed
// ping is traced and does not stop the operation that follows.
awaitable<void> OpcDaSession::keep_alive() {
  if (!pinger_.due(std::chrono::steady_clock::now())) co_return;
  if (auto r = co_await pinger_.ping(); !r && tracing()) trace("[rpc] ping failed: " + r.error().display());
}

// Returns one value for every configured variable, whatever happens: first the accepted items,
// then those left out, which always read as bad. The order can therefore differ from the
// configuration.
awaitable<std::vector<core::PollValue>> OpcDaSession::poll() {
  co_await keep_alive();
  // Started after keep_alive, so that a ping does not count towards the read time in the
  // statistics.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> handles;
  // Built in the order of parts_.items, which is what lets the answers be matched by index below.
  for (const auto& item : parts_.items) handles.push_back(item.server_handle);
  auto states = co_await sync_read(*parts_.server.connection, parts_.sync_ipid, handles);
  std::vector<core::PollValue> out;
  out.reserve(parts_.items.size());
  // The read failed as a whole, so every item gets the same error and the session is marked as not
  // ok.
  if (!states) {
    stats_.advance_read(elapsed_ms(start), false);
    ok_ = false;
    for (const auto& item : parts_.items) out.push_back(core::PollValue::bad(item.name, states.error().display()));
    for (const auto& v : parts_.left_out) out.push_back(core::PollValue::bad(v.name, "not polled"));
    co_return out;
  }
  stats_.advance_read(elapsed_ms(start), true);
  for (std::size_t i = 0; i < parts_.items.size(); ++i) {
    const auto& name = parts_.items[i].name;
    // A reply shorter than the request marks the remaining items as bad instead of reading past
    // its end.
    if (i >= states->size()) {
      out.push_back(core::PollValue::bad(name, "missing in read response"));
      continue;
    }
    const auto& s = (*states)[i];
    if (s.code != 0)
      out.push_back(core::PollValue::bad(name, fmt::format("hr=0x{:08X}", s.code)));
    else if ((s.quality & 0xC0) != 0xC0)
      out.push_back(core::PollValue::bad(name, fmt::format("bad quality 0x{:04X}", s.quality)));
    else if (!s.value_error.empty())
      out.push_back(core::PollValue::bad(name, s.value_error));
    else
      out.push_back(core::PollValue::good(name, s.value));
  }
  for (const auto& v : parts_.left_out) out.push_back(core::PollValue::bad(v.name, "not polled"));
  co_return out;
}

// Works in two stages: first every write is matched to an item and converted, then all of them go
// out in one request. An unknown name or an unsuitable value therefore stops the batch while the
// server is still untouched.
awaitable<std::expected<void, IoError>> OpcDaSession::write_pending(std::vector<core::WriteItem> writes) {
  if (writes.empty()) co_return std::expected<void, IoError>{};
  std::vector<std::uint32_t> handles;
  std::vector<OleVariant> values;
  std::vector<std::string> names;
  // A write that cannot be put into the request stops the batch before
  // anything is sent.
  const auto stopped_at = [&](const std::string& name, const IoError& error) {
    return std::unexpected(core::stopped_before_sending(writes, name, error));
  };
  for (const auto& w : writes) {
    auto it = std::find_if(parts_.items.begin(), parts_.items.end(),
                           [&](const OpcDaItem& item) { return *item.name == w.name; });
    if (it == parts_.items.end())
      co_return stopped_at(w.name, opc_da_error_text("write", fmt::format("unknown variable '{}'", w.name)));
    // Converted to the type the server named as canonical when the item was added, not to one
    // derived from the JSON value.
    auto v = json_to_variant(w.value, it->canonical_vt);
    if (!v)
      co_return stopped_at(
          w.name, opc_da_error_text("write", fmt::format("value {} not convertible to VARTYPE 0x{:04X}", w.value.dump(),
                                                         it->canonical_vt)));
    // The three lists grow together, so one index stands for the same write in the request, in the
    // answer codes and in the error text.
    handles.push_back(it->server_handle);
    values.push_back(std::move(*v));
    names.push_back(w.name);
  }
  co_await keep_alive();
  const auto start = std::chrono::steady_clock::now();
  auto codes = co_await sync_write(*parts_.server.connection, parts_.sync_ipid, handles, values);
  // The request itself failed, so there are no codes per item; the session is marked as not ok.
  // Refused single writes further down leave that mark alone.
  if (!codes) {
    stats_.advance_write(elapsed_ms(start), false);
    ok_ = false;
    co_return std::unexpected(opc_da_error_context("write", codes.error()));
  }
  // The server answers each write with its own code.
  std::vector<std::string> failures;
  // Records which writes took effect and which did not, so that the caller can tell them apart
  // when only part of the batch fails.
  core::WriteBatchParts told;
  for (std::size_t i = 0; i < codes->size() && i < names.size(); ++i) {
    // Only 0 counts as written; every other code is reported as a failure under the variable's
    // name.
    if ((*codes)[i] == 0) {
      told.written(names[i]);
      continue;
    }
    failures.push_back(fmt::format("{}: 0x{:08X}", names[i], (*codes)[i]));
    told.failed(names[i], opc_da_error_text("write", failures.back()).display());
  }
  // A single refused item makes the whole write count as failed in the statistics, even if others
  // went through.
  stats_.advance_write(elapsed_ms(start), failures.empty());
  if (!failures.empty())
    co_return std::unexpected(
        opc_da_error_text("write", fmt::format("{}", fmt::join(failures, ", "))).with_write_parts(told.take()));
  co_return std::expected<void, IoError>{};
}

namespace {
// Takes its arguments by value because it is spawned as a separate coroutine and needs copies in
// its own frame.
awaitable<std::expected<std::vector<std::string>, IoError>> browse_on_strand(core::JsonValue connection,
                                                                             core::JsonValue settings,
                                                                             std::string filter) {
  const DcomSettings dcom = DcomSettings::from(settings, connection);
  auto clsid = co_await resolve_clsid(settings, dcom);
  if (!clsid) co_return std::unexpected(clsid.error());
  auto server = co_await connect_dcom_server(dcom, *clsid);
  if (!server) co_return std::unexpected(server.error());
  auto& conn = *server->connection;
  const Guid remunk = server->rem_unknown_ipid;
  // Holds the enumerator's references apart from the server's, so that they can be released first.
  ObjectLedger refs;
  const std::vector<Guid> browse_iids{iid::IOPCBrowseServerAddressSpace};
  auto browse_ipid = co_await rem_query_interface(conn, remunk, server->unknown_ipid, browse_iids, &server->ledger);
  if (!browse_ipid) co_return std::unexpected(browse_ipid.error());
  const SyntaxId browse_syntax{iid::IOPCBrowseServerAddressSpace, 0, 0};
  if (auto a = co_await conn.alter_context(1, browse_syntax); !a)
    co_return std::unexpected(opc_da_error_context("alter IOPCBrowse", a.error()));
  // Collecting the ids can take a server with many items far longer than an ordinary call, so the
  // limit is raised after the set-up, which keeps the shorter one.
  conn.set_timeout(kBrowseTimeout);
  auto enumerator = co_await browse_item_ids(conn, *browse_ipid, filter);
  if (!enumerator) co_return std::unexpected(opc_da_error_context("BrowseOPCItemIDs", enumerator.error()));
  // The enumerator arrives with a reference of its own, which must be noted before the query below
  // adds more to the same ledger.
  refs.hold(enumerator->std);
  const std::vector<Guid> enum_iids{iid::IEnumString};
  auto enum_ipid = co_await rem_query_interface(conn, remunk, enumerator->std.ipid, enum_iids, &refs);
  if (!enum_ipid) co_return std::unexpected(enum_ipid.error());
  const SyntaxId enum_syntax{iid::IEnumString, 0, 0};
  if (auto a = co_await conn.alter_context(2, enum_syntax); !a)
    co_return std::unexpected(opc_da_error_context("alter IEnumString", a.error()));
  std::vector<std::string> names;
  while (true) {
    auto batch = co_await enum_string_next(conn, *enum_ipid, 64);
    if (!batch) co_return std::unexpected(opc_da_error_context("IEnumString::Next", batch.error()));
    // Read before the names are moved out, since the loop condition needs the batch size.
    const std::size_t got = batch->names.size();
    names.insert(names.end(), std::make_move_iterator(batch->names.begin()),
                 std::make_move_iterator(batch->names.end()));
    // Stops on result 1 (S_FALSE, no more entries), on a batch that is not full, or when the list
    // has passed 100,000 names. The limit is tested after the append, so with full batches of 64
    // the list ends at 100,032 names rather than being cut to the exact number.
    if (batch->hr == 1 || got < 64 || names.size() > 100'000) break;
  }
  // Give back the enumerator and the server before the connection goes.
  conn.set_timeout(kReleaseTimeout);
  (void)co_await rem_release(conn, remunk, refs.refs);
  (void)co_await rem_release(conn, remunk, server->ledger.refs);
  co_return names;
}
}  // namespace

// Runs the browse on a strand of its own and resumes the caller with the list of names once it is
// done.
awaitable<std::expected<std::vector<std::string>, IoError>> opc_da_browse(const core::JsonValue& connection,
                                                                          const core::JsonValue& settings,
                                                                          const std::string& filter) {
  // A command may run on a multi-threaded executor; the connection, its timers
  // and the races between them want one thread at a time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The call copies the arguments into the new coroutine's frame, but its body does not start
  // until co_spawn runs it on the strand.
  auto work = browse_on_strand(connection, settings, filter);
  co_return co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

}  // namespace korvidane::io::opcda

KV_COROUTINE_FRAMES_END
