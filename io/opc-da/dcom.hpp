#pragma once
// The DCOM object layer: ORPCTHIS/ORPCTHAT, OBJREF, activation through
// IRemoteSCMActivator::RemoteCreateInstance, IRemUnknown (QueryInterface and
// Release) and the OXID resolver's pings that keep the objects we hold alive.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "io/opc-da/guid.hpp"
#include "io/opc-da/ndr.hpp"
#include "io/opc-da/rpc_connection.hpp"

namespace korvidane::io::opcda {

namespace iid {
inline const Guid IRemoteSCMActivator = Guid::of("000001A0-0000-0000-C000-000000000046");
inline const Guid IRemUnknown = Guid::of("00000131-0000-0000-C000-000000000046");
inline const Guid IUnknown = Guid::of("00000000-0000-0000-C000-000000000046");
inline const Guid IObjectExporter = Guid::of("99FCFEC4-5260-101B-BBCB-00AA0021347A");
}  // namespace iid

inline constexpr std::uint32_t kSorfNoPing = 0x1000;
inline constexpr std::chrono::milliseconds kActivationTimeout{30'000};

void write_orpcthis(NdrWriter& w, const Guid& causality);
// A stub starting with an ORPCTHIS with a fresh random causality id.
NdrWriter orpc_stub();

struct OrpcThat {
  std::uint32_t flags = 0;
  // Extensions (error information) are skipped, so the call's HRESULT stands.
  static Result<OrpcThat> read(NdrReader& r);
};

struct StdObjRef {
  std::uint32_t flags = 0;
  std::uint32_t public_refs = 0;
  std::uint64_t oxid = 0;
  std::uint64_t oid = 0;
  Guid ipid;
};

struct DualStringArray {
  std::vector<std::pair<std::uint16_t, std::string>> string_bindings;
  std::vector<std::uint16_t> security_bindings;
};

struct ObjRef {
  Guid iid;
  StdObjRef std;
  DualStringArray bindings;
  static Result<ObjRef> parse(std::span<const std::uint8_t> bytes);
};

struct ActivationReply {
  std::vector<std::pair<std::uint16_t, std::string>> bindings;
  ObjRef object;
  std::uint64_t oxid = 0;
  Guid rem_unknown_ipid;
};

// (host, port) of the first ncacn_ip_tcp (tower 7) binding.
std::optional<std::pair<std::string, std::optional<std::uint16_t>>> tcp_binding_endpoint(
    const std::vector<std::pair<std::uint16_t, std::string>>& bindings);

// The pActProperties OBJREF for one CLSID and IIDs, naming `server`.
core::Bytes build_activation_properties(const Guid& clsid, const std::vector<Guid>& iids, const std::string& server);
core::Bytes build_create_instance_stub(const Guid& clsid, const std::string& server);
Result<ActivationReply> parse_create_instance_reply(std::span<const std::uint8_t> stub);

// An interface reference the client owns and must give back.
struct HeldRef {
  Guid ipid;
  std::uint32_t public_refs = 0;
};

// What the client holds on one object exporter: references to release and
// the objects to keep pinged.
struct ObjectLedger {
  std::vector<HeldRef> refs;
  std::vector<std::uint64_t> ping_oids;
  void hold(const StdObjRef& ref);
};

struct DcomSettings {
  std::string host = "127.0.0.1";
  std::uint64_t port = 135;
  NtlmCredentials credentials;
  static DcomSettings from(const core::JsonValue& driver_settings, const core::JsonValue& transport_settings);
};

struct DcomServer {
  std::unique_ptr<RpcConnection> connection;
  Guid rem_unknown_ipid;
  Guid unknown_ipid;
  ObjectLedger ledger;
};

boost::asio::awaitable<std::expected<DcomServer, core::IoError>> connect_dcom_server(const DcomSettings& settings,
                                                                                     const Guid& clsid);

// IRemUnknown::RemQueryInterface for one IID; the granted reference joins the ledger.
boost::asio::awaitable<std::expected<Guid, core::IoError>> rem_query_interface(RpcConnection& conn,
                                                                               const Guid& rem_unknown_ipid,
                                                                               const Guid& object_ipid,
                                                                               const std::vector<Guid>& iids,
                                                                               ObjectLedger* ledger = nullptr);
// IRemUnknown::RemRelease of every held reference.
boost::asio::awaitable<Result<void>> rem_release(RpcConnection& conn, const Guid& rem_unknown_ipid,
                                                 const std::vector<HeldRef>& refs);

// Keeps a ping set on the OXID resolver: ComplexPing first, SimplePing after.
class Pinger {
 public:
  static constexpr std::chrono::seconds kPeriod{120};

  Pinger(DcomSettings settings, std::vector<std::uint64_t> oids, std::chrono::milliseconds period = kPeriod);
  bool due(std::chrono::steady_clock::time_point now) const;
  // One ping; the next is due a period later either way.
  boost::asio::awaitable<Result<void>> ping();
  std::uint64_t set_id() const { return set_id_; }
  std::uint16_t sequence() const { return sequence_; }

 private:
  DcomSettings settings_;
  std::vector<std::uint64_t> oids_;
  std::unique_ptr<RpcConnection> conn_;
  std::uint64_t set_id_ = 0;
  std::uint16_t sequence_ = 0;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
};

core::Bytes build_complex_ping_stub(std::uint64_t set_id, std::uint16_t sequence, const std::vector<std::uint64_t>& add);
core::Bytes build_simple_ping_stub(std::uint64_t set_id);

// The HRESULT in the last 4 bytes of a reply stub.
std::uint32_t stub_hresult(std::span<const std::uint8_t> stub);
inline bool failed(std::uint32_t hr) { return (hr & 0x80000000u) != 0; }

}  // namespace korvidane::io::opcda
