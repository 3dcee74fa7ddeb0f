#pragma once
// libpcap, loaded on first use with dlopen of its exact soname so that the program
// runs (without the raw Ethernet transport) where the library is not installed.

#include <pcap/pcap.h>

namespace korvidane::comm::ether {

// The exact soname looked up in the system's library path; never a file path.
inline constexpr const char* kPcapSoname = "libpcap.so.0.8";

// The entry points the transport uses.
struct PcapLibrary {
  decltype(&::pcap_findalldevs) findalldevs = nullptr;
  decltype(&::pcap_freealldevs) freealldevs = nullptr;
  decltype(&::pcap_create) create = nullptr;
  decltype(&::pcap_set_timeout) set_timeout = nullptr;
  decltype(&::pcap_set_immediate_mode) set_immediate_mode = nullptr;
  decltype(&::pcap_activate) activate = nullptr;
  decltype(&::pcap_compile) compile = nullptr;
  decltype(&::pcap_setfilter) setfilter = nullptr;
  decltype(&::pcap_freecode) freecode = nullptr;
  decltype(&::pcap_setnonblock) setnonblock = nullptr;
  decltype(&::pcap_get_selectable_fd) get_selectable_fd = nullptr;
  decltype(&::pcap_next_ex) next_ex = nullptr;
  decltype(&::pcap_sendpacket) sendpacket = nullptr;
  decltype(&::pcap_close) close = nullptr;
  decltype(&::pcap_geterr) geterr = nullptr;
};

// True when libpcap could be loaded with every entry point above. The probe runs
// once per process; the library stays loaded.
bool pcap_available();

// The loaded library, or nullptr when pcap_available() is false.
const PcapLibrary* pcap_library();

}  // namespace korvidane::comm::ether
