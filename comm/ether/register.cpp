// The raw Ethernet transport joins the host's registry when libpcap can be loaded.

#include "comm/ether/comm_ether.hpp"
#include "comm/ether/pcap_library.hpp"
#include "plugin/modules.hpp"

namespace korvidane::comm::ether {

void register_module(host::ModuleRegistrar& r) {
  // Probed once per process, so every registry has the same transports.
  static const bool available = pcap_available();
  if (available) r.add_comm(std::make_unique<CommEtherFactory>());
}

}  // namespace korvidane::comm::ether
