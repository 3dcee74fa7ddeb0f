/*
 * Loads libpcap and hands out one table of its functions, or nullptr when the library or a symbol
 * is missing. load() does the work; pcap_library() runs it once and keeps the result, so a failure
 * is remembered as well and later calls do not try again.
 */
#include "comm/ether/pcap_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace korvidane::comm::ether {

namespace {

template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(::dlsym(handle, name));
  return slot != nullptr;
}

const PcapLibrary* load() {
  // RTLD_NOW: a library that lacks an entry point is refused here, not at the
  // first call on a capture thread.
  void* handle = ::dlopen(kPcapSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  // Static, so the pointer returned below stays valid after load() ends.
  static PcapLibrary lib;
  bool ok = resolve(handle, "pcap_findalldevs", lib.findalldevs) &&
            resolve(handle, "pcap_freealldevs", lib.freealldevs) && resolve(handle, "pcap_create", lib.create) &&
            resolve(handle, "pcap_set_timeout", lib.set_timeout) &&
            resolve(handle, "pcap_set_immediate_mode", lib.set_immediate_mode) &&
            resolve(handle, "pcap_activate", lib.activate) && resolve(handle, "pcap_compile", lib.compile) &&
            resolve(handle, "pcap_setfilter", lib.setfilter) && resolve(handle, "pcap_freecode", lib.freecode) &&
            resolve(handle, "pcap_setnonblock", lib.setnonblock) &&
            resolve(handle, "pcap_get_selectable_fd", lib.get_selectable_fd) &&
            resolve(handle, "pcap_next_ex", lib.next_ex) && resolve(handle, "pcap_sendpacket", lib.sendpacket) &&
            resolve(handle, "pcap_close", lib.close) && resolve(handle, "pcap_geterr", lib.geterr);
  // The chain stops at the first missing name; slots filled before it are useless once the library
  // is closed.
  if (!ok) {
    ::dlclose(handle);
    return nullptr;
  }
  return &lib;
}

}  // namespace

const PcapLibrary* pcap_library() {
  static std::once_flag once;
  static const PcapLibrary* lib = nullptr;
  // Threads that arrive during the first call wait here until `lib` is set.
  std::call_once(once, [] { lib = load(); });
  return lib;
}

bool pcap_available() { return pcap_library() != nullptr; }

}  // namespace korvidane::comm::ether
