/*
 * Looks up a driver by name in a built-in table and wraps its row in a factory that describes the
 * driver fully but cannot run it. Descriptive calls, on the factory and on the system objects it
 * creates, read straight from the row. Build calls check the row's flags: a kind of session or
 * server the row claims gives the unavailable error, and one it does not claim is left to the base
 * class. Factories and systems hold references into the table, so it must stay unchanged once
 * built.
 */
#include "host/drivers/unavailable_drivers.hpp"

#include <fmt/format.h>

namespace korvidane::host {

namespace {

using core::ECommType;
using core::EIoSystemType;
using core::FieldDescriptor;
using core::FieldType;

// One row of the table, filled by position in drivers(), so the order of the members is part of
// every row. The four bools are adjacent, and exchanging two of them would still compile while
// changing which build calls report the driver as unavailable.
struct DriverInfo {
  // A view, not a copy: the rows pass string literals, which live as long as the program. Text
  // built at run time would leave it dangling.
  std::string_view name;
  EIoSystemType io_type;
  std::string_view view_id;
  ECommType default_comm;
  std::vector<ECommType> comms;
  bool memory_write = false;
  // Chooses between the two transport paths: when true, build_session_direct() gives the
  // unavailable error and build_session() goes to the base class; when false, the reverse.
  bool own_transport = false;
  bool server = false;
  bool datagram = false;
  std::vector<FieldDescriptor> variable_fields;
  std::vector<FieldDescriptor> settings_fields;
  std::vector<core::TabItem> tabs;
};

FieldDescriptor str(std::string_view n, std::string_view l) { return {n, l, FieldType::make_string()}; }
FieldDescriptor boolean(std::string_view n, std::string_view l) { return {n, l, FieldType::make_bool()}; }
FieldDescriptor integer(std::string_view n, std::string_view l, std::int64_t lo, std::int64_t hi) {
  return {n, l, FieldType::make_integer(lo, hi)};
}
FieldDescriptor dropdown(std::string_view n, std::string_view l, std::vector<std::string> options) {
  return {n, l, FieldType::make_dropdown(std::move(options))};
}

using enum ECommType;

const std::vector<DriverInfo>& drivers() {
  // Built once, on the first call, and const afterwards. No reference to a row is handed out until
  // the lambda has finished, so the vector growing during push_back cannot invalidate one.
  static const std::vector<DriverInfo> list = [] {
    std::vector<DriverInfo> d;
    // The flags false, false, true, true mean no memory write, no own transport, a server and a
    // datagram session. So build_session(), build_datagram_session() and build_server() all give
    // the unavailable error, and only build_session_direct() reaches the base class.
    d.push_back({"Modbus", EIoSystemType::Plc, "io.modbus.settings", TcpClient,
                 {TcpClient, TcpServer, Udp, Serial, WebSerial}, false, false, true, true,
                 {integer("ModbusSlaveId", "Slave", 0, 255),
                  dropdown("ModbusArea", "Area", {"Coil", "DiscreteInput", "HoldingRegister", "InputRegister"}),
                  integer("ModbusAddress", "Address", 0, 65535), integer("ModbusBit", "Bit", 0, 15)},
                 {boolean("optimizeGaps", "Optimize gaps"), boolean("ignoreSlaveId", "Ignore slave id"),
                  integer("concurrentRequests", "Concurrent requests", 1, 256)},
                 {core::TabItem{"Clone", "I/O", "io.modbus.clone", "korvidane-icon-Tab-Clone"}}});
    d.push_back({"Siemens S7", EIoSystemType::Plc, "io.siemens.settings", TcpClient,
                 {TcpClient, TcpServer, RawEther}, false, false, true, true,
                 {dropdown("SiemensDataType", "Area", {"DataBlock", "Input", "Output", "Memory", "Timer", "Counter"}),
                  integer("SiemensDb", "DB", 0, 65535), integer("SiemensAddress", "Address", 0, 65535),
                  integer("SiemensBit", "Bit", 0, 7)},
                 {dropdown("cpuType", "CPU type", {"S7200", "S7300", "S7400", "S71200", "S71500", "Logo0BA8", "S7200Smart"}),
                  integer("rack", "Rack", 0, 7), integer("slot", "Slot", 0, 31), str("sourceTsap", "Source TSAP (H1)"),
                  str("destTsap", "Dest TSAP (H1)")},
                 {}});
    d.push_back({"Siemens S7 Plus", EIoSystemType::Plc, "io.siemensplus.settings", TcpClient, {TcpClient}, false, false,
                 false, false, {str("SimPlusAccessString", "Access string"), str("SimPlusName", "Symbol name")},
                 {str("password", "Password")}, {}});
    // The only row with memory_write set. The index fields run to 4294967295, the largest unsigned
    // 32-bit value, which is why integer() takes its bounds as 64-bit numbers.
    d.push_back({"ADS", EIoSystemType::Plc, "io.ads.settings", TcpClient, {TcpClient}, true, false, false, false,
                 {integer("AdsIndexGroup", "Index group", 0, 4294967295LL),
                  integer("AdsIndexOffset", "Index offset", 0, 4294967295LL)},
                 {str("sourceAmsNetId", "Source AmsNetId"), str("targetAmsNetId", "Target AmsNetId"),
                  dropdown("twincatVersion", "TwinCAT version", {"TwinCAT 2", "TwinCAT 3"}),
                  integer("amsPortTarget", "AMS port (target, 0 = from TwinCAT version)", 0, 65535),
                  integer("amsPortSource", "AMS port (source)", 0, 65535)},
                 {}});
    // Manages its own transport although it also lists TcpClient. The flag decides, not the list:
    // build_session() goes to the base class and build_session_direct() gives the unavailable
    // error.
    d.push_back({"OPC DA", EIoSystemType::Plc, "io.opcda.settings", TcpClient, {TcpClient}, false, true, false, false,
                 {str("OpcItemId", "OPC item id")},
                 {str("progId", "ProgID"), str("clsid", "CLSID (optional, overrides ProgID)"),
                  str("domain", "Domain / workgroup"), str("username", "Username"), str("password", "Password"),
                  dropdown("authLevel", "Authentication level", {"None", "Connect", "PktIntegrity", "PktPrivacy"}),
                  integer("updateRateMs", "Group update rate (ms)", 0, 600000),
                  integer("deadbandPct", "Deadband (%)", 0, 100)},
                 {}});
    d.push_back({"OPC UA", EIoSystemType::Plc, "io.opc-ua.settings", TcpClient, {TcpClient, WebSocket}, false, false,
                 false, false,
                 {str("NodeId", "Node Id"),
                  dropdown("DataType", "Data Type",
                           {"", "Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64",
                            "Float", "Double", "String", "DateTime"})},
                 {dropdown("securityPolicy", "Security Policy",
                           {"None", "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"}),
                  dropdown("securityMode", "Security Mode", {"SignAndEncrypt", "Sign"}),
                  boolean("subscribe", "Subscribe (push)"),
                  integer("publishingIntervalMs", "Publishing interval (ms)", 10, 60000), str("user", "User"),
                  str("password", "Password")},
                 {}});
    // The default transport, TcpClient, is third in this list, so the first entry must not be
    // taken for the default.
    d.push_back({"Barcode", EIoSystemType::Field, "io.barcode.settings", TcpClient,
                 {Serial, WebSerial, TcpClient, WebSocket}, false, false, true, false,
                 {str("BarcodeMatch", "Match code")}, {}, {}});
    // The transport list is empty while the default is still TcpClient, so the default need not be
    // among the supported types. The History row does the same.
    d.push_back({"Capture", EIoSystemType::Capture, "io.capture.settings", TcpClient, {}, false, false, false, false,
                 {str("CaptureKey", "Capture key")},
                 {dropdown("format", "Format", {"RawText", "Csv", "Tsv", "Json", "Xml", "Ini", "Yaml", "RegExSplit"}),
                  boolean("hasColumnNames", "Has column names"), str("splitRegex", "Split regex"),
                  str("endRegex", "Message end regex"), boolean("stream", "Streaming source")},
                 {core::TabItem{"Capture", "Capture", "io.capture.grid", "grid"}}});
    d.push_back({"CLX", EIoSystemType::Plc, "io.clx.settings", TcpClient, {TcpClient, TcpServer}, false, false, true,
                 false, {str("ClxPath", "Tag")},
                 {str("routePath", "Route path"), boolean("connected", "Connected"), boolean("batch", "Batch reads")}, {}});
    d.push_back({"ABx", EIoSystemType::Plc, "io.abx.settings", TcpClient, {TcpClient, TcpServer, Serial, WebSerial},
                 false, false, true, false, {str("AbxAddress", "Address")},
                 {dropdown("plcFamily", "PLC family", {"Slc500", "MicroLogix", "Plc5"}),
                  boolean("df1Crc", "DF1 CRC (vs BCC)"), boolean("swapWords", "Swap 32-bit word order")},
                 {}});
    d.push_back({"MQTT", EIoSystemType::Field, "io.mqtt.settings", TcpClient, {TcpClient, WebSocket, TcpServer, WsServer},
                 false, false, true, false, {str("Topic", "Topic"), str("Path", "JSON path")},
                 {dropdown("protocolVersion", "Protocol version", {"3.1.1", "5.0", "3.1"}), str("clientId", "Client ID"),
                  str("username", "Username"), str("password", "Password"), boolean("cleanSession", "Clean session"),
                  integer("keepAliveSecs", "Keep-alive (s)", 0, 65535), dropdown("qos", "QoS", {"0", "1", "2"}),
                  boolean("retain", "Retain"), dropdown("payloadFormat", "Payload format", {"Json", "Text", "Binary"})},
                 {}});
    // The one row whose default transport is Serial rather than TcpClient.
    d.push_back({"Firmata", EIoSystemType::Field, "io.firmata.settings", Serial, {Serial, TcpClient, WebSerial}, false,
                 false, true, false,
                 {integer("Pin", "Pin", 0, 127),
                  dropdown("PinMode", "Mode",
                           {"DigitalInput", "DigitalInputPullup", "DigitalOutput", "AnalogInput", "PWM", "Servo", "I2C",
                            "OneWire", "Stepper", "Encoder"}),
                  integer("I2cAddress", "I2C addr", 0, 127), integer("I2cRegister", "I2C reg", 0, 255),
                  integer("Device", "Device", 0, 127)},
                 {integer("samplingInterval", "Sampling interval (ms)", 0, 16383),
                  boolean("useSetDigitalPin", "Use SET_DIGITAL_PIN")},
                 {}});
    d.push_back({"ReDedide", EIoSystemType::Field, "io.rededide.settings", TcpClient,
                 {TcpClient, TcpServer, Serial, WebSerial, WebSocket, WsServer, Bluetooth, NamedPipe}, false, false, true,
                 false, {}, {}, {}});
    d.push_back({"TESSEL", EIoSystemType::Plc, "io.tessel.settings", TcpClient, {TcpClient}, false, true, false, false,
                 {str("TesselEntityId", "Entity id (GUID)"), str("TesselKey", "Parameter key"), str("TesselPoint", "Point")},
                 {}, {}});
    d.push_back({"History", EIoSystemType::Other, "io.history.settings", TcpClient, {}, false, true, false, false, {}, {},
                 {}});
    return d;
  }();
  return list;
}

// The system object that create() returns. It answers from the same row as its factory, so the two
// cannot disagree about name, type, view or tabs.
class UnavailableSystem final : public core::IoSystem {
public:
  explicit UnavailableSystem(const DriverInfo& info) : info_(info) {}
  std::string_view name() const override { return info_.name; }
  EIoSystemType io_type() const override { return info_.io_type; }
  std::string_view settings_view_id() const override { return info_.view_id; }
  std::vector<core::TabItem> tabs() const override { return info_.tabs; }

private:
  // Refers to a row of the static table, not to the factory, so a system may outlive the factory
  // that created it.
  const DriverInfo& info_;
};

class UnavailableDriver final : public core::IoFactory {
public:
  explicit UnavailableDriver(const DriverInfo& info) : info_(info) {}

  EIoSystemType io_type() const override { return info_.io_type; }
  std::string_view name() const override { return info_.name; }
  std::string_view settings_view_id() const override { return info_.view_id; }
  ECommType default_comm_type() const override { return info_.default_comm; }
  // Returned by value, as are the field lists and tabs: a caller may change its copy without
  // touching the shared row.
  std::vector<ECommType> supported_comm_types() const override { return info_.comms; }
  std::unique_ptr<core::IoSystem> create() const override { return std::make_unique<UnavailableSystem>(info_); }
  bool supports_memory_write() const override { return info_.memory_write; }
  std::vector<FieldDescriptor> variable_fields() const override { return info_.variable_fields; }
  std::vector<FieldDescriptor> settings_fields() const override { return info_.settings_fields; }
  bool manages_own_transport() const override { return info_.own_transport; }

  // An awaitable runs nothing until it is awaited, and config is held by reference, so the caller
  // must keep config and this factory alive until the await completes.
  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session(
      core::CommPtr comm, const core::SessionConfig& config) const override {
    if (info_.own_transport) {
      // The qualified name reaches the base version; without it the call would come back to this
      // override. The comm is moved on, so it must not be used here afterwards.
      auto op = core::IoFactory::build_session(std::move(comm), config);
      co_return co_await std::move(op);
    }
    // The comm is not used on this path and is destroyed along with the coroutine's parameters.
    co_return std::unexpected(unavailable());
  }
  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_datagram_session(
      core::DatagramTransportPtr transport, const core::SessionConfig& config) const override {
    // True for all rows but Modbus and Siemens S7, the two with the datagram flag set.
    if (!info_.datagram) {
      auto op = core::IoFactory::build_datagram_session(std::move(transport), config);
      co_return co_await std::move(op);
    }
    co_return std::unexpected(unavailable());
  }
  boost::asio::awaitable<std::expected<core::ProtocolSessionPtr, core::IoError>> build_session_direct(
      const core::SessionConfig& config) const override {
    // The opposite test to build_session(). For OPC DA, TESSEL and History, which manage their own
    // transport, this is the call that gives the unavailable error.
    if (!info_.own_transport) {
      auto op = core::IoFactory::build_session_direct(config);
      co_return co_await std::move(op);
    }
    co_return std::unexpected(unavailable());
  }
  std::expected<core::ServerHandlerPtr, core::IoError> build_server(
      const core::SessionConfig& config, std::shared_ptr<core::ServerState> state) const override {
    // Answers at once, without a coroutine. CLX, with its server flag set, gets the unavailable
    // error; ADS, without it, gets whatever the base class returns.
    if (!info_.server) return core::IoFactory::build_server(config, std::move(state));
    return std::unexpected(unavailable());
  }

private:
  core::IoError unavailable() const {
    return core::IoError::other(fmt::format("{} driver is not available in this build", info_.name));
  }
  const DriverInfo& info_;
};

}  // namespace

std::unique_ptr<const core::IoFactory> unavailable_driver(std::string_view name) {
  // The whole name must match, including case, so "Siemens S7" does not select "Siemens S7 Plus".
  // The argument is needed only during the search, since the factory takes its name from the row.
  for (const auto& info : drivers()) {
    if (info.name == name) return std::make_unique<UnavailableDriver>(info);
  }
  // An unknown name is reported by a null pointer, not an error, so callers must check the result
  // before using it.
  return nullptr;
}

}  // namespace korvidane::host
