/*
 * Builds a fixed table of driver rows on first use and turns a row into a factory that carries the
 * driver's description but cannot start it. The row's descriptor goes to the base class, and the
 * overrides only decide what each build request gets. Where the row says the driver has that kind
 * of session or server, the answer is the unavailable error; where it does not, the base class
 * answers, as it would for a driver without that ability.
 */
#include "host/drivers/pending_drivers.hpp"

#include <fmt/format.h>

namespace korvidane::host {

namespace {

using core::ECommType;
using core::EIoSystemType;
using core::FieldDescriptor;
using core::FieldType;

FieldDescriptor str(std::string_view n, std::string_view l) { return {n, l, FieldType::make_string()}; }
FieldDescriptor boolean(std::string_view n, std::string_view l) { return {n, l, FieldType::make_bool()}; }
FieldDescriptor integer(std::string_view n, std::string_view l, std::int64_t lo, std::int64_t hi) {
  return {n, l, FieldType::make_integer(lo, hi)};
}
FieldDescriptor dropdown(std::string_view n, std::string_view l, std::vector<std::string> options) {
  return {n, l, FieldType::make_dropdown(std::move(options))};
}

using enum ECommType;

}  // namespace

const std::vector<PendingDriver>& pending_drivers() {
  // Filled once, on the first call. Later calls return the same vector, so references to its rows
  // stay valid until static objects are destroyed at exit.
  static const std::vector<PendingDriver> list = [] {
    std::vector<PendingDriver> d;
    // The arguments are positional and the four bools stand side by side (memory write, own
    // transport, server, datagram), so swapping two still compiles. Barcode passes false, false,
    // true, false: only the server flag is set.
    auto row = [&](int rank, std::string_view name, EIoSystemType io_type, std::string_view view_id,
                   ECommType default_comm, std::vector<ECommType> comms, bool memory_write, bool own_transport,
                   bool server, bool datagram, std::vector<FieldDescriptor> variable_fields,
                   std::vector<FieldDescriptor> settings_fields, std::vector<core::TabItem> tabs) {
      d.push_back(
          PendingDriver{rank,
                        core::IoDescriptor{std::string(name), io_type, std::string(view_id), default_comm,
                                           std::move(comms), memory_write, own_transport, std::move(variable_fields),
                                           std::move(settings_fields), std::move(tabs)},
                        server, datagram});
    };
    // Each row starts with the driver's rank: its row in the driver list.
    row(7, "Barcode", EIoSystemType::Field, "io.barcode.settings", TcpClient, {Serial, WebSerial, TcpClient, WebSocket},
        false, false, true, false, {str("BarcodeMatch", "Match code")}, {}, {});
    row(8, "Capture", EIoSystemType::Capture, "io.capture.settings", TcpClient, {}, false, false, false, false,
        {str("CaptureKey", "Capture key")},
        {dropdown("format", "Format", {"RawText", "Csv", "Tsv", "Json", "Xml", "Ini", "Yaml", "RegExSplit"}),
         boolean("hasColumnNames", "Has column names"), str("splitRegex", "Split regex"),
         str("endRegex", "Message end regex"), boolean("stream", "Streaming source")},
        {core::TabItem{"Capture", "Capture", "io.capture.grid", "grid"}});
    // The own-transport flag is true here, so build_session_direct() reports the driver as
    // unavailable and build_session() goes to the base class. For the two rows above it is the
    // other way round.
    row(15, "History", EIoSystemType::Other, "io.history.settings", TcpClient, {}, false, true, false, false, {}, {},
        {});
    return d;
  }();
  return list;
}

namespace {

class PendingFactory final : public core::IoFactory {
 public:
  explicit PendingFactory(const PendingDriver& driver)
      : core::IoFactory(driver.descriptor), server_(driver.has_server), datagram_(driver.has_datagram) {}

  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override {
    // build_session_direct() tests the same flag the other way, so for a given row exactly one of
    // the two reports the driver as unavailable.
    if (manages_own_transport()) {
      // The qualified name calls the base version; an unqualified call would dispatch back to this
      // override and recurse without end.
      auto op = core::IoFactory::build_session(std::move(comm), config);
      co_return co_await std::move(op);
    }
    co_return std::unexpected(unavailable());
  }
  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_datagram_session(
      core::DatagramTransportPtr transport, const core::SessionConfig& config) const override {
    if (!datagram_) {
      auto op = core::IoFactory::build_datagram_session(std::move(transport), config);
      co_return co_await std::move(op);
    }
    co_return std::unexpected(unavailable());
  }
  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session_direct(
      const core::SessionConfig& config) const override {
    if (!manages_own_transport()) {
      auto op = core::IoFactory::build_session_direct(config);
      co_return co_await std::move(op);
    }
    co_return std::unexpected(unavailable());
  }
  std::expected<core::ServerHandlerPtr, core::IoError> build_server(
      const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const override {
    // Unlike the three session builders this is no coroutine, so the result is ready when the call
    // returns.
    if (!server_) return core::IoFactory::build_server(config, std::move(state));
    return std::unexpected(unavailable());
  }

 private:
  core::IoError unavailable() const {
    return core::IoError::other(fmt::format("{} driver is not available in this build", name()));
  }
  bool server_;
  bool datagram_;
};

}  // namespace

std::unique_ptr<const core::IoFactory> pending_driver_factory(const PendingDriver& driver) {
  return std::make_unique<PendingFactory>(driver);
}

}  // namespace korvidane::host
