#pragma once
// What the host puts into a Registry: every transport of this build in the
// order TcpClient, TcpServer, Udp, WebSocket, WsServer, Serial, Ssh and, when
// libpcap can be loaded, RawEther; then the 15 drivers in their fixed order.

#include "core/registry.hpp"

namespace korvidane::host {

core::Registry build_registry();

}  // namespace korvidane::host
