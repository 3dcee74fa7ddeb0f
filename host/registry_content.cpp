/*
 * Fills a Registry with the transports and drivers this build and machine can offer. The
 * preprocessor block settles which modules are compiled in, and build_registry then adds their
 * factories in a fixed sequence. Drivers without an implementation here are added as placeholders,
 * so the driver list has the same length in every build.
 */
#include "host/registry_content.hpp"

#include <memory>

#include "host/data_dir.hpp"
#include "host/drivers/unavailable_drivers.hpp"

// Transport and driver modules join when they are part of the build (the build
// defines KV_HAVE_<MODULE> for each library that exists).
#if defined(KV_HAVE_COMM_TCP) && __has_include("comm/tcp/comm_tcp.hpp")
#include "comm/tcp/comm_tcp.hpp"
// Set only when the build names the library and its header is found. The code below tests this
// macro alone, so a factory is used only where its header was included.
#define KV_USE_COMM_TCP 1
#endif
#if defined(KV_HAVE_COMM_UDP) && __has_include("comm/udp/comm_udp.hpp")
#include "comm/udp/comm_udp.hpp"
#define KV_USE_COMM_UDP 1
#endif
#if defined(KV_HAVE_COMM_WS) && __has_include("comm/ws/comm_ws.hpp")
#include "comm/ws/comm_ws.hpp"
#define KV_USE_COMM_WS 1
#endif
#if defined(KV_HAVE_COMM_SERIAL) && __has_include("comm/serial/comm_serial.hpp")
#include "comm/serial/comm_serial.hpp"
#define KV_USE_COMM_SERIAL 1
#endif
#if defined(KV_HAVE_COMM_SSH) && __has_include("comm/ssh/comm_ssh.hpp")
#include "comm/ssh/comm_ssh.hpp"
#define KV_USE_COMM_SSH 1
#endif
#if defined(KV_HAVE_COMM_ETHER) && __has_include("comm/ether/comm_ether.hpp")
#include "comm/ether/comm_ether.hpp"
#include "comm/ether/pcap_library.hpp"
#define KV_USE_COMM_ETHER 1
#endif
#if defined(KV_HAVE_IO_MODBUS) && __has_include("io/modbus/factory.hpp")
#include "io/modbus/factory.hpp"
#define KV_USE_IO_MODBUS 1
#endif

namespace korvidane::host {

namespace {

bool packet_capture_available() {
#ifdef KV_USE_COMM_ETHER
  // Probed once per process, so every registry has the same transports.
  static const bool available = comm::ether::pcap_available();
  return available;
#else
  return false;
#endif
}

}  // namespace

core::Registry build_registry() {
  core::Registry r;
#ifdef KV_USE_COMM_TCP
  r.add_comm(std::make_unique<comm::tcp::CommTcpClientFactory>());
  r.add_comm(std::make_unique<comm::tcp::CommTcpServerFactory>());
#endif
#ifdef KV_USE_COMM_UDP
  r.add_comm(std::make_unique<comm::udp::CommUdpFactory>());
#endif
#ifdef KV_USE_COMM_WS
  r.add_comm(std::make_unique<comm::ws::CommWsClientFactory>());
  r.add_comm(std::make_unique<comm::ws::CommWsServerFactory>());
#endif
#ifdef KV_USE_COMM_SERIAL
  r.add_comm(std::make_unique<comm::serial::CommSerialFactory>());
#endif
#ifdef KV_USE_COMM_SSH
  // Its known-hosts file lives in the host's data folder.
  if (auto dirs = choose_data_dirs()) {
    // Ssh is registered either way; without a data folder its factory is built with its defaults.
    r.add_comm(std::make_unique<comm::ssh::CommSshFactory>(dirs->data));
  } else {
    r.add_comm(std::make_unique<comm::ssh::CommSshFactory>());
  }
#endif
#ifdef KV_USE_COMM_ETHER
  // This transport depends on the machine as well as the build: it is left out when the capture
  // library is not available at run time.
  if (packet_capture_available()) r.add_comm(std::make_unique<comm::ether::CommEtherFactory>());
#endif

#ifdef KV_USE_IO_MODBUS
  r.add_io(std::make_unique<io::modbus::SystemModbusFactory>());
#else
  // The placeholder takes the same position as the real driver, so Modbus stays first and the
  // total stays 1 + 14 = 15.
  r.add_io(unavailable_driver("Modbus"));
#endif
  // These fourteen are placeholders in every build; their order here is the order in which they
  // are added.
  for (const char* name : {"Siemens S7", "Siemens S7 Plus", "ADS", "OPC DA", "OPC UA", "Barcode", "Capture", "CLX",
                           "ABx", "MQTT", "Firmata", "ReDedide", "TESSEL", "History"}) {
    r.add_io(unavailable_driver(name));
  }
  return r;
}

}  // namespace korvidane::host
