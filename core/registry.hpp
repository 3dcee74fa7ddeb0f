#pragma once
// The registered transports and drivers, in insertion order, with the lookups
// the connection task and the host use. A registry owns its factories, which
// have no state; the host builds its one registry at set-up from the modules'
// registrations (plugin/modules.hpp) and shares it read-only.
#include <memory>
#include <string_view>
#include <vector>

#include "core/comm.hpp"
#include "core/io.hpp"

namespace korvidane::core {

class Registry {
 public:
  Registry() = default;
  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;

  void add_comm(std::unique_ptr<const CommFactory> factory);
  void add_io(std::unique_ptr<const IoFactory> factory);

  const std::vector<std::unique_ptr<const CommFactory>>& comms() const { return comms_; }
  const std::vector<std::unique_ptr<const IoFactory>>& ios() const { return ios_; }

  // The first driver whose name equals `name` byte for byte, or nullptr.
  const IoFactory* io_factory(std::string_view name) const;
  // The first transport of kind `type`, or nullptr.
  const CommFactory* comm_factory(ECommType type) const;

 private:
  std::vector<std::unique_ptr<const CommFactory>> comms_;
  std::vector<std::unique_ptr<const IoFactory>> ios_;
};

}  // namespace korvidane::core
