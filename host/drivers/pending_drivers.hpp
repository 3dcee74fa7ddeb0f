#pragma once
// Descriptors of the drivers whose modules are not built yet. They show their
// real name, kind, fields and transports to the front end, so connections can
// be created and edited, while starting a session or a simulated server fails
// with "<name> driver is not available in this build". A driver module that
// registers a driver of the same name takes its place; its row can then go.

#include <memory>
#include <vector>

#include "core/io.hpp"

namespace korvidane::host {

struct PendingDriver {
  int rank = 0;  // the driver's row in the driver list
  core::IoDescriptor descriptor;
  bool has_server = false;    // a simulated server is planned
  bool has_datagram = false;  // a datagram session is planned
};

// The table, in rank order.
const std::vector<PendingDriver>& pending_drivers();

// A factory showing `driver`'s descriptor whose builders fail as unavailable.
std::unique_ptr<const core::IoFactory> pending_driver_factory(const PendingDriver& driver);

}  // namespace korvidane::host
